/*
 * Keeps the byte buffer that save-state sections are written to and read from. Writes append at
 * `size` and grow the allocation on demand, while reads advance `position` and turn a short buffer
 * into zeros and a lasting flag, so callers may check once at the end.
 */
#include "kernel/state_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Doubles until `needed` fits: from 0x10000, a need of 0x50000 gives 0x80000. An empty buffer
// starts at 0x10000 or 0x20000.
uint64_t grown_capacity(uint64_t capacity, uint64_t needed) {
    uint64_t c = capacity ? capacity * 2 : (needed <= 0x10000 ? 0x10000 : 0x20000);
    while (c < needed)
        c *= 2;
    return c;
}

void grow_to(StateWriter *w, uint64_t capacity) {
    void *p = std::realloc(w->data, capacity);
    if (!p) {
        std::fputs("state: out of memory\n", stderr);
        std::abort();
    }
    w->data = static_cast<uint8_t *>(p);
    w->capacity = capacity;
}

} // namespace

void state_writer_reserve(StateWriter *w, uint64_t more) {
    if (w->size + more > w->capacity)
        grow_to(w, w->size + more);
}

void state_write(StateWriter *w, const void *source, uint64_t length) {
    if (length == 0)
        return;
    uint64_t needed = w->size + length;
    if (needed > w->capacity)
        grow_to(w, grown_capacity(w->capacity, needed));
    std::memcpy(w->data + w->size, source, length);
    w->size = needed;
}

void state_read(StateReader *r, void *destination, uint64_t length) {
    // A position past the end counts as nothing left, since the subtraction would wrap.
    uint64_t left = r->position <= r->size ? r->size - r->position : 0;
    if (length > left) {
        std::memset(destination, 0, length);
        r->position = r->size;
        r->damaged = 1;
        return;
    }
    std::memcpy(destination, r->data + r->position, length);
    r->position += length;
}

void state_writer_free(StateWriter *w) {
    std::free(w->data);
    *w = StateWriter{};
}
