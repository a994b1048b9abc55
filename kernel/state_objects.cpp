/*
 * Keeps one list of kernel objects whose order gives each its index in a saved state, and turns
 * that list into "OBJS" records and back. While saving, the other sections grow the list through
 * state_object_index, so kernel_objects_save has to run after them to write every object they
 * named. Loading goes in two steps: a parse that fills staged records only, then an apply that
 * makes the objects in record order. Owners and threads wait as plain numbers until
 * state_objects_link_threads gets the placed threads.
 */
#include "kernel/state_objects.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads.h"
#include "kernel/state_io.h"
#include "kernel/state_kernel.h"
#include "services/fs.h"
#include "services/service_table.h"

namespace {

// Leaked: objects outlive every save and load.
struct StateObjects {
    // The object at position i has index i + 1, which leaves index 0 free to mean no object.
    std::vector<KernelObject *> list;
    // Per loaded object (1-based), the saved thread indices.
    std::vector<int32_t> owner_index;
    // Both index vectors hold one entry more than the loaded list, since entry 0 is unused; apply
    // fills them and the link step reads them.
    std::vector<int32_t> thread_index;
};

StateObjects &objects() {
    static StateObjects *s = [] {
        StateObjects *o = new StateObjects;
        o->list.reserve(512);
        return o;
    }();
    return *s;
}

// The -1 for no thread is written as 0xFFFFFFFF and becomes -1 again when apply casts it back, so
// the link step's range test rejects it.
int32_t thread_index_of(const GuestThread *t) { return t ? t->index : -1; }

void put_u32(StateWriter *w, uint32_t v) { state_write(w, &v, 4); }

// Kernel lock not held: takes it for the read.
StateObjectInfo live_info(KernelObject *o) {
    if (!o)
        return {};
    std::lock_guard<std::mutex> lock(kernel_lock());
    return {true, o->type, o->block_size};
}

} // namespace

// Forgets the pointers only: no object is released, and the saved thread numbers stay.
void state_objects_clear() { objects().list.clear(); }

uint32_t state_object_index(KernelObject *object) {
    if (!object)
        return 0;
    std::vector<KernelObject *> &list = objects().list;
    // Searching first keeps one index per object: the first object seen gets 1, a second gets 2,
    // and asking for the first again still gives 1.
    for (size_t i = 0; i < list.size(); i++)
        if (list[i] == object)
            return static_cast<uint32_t>(i + 1);
    list.push_back(object);
    return static_cast<uint32_t>(list.size());
}

KernelObject *state_object_at(uint32_t index) {
    const std::vector<KernelObject *> &list = objects().list;
    // The index may come from a file, so it is tested here; with three objects, 1 to 3 are valid
    // and 0 or 4 give null.
    if (index == 0 || index > list.size())
        return nullptr;
    return list[index - 1];
}

void state_objects_link_threads(GuestThread *const *threads) {
    StateObjects &s = objects();
    // The second test stops at the objects that came from a load. After loading three, owner_index
    // has four entries, so an object added fourth has no saved numbers and is left alone.
    for (size_t i = 0; i < s.list.size() && i + 1 < s.owner_index.size(); i++) {
        KernelObject *o = s.list[i];
        int32_t owner = s.owner_index[i + 1], thread = s.thread_index[i + 1];
        o->owner = owner >= 0 && owner < kMaxGuestThreads ? threads[owner] : nullptr;
        if (thread >= 0 && thread < kMaxGuestThreads)
            o->thread = threads[thread];
    }
}

void kernel_objects_save(StateWriter *w) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    const std::vector<KernelObject *> &list = objects().list;
    put_u32(w, static_cast<uint32_t>(list.size()));
    StateWriter data{};
    for (KernelObject *o : list) {
        // Apply reads these words by position, so the order is the file format: the owner is word
        // 6, the thread word 8.
        uint32_t head[11] = {o->type,
                             static_cast<uint32_t>(o->ref_count),
                             static_cast<uint32_t>(o->signalled),
                             static_cast<uint32_t>(o->reset_type),
                             static_cast<uint32_t>(o->count),
                             static_cast<uint32_t>(o->max_count),
                             static_cast<uint32_t>(thread_index_of(o->owner)),
                             static_cast<uint32_t>(o->lock_count),
                             static_cast<uint32_t>(thread_index_of(o->thread)),
                             o->block_address,
                             o->block_size};
        state_write(w, head, sizeof head);
        // An object without a named service stores an empty name, which makes the parse skip the
        // service lookup.
        const char *name = o->service && o->service->name ? o->service->name : "";
        uint32_t n = static_cast<uint32_t>(std::strlen(name));
        put_u32(w, n);
        state_write(w, name, n);
        // One scratch writer serves all objects; resetting its size drops the previous object's
        // bytes, and a plain object then writes a data length of 0.
        data.size = 0;
        if (o->session_data)
            fs_session_state_save(o, &data);
        put_u32(w, static_cast<uint32_t>(data.size));
        state_write(w, data.data, data.size);
    }
    state_writer_free(&data);
}

bool kernel_objects_parse(StateReader *r, StagedObjects *out) {
    out->list.clear();
    out->damaged = false;
    uint32_t n;
    state_read(r, &n, 4);
    uint64_t left = r->size - r->position;
    bool bad = r->damaged != 0;
    // Bounds the count by what the remaining bytes could hold before memory is reserved: a count
    // of 1000 with 520 bytes left becomes 10 records of at least 52 bytes.
    if (uint64_t{n} > left / kStateObjectMinBytes) {
        bad = true;
        n = static_cast<uint32_t>(left / kStateObjectMinBytes);
    }
    // Earlier damage is kept in `bad` and the flag cleared, so that the loop still reads the
    // records that are there and stops only at a failure of its own.
    r->damaged = 0;
    out->list.reserve(n);
    for (uint32_t i = 0; i < n && !r->damaged; i++) {
        StagedObject o{};
        state_read(r, o.head, sizeof o.head);
        uint32_t name_length;
        state_read(r, &name_length, 4);
        if (r->damaged)
            break;
        // At most 63 characters fit the zeroed 64-byte name with its terminating zero.
        if (name_length > kStateNameMax) {
            r->damaged = 1;
            break;
        }
        state_read(r, o.name, name_length);
        uint32_t data_length;
        state_read(r, &data_length, 4);
        if (r->damaged)
            break;
        if (o.name[0]) {
            o.service = service_lookup(o.name);
            if (!o.service)
                o.service = fs_session_entry(o.name);
        }
        if (data_length > 0) {
            // A record whose data is cut short is still kept, without the data, so its object
            // retains its index.
            if (data_length > r->size - r->position) {
                r->damaged = 1;
                out->list.push_back(o);
                break;
            }
            // Points into the section instead of copying, so the section's bytes must stay until
            // apply has run.
            o.data = r->data + r->position;
            o.data_length = data_length;
            r->position += data_length;
            if (!fs_session_state_check(o.data, data_length))
                bad = true;
        }
        out->list.push_back(o);
    }
    if (bad || r->position != r->size)
        r->damaged = 1;
    out->damaged = r->damaged != 0;
    return !out->damaged;
}

void kernel_objects_apply(const StagedObjects &staged) {
    StateObjects &s = objects();
    uint64_t n = staged.list.size();
    // Sized for the unused entry 0 and filled with -1, no thread.
    s.owner_index.assign(n + 1, -1);
    s.thread_index.assign(n + 1, -1);
    s.list.clear();
    for (uint64_t i = 0; i < n; i++) {
        const StagedObject &from = staged.list[i];
        const uint32_t *head = from.head;
        KernelObject *o = kernel_object_new(head[0]);
        o->ref_count = static_cast<int32_t>(head[1]);
        o->signalled = static_cast<int32_t>(head[2]);
        o->reset_type = static_cast<int32_t>(head[3]);
        o->count = static_cast<int32_t>(head[4]);
        o->max_count = static_cast<int32_t>(head[5]);
        o->lock_count = static_cast<int32_t>(head[7]);
        o->block_address = head[9];
        o->block_size = head[10];
        s.owner_index[i + 1] = static_cast<int32_t>(head[6]);
        s.thread_index[i + 1] = static_cast<int32_t>(head[8]);
        o->service = from.service;
        if (from.data) {
            StateReader data{from.data, from.data_length, 0, 0};
            fs_session_state_load(o, from.name, &data);
        }
        s.list.push_back(o);
    }
}

// Gives the same facts as live_info, type and block size, but from the file's record; index 0 or
// one past the end gives an empty answer.
StateObjectInfo staged_object_info(const StagedObjects &staged, uint32_t index) {
    if (index == 0 || index > staged.list.size())
        return {};
    const StagedObject &o = staged.list[index - 1];
    return {true, o.head[0], o.head[10]};
}

void kernel_objects_load(StateReader *r) {
    StagedObjects staged;
    // The verdict is not used here: the records read before any damage are applied all the same.
    kernel_objects_parse(r, &staged);
    kernel_objects_apply(staged);
}

StateNames state_names_live() {
    StateNames names{};
    names.at = [](const void *, uint32_t index) { return live_info(state_object_at(index)); };
    // The handle lookup finishes before live_info takes the kernel lock, and the lock is taken
    // anew for each question.
    names.handle = [](const void *, uint32_t handle) { return live_info(kernel_handle_get(handle)); };
    return names;
}
