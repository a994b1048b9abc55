// The dsp::DSP service: the audio pipe, its interrupt events and the
// semaphore event, the "DSP " save-state section and the DSP's hang lines.
#include "services/dsp.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "kernel/kernel.h"
#include "services/audio_out.h"
#include "services/dsp_internal.h"
#include "services/dsp_testing.h"

namespace {

// Where a thread's first receive static buffer address sits in its local storage.
constexpr uint32_t kReceiveBufferAddressOffset = 0x184;

// The audio structure table the pipe holds after a start: the count, then the
// DSP word addresses of the fifteen structures.
constexpr uint16_t kStructureTable[16] = {0x000F, 0xBFFF, 0x9E92, 0x8680, 0xA792, 0x9430, 0x8400, 0x8540,
                                          0x9492, 0x8710, 0x8410, 0xA912, 0xAA12, 0xAAD2, 0xAC52, 0xAC5C};

// The thread is detached, so nothing joins it. A failed creation throws std::system_error, which
// is caught here so that the command that asked for the thread still completes.
void start_frame_thread() {
    try {
        std::thread(dsp_thread_main).detach();
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "dsp: the frame clock thread failed to start (%s); the game runs silent\n", e.what());
    }
}

// Shared by the first construction and the test reset: full master volume, both aux buses muted
// and disabled.
void mixer_defaults(DspState &s) {
    s.master_volume = 1.0f;
    s.aux_volume[0] = s.aux_volume[1] = 0.0f;
    s.aux_enable[0] = s.aux_enable[1] = 0;
}

// Stores each word low byte first, so 0xBFFF becomes the bytes FF BF; 16 words make the 32 bytes
// of the fill. The table replaces whatever was still unread in the pipe instead of being appended
// to it.
void fill_structure_table(DspState &s) {
    for (int i = 0; i < 16; i++) {
        s.pipe[2 * i] = static_cast<uint8_t>(kStructureTable[i]);
        s.pipe[2 * i + 1] = static_cast<uint8_t>(kStructureTable[i] >> 8);
    }
    s.pipe_fill = 32;
}

// The reply header carries the command id in its upper half and the count of plain words from bit
// 6 up. 0x40 means one such word, the result code, so id 0x07 gives 0x00070040.
void reply_plain(uint32_t *cmd, uint32_t id) {
    cmd[0] = (id << 16) | 0x40;
    cmd[1] = 0;
}

// 0x80 stands for two plain words, the result code and the value.
void reply_word(uint32_t *cmd, uint32_t id, uint32_t value) {
    cmd[0] = (id << 16) | 0x80;
    cmd[1] = 0;
    cmd[2] = value;
}

// A null thread means the current one. With no thread at all the result is 0, which read_pipe
// takes as having no place to copy to.
uint32_t receive_buffer_address(GuestThread *thread) {
    if (!thread)
        thread = kernel_current_thread();
    if (!thread)
        return 0;
    uint32_t address = 0;
    guest_copy_from(&address, thread->ctx.tpidruro + kReceiveBufferAddressOffset, 4);
    return address;
}

// Requests for other channels or with no bytes are ignored, yet the caller still replies success.
// Only the first byte of the message counts; it is fetched from the guest address in cmd[4].
void write_pipe(DspState &s, const uint32_t *cmd) {
    const uint32_t channel = cmd[1], size = cmd[2];
    if (channel != kDspAudioChannel || size == 0)
        return;
    uint8_t state = 0;
    guest_copy_from(&state, cmd[4], 1);
    kernel_trace("dsp: audio pipe state change %u", state);
    // Only 0 and 2 pass this mask as running states. A 3, for example, leaves 1 and stops the DSP,
    // as does a 1.
    if (state & ~2u) {
        s.running = 0; // shutdown, sleep
    } else {
        s.running = 1; // start, wake-up
        fill_structure_table(s);
    }
    // Signalled after the pipe is filled, so a thread woken by the event finds the table there.
    // Stopping signals it as well.
    if (s.pipe_event[kDspAudioChannel])
        kernel_object_signal(s.pipe_event[kDspAudioChannel]);
}

// Takes the smaller of the request and the fill, then moves the rest to the front. With 32 bytes
// held and 2 requested, the reply has the table's count word and 30 bytes stay. Other channels get
// 0 bytes. The copy fits `taken` because pipe_fill never exceeds kDspPipeBytes.
void read_pipe(DspState &s, GuestThread *thread, uint32_t *cmd, uint32_t id) {
    const uint32_t channel = cmd[1], size = cmd[3] & 0xFFFF;
    uint32_t n = 0;
    uint8_t taken[kDspPipeBytes];
    if (channel == kDspAudioChannel) {
        n = s.pipe_fill < size ? s.pipe_fill : size;
        std::memcpy(taken, s.pipe, n);
        std::memmove(s.pipe, s.pipe + n, s.pipe_fill - n);
        s.pipe_fill -= n;
    }
    const uint32_t address = receive_buffer_address(thread);
    if (address && n)
        guest_copy_to(address, taken, n);
    cmd[0] = (id << 16) | 0x82;
    cmd[1] = 0;
    cmd[2] = n;
    // A static buffer descriptor: the size sits from bit 14 up and the low bits 2 give the type,
    // so 32 bytes make 0x80002. Header 0x82 announces two plain words and this two-word
    // descriptor.
    cmd[3] = (n << 14) | 2;
    cmd[4] = address;
}

// Takes the kernel lock while the caller may hold the DSP lock. That order, DSP first and kernel
// second, is also the one in dsp_handle and pacing; taking them the other way round could
// deadlock.
const char *event_word(KernelObject *event) {
    if (!event)
        return "-";
    std::lock_guard<std::mutex> lock(kernel_lock());
    return event->signalled ? "signaled" : "clear";
}

// Walks queue[0] to queue[queue_count - 1], so the caller must have bounded queue_count first.
bool voice_is_sane(const DspVoice &v) {
    // The frame reads 2-bit fields from the game: formats and channels above 3
    // come from nowhere but a damaged file.
    auto buffer_ok = [](const DspBuffer &b) { return b.format <= 3 && b.channels <= 3; };
    if (v.format > 3 || v.channels > 3 || !buffer_ok(v.current))
        return false;
    // NaN compares false with everything, so `< 0` alone would let it through. A rate of 0 passes,
    // as the frame turns it into 1 before mixing.
    if (!std::isfinite(v.position) || v.position < 0 || !std::isfinite(v.rate) || v.rate < 0)
        return false;
    for (int i = 0; i < v.queue_count; i++)
        if (!buffer_ok(v.queue[i]))
            return false;
    return true;
}

} // namespace

// Built once on first use, even when two threads arrive together. It lives on the heap and has no
// static destructor, so the detached frame thread still finds it while the process exits.
DspState &dsp_state() {
    static DspState *s = [] {
        auto *st = new DspState{};
        st->start_thread = start_frame_thread;
        mixer_defaults(*st);
        for (DspVoice &v : st->voice)
            dsp_voice_reset(v);
        return st;
    }();
    return *s;
}

// The command buffer is both request and reply, so arguments have to be read before a reply
// overwrites them. The DSP lock is held for the whole command, which keeps commands and audio
// frames from interleaving.
void dsp_handle(GuestThread *thread, uint32_t *cmd, KernelObject *) {
    DspState &s = dsp_state();
    std::lock_guard<std::mutex> lock(s.lock);
    // The flag is set before the start, so one attempt is made even if it fails. A new thread that
    // enters dsp_frame waits there until this command releases the lock.
    if (!s.thread_started) {
        s.thread_started = true;
        if (s.start_thread)
            s.start_thread();
    }
    const uint32_t id = cmd[0] >> 16;
    switch (id) {
    case 0x01: // RecvData
    case 0x02: // RecvDataIsReady
    case 0x04: // SendDataIsEmpty
        reply_word(cmd, id, 1);
        break;
    case 0x03: // SendData
    case 0x07: // SetSemaphore
    case 0x12: // UnloadComponent
    case 0x13: // FlushDataCache
    case 0x14: // InvalidateDataCache
    case 0x17: // SetSemaphoreMask
    case 0x21: // ForceHeadphoneOut
        reply_plain(cmd, id);
        break;
    case 0x0C: // ConvertProcessAddressFromDspDram
        // DSP addresses count 16-bit words, hence the doubling: word 0x100 lies 0x200 bytes past
        // the base.
        reply_word(cmd, id, kDspWordBase + 2 * cmd[1]);
        break;
    case 0x0D: // WriteProcessPipe
        write_pipe(s, cmd);
        reply_plain(cmd, id);
        break;
    case 0x0E: // ReadPipe
    case 0x10: // ReadPipeIfPossible
        read_pipe(s, thread, cmd, id);
        break;
    case 0x0F: // GetPipeReadableSize
    case 0x1F: // GetHeadphoneStatus: none plugged in
        reply_word(cmd, id, 0);
        break;
    case 0x11: // LoadComponent: nothing to load, the frame is our own
        cmd[0] = 0x00110082;
        cmd[1] = 0;
        cmd[2] = 1;
        cmd[3] = 0xA;
        break;
    case 0x15: { // RegisterInterruptEvents
        const uint32_t irq = cmd[1], channel = cmd[2], handle = cmd[4];
        // The channel check bounds the index into pipe_event. Other interrupts are not recorded
        // but still get a success reply.
        if (irq == 2 && channel < kDspPipeChannels) {
            s.pipe_event[channel] = kernel_handle_get(handle);
            kernel_trace("dsp: RegisterInterruptEvents irq=%u ch=%u event=%x", irq, channel, handle);
        }
        reply_plain(cmd, id);
        break;
    }
    case 0x16: { // GetSemaphoreEventHandle
        // The event is created on the first request, and later requests get further handles to the
        // same object. Its reference count belongs to the kernel's data, so it changes under the
        // kernel lock.
        if (!s.semaphore_event)
            s.semaphore_event = kernel_object_new(kObjEvent);
        const uint32_t handle = kernel_handle_new(s.semaphore_event);
        {
            std::lock_guard<std::mutex> klock(kernel_lock());
            s.semaphore_event->ref_count++;
        }
        cmd[0] = 0x00160042;
        cmd[1] = 0;
        cmd[2] = 0;
        cmd[3] = handle;
        break;
    }
    default:
        // Printed before the reply, which overwrites cmd[0].
        std::fprintf(stderr, "svc: unhandled dsp::DSP command %08x (replying success)\n", cmd[0]);
        reply_plain(cmd, id);
        break;
    }
}

// A std::mutex is not recursive and must be released by the thread that took it. Calling
// dsp_handle or dsp_frame on that thread in between would lock it a second time.
void dsp_lock(int32_t take) {
    if (take)
        dsp_state().lock.lock();
    else
        dsp_state().lock.unlock();
}

// The order and sizes here are the file format: dsp_state_load reads them back in step and
// dsp_state_check computes the total. Events are stored as object indices, since pointers mean
// nothing in another run. The ADPCM cache is left out because it can be decoded again.
void dsp_state_save(StateWriter *w) {
    DspState &s = dsp_state();
    uint32_t words[6];
    for (int i = 0; i < kDspPipeChannels; i++)
        words[i] = state_object_index(s.pipe_event[i]);
    words[4] = state_object_index(s.semaphore_event);
    words[5] = s.running;
    state_write(w, words, sizeof words);
    state_write(w, s.pipe, sizeof s.pipe);
    const uint32_t tail[2] = {s.pipe_fill, s.frame_counter};
    state_write(w, tail, sizeof tail);
    state_write(w, s.voice, sizeof s.voice);
    const float volumes[3] = {s.master_volume, s.aux_volume[0], s.aux_volume[1]};
    state_write(w, volumes, sizeof volumes);
    state_write(w, s.aux_enable, sizeof s.aux_enable);
}

// Repairs bad values and marks the reader damaged for bad voices instead of stopping, so every
// field ends up usable.
void dsp_state_load(StateReader *r) {
    DspState &s = dsp_state();
    uint32_t words[6];
    state_read(r, words, sizeof words);
    for (int i = 0; i < kDspPipeChannels; i++)
        s.pipe_event[i] = state_object_at(words[i]);
    s.semaphore_event = state_object_at(words[4]);
    s.running = words[5];
    state_read(r, s.pipe, sizeof s.pipe);
    uint32_t tail[2];
    state_read(r, tail, sizeof tail);
    // A fill beyond the pipe would make read_pipe copy past its buffers, so it becomes an empty
    // pipe.
    s.pipe_fill = tail[0] > kDspPipeBytes ? 0 : tail[0];
    s.frame_counter = static_cast<uint16_t>(tail[1]);
    state_read(r, s.voice, sizeof s.voice);
    float volumes[3];
    state_read(r, volumes, sizeof volumes);
    s.master_volume = volumes[0];
    s.aux_volume[0] = volumes[1];
    s.aux_volume[1] = volumes[2];
    state_read(r, s.aux_enable, sizeof s.aux_enable);
    // The voices come raw from a file: a NaN position would never leave the
    // sample loop, a queue count past 16 would run off the queue.
    for (DspVoice &v : s.voice) {
        // The count is bounded before voice_is_sane walks the queue; a count of 20 becomes
        // kDspQueueMax.
        if (v.queue_count < 0 || v.queue_count > kDspQueueMax) {
            v.queue_count = v.queue_count < 0 ? 0 : kDspQueueMax;
            r->damaged = 1;
        }
        if (!voice_is_sane(v)) {
            dsp_voice_reset(v);
            r->damaged = 1;
        }
    }
    // The decoded ADPCM belongs to the buffers before the load.
    for (DspAdpcmCache &c : s.cache)
        c.address = c.length = c.decoded = 0;
    audio_ring_flush();
}

// Applies the limits of dsp_state_load but refuses where the load would repair. The exact size
// test comes first, so the reads below stay inside the body.
bool dsp_state_check(const uint8_t *body, uint64_t size, const StateNames &names) {
    constexpr uint64_t kBytes = 24 + kDspPipeBytes + 8 + sizeof(DspVoice) * kDspVoices + 12 + 8;
    if (size != kBytes)
        return false;
    StateReader r{body, size, 0, 0};
    uint32_t words[6];
    state_read(&r, words, sizeof words);
    for (int i = 0; i < 5; i++) {
        StateObjectInfo o = names.at(names.context, words[i]);
        // Index 0 stands for no event. The sixth word is the running flag and is not looked up.
        if (words[i] && !(o.exists && o.type == kObjEvent))
            return false;
    }
    r.position += kDspPipeBytes;
    uint32_t tail[2];
    state_read(&r, tail, sizeof tail);
    if (tail[0] > kDspPipeBytes)
        return false;
    for (int i = 0; i < kDspVoices; i++) {
        DspVoice v;
        // Copied to a local, as the body need not be aligned for a DspVoice and the live voices
        // must stay untouched.
        state_read(&r, &v, sizeof v);
        if (v.queue_count < 0 || v.queue_count > kDspQueueMax || !voice_is_sane(v))
            return false;
    }
    return true;
}

void dsp_hang_report() {
    DspState &s = dsp_state();
    // The hang report must not hang on a stuck frame or command.
    bool locked = false;
    // At most 50 tries with 2 ms between them, which gives the 100 ms of the message.
    for (int i = 0; i < 50 && !(locked = s.lock.try_lock()); i++)
        sleep_ns(2000000);
    if (!locked) {
        std::fprintf(stderr, "hang: dsp lock held for 100 ms (the audio frame or a dsp::DSP command is stuck)\n");
        return;
    }
    // The mutex is already held from try_lock; adopting it only arranges the release at return.
    std::lock_guard<std::mutex> lock(s.lock, std::adopt_lock);
    std::string line = "hang: dsp running " + std::to_string(static_cast<int>(s.running)) + " frame " +
                       std::to_string(s.frame_counter) + " pipe irq events";
    for (KernelObject *e : s.pipe_event)
        line += std::string(" ") + event_word(e);
    line += std::string(", semaphore event ") + event_word(s.semaphore_event);
    std::fprintf(stderr, "%s\n", line.c_str());
    for (int i = 0; i < kDspPipeChannels; i++) {
        KernelObject *e = s.pipe_event[i];
        if (!e)
            continue;
        char head[96];
        std::snprintf(head, sizeof head, "hang:  dsp pipe event %d: %p, the game's handles to it:", i,
                      static_cast<void *>(e));
        std::string handles;
        // Finds handles by looking up each value in the range, since several handles may name the
        // same event.
        for (uint32_t h = 0x1000; h <= 0x13FF; h++) {
            if (kernel_handle_get(h) == e) {
                char word[16];
                std::snprintf(word, sizeof word, " %x", h);
                handles += word;
            }
        }
        std::fprintf(stderr, "%s%s\n", head, handles.empty() ? " none" : handles.c_str());
    }
}

void dsp_test_start_frame_thread() { start_frame_thread(); }

// The state object lasts for the whole process, so a test clears it in place. A null start_thread
// leaves dsp_handle without a thread to start.
void dsp_test_reset(void (*start_thread)()) {
    DspState &s = dsp_state();
    std::lock_guard<std::mutex> lock(s.lock);
    // The sample blocks are freed before the cache entries are zeroed below, which would lose the
    // pointers.
    for (DspAdpcmCache &c : s.cache)
        std::free(c.samples);
    std::memset(s.pipe_event, 0, sizeof s.pipe_event);
    s.semaphore_event = nullptr;
    s.running = 0;
    std::memset(s.pipe, 0, sizeof s.pipe);
    s.pipe_fill = 0;
    s.frame_counter = 0;
    s.thread_started = false;
    s.start_thread = start_thread;
    for (DspVoice &v : s.voice)
        dsp_voice_reset(v);
    std::memset(s.cache, 0, sizeof s.cache);
    mixer_defaults(s);
    s.frames_not_taken = 0;
    s.pacing_lines = 0;
    s.output_started = false;
    std::memset(s.streaming_said, 0, sizeof s.streaming_said);
    std::memset(s.traced, 0, sizeof s.traced);
    s.mixer_traced = false;
    std::memset(s.mixer_seen, 0, sizeof s.mixer_seen);
    s.adpcm_reports = 0;
}
