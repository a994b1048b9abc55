/*
 * Takes a guest thread's supervisor calls and routes each by number to its handler, with arguments
 * and answers passed in the registers of the guest context. svc_enter wraps the dispatch: it notes
 * the call on the current thread, marks the thread as inside a call while the handler runs, and
 * afterwards offers the kernel token to others. A number without a handler ends the process with a
 * message.
 */
#include "kernel/svc.h"

#include <cstdio>
#include <cstdlib>

#include "kernel/arbiter.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_run.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_timers.h"
#include "kernel/kernel_token.h"
#include "kernel/svc_ipc.h"
#include "kernel/svc_sync.h"
#include "native/context.h"
#include "services/service_table.h"

namespace {

constexpr uint32_t kSvcSendSyncRequest = 0x32;

[[noreturn]] void unimplemented(uint32_t number, uint32_t address) {
    // The message names the call and where it was made; it is flushed because abort does not
    // promise to flush open streams.
    std::fprintf(stderr, "kernel: unimplemented svc 0x%02x at %08x\n", number, address);
    std::fflush(stderr);
    std::abort();
}

// Stubs that answer success and nothing more.
void answer_zero(GuestContext *ctx) { ctx->r[0] = 0; }
// For calls that also return a value in r1, which would otherwise keep whatever the guest had
// there.
void answer_zero_zero(GuestContext *ctx) {
    ctx->r[0] = 0;
    ctx->r[1] = 0;
}

// Null for a handle that does not resolve, for an object that is not a session and for a session
// without a service. The name is the service's own string, not a copy.
const char *session_service_name(uint32_t handle) {
    KernelObject *o = kernel_handle_get(handle);
    if (!o || o->type != kObjSession || !o->service)
        return nullptr;
    return o->service->name;
}

} // namespace

// `address` is needed only by the break and send-request handlers and by the report of an unknown
// number; the other handlers work from the context alone.
void svc_dispatch(GuestContext *ctx, uint32_t number, uint32_t address) {
    switch (number) {
    case 0x01: svc_control_memory(ctx); break;
    case 0x02: svc_query_memory(ctx); break;
    case 0x03: svc_exit_process(ctx); break;
    case 0x08: svc_create_thread(ctx); break;
    case 0x09: svc_exit_thread(ctx); break;
    case 0x0A: svc_sleep_thread(ctx); break;
    case 0x0B: svc_get_thread_priority(ctx); break;
    case 0x0C: svc_set_thread_priority(ctx); break;
    case 0x0D: answer_zero_zero(ctx); break; // GetThreadAffinityMask
    case 0x0E: answer_zero(ctx); break;      // SetThreadAffinityMask
    case 0x0F: answer_zero_zero(ctx); break; // GetThreadIdealProcessor
    case 0x10: answer_zero(ctx); break;      // SetThreadIdealProcessor
    // Here the zero in r0 is the answer itself: the guest is told it runs on processor 0.
    case 0x11: answer_zero(ctx); break;      // GetCurrentProcessorNumber
    case 0x1A: svc_create_timer(ctx); break;
    case 0x1B: svc_set_timer(ctx); break;
    case 0x1C: svc_cancel_timer(ctx); break;
    case 0x1D: svc_clear_timer(ctx); break;
    case 0x1E: svc_create_memory_block(ctx); break;
    case 0x1F: svc_map_memory_block(ctx); break;
    // Reports success without changing anything but r0, so the mapping stays as it was.
    case 0x20: answer_zero(ctx); break; // UnmapMemoryBlock
    case 0x23: svc_close_handle(ctx); break;
    case 0x27: svc_duplicate_handle(ctx); break;
    case 0x28: svc_get_system_tick(ctx); break;
    case 0x29: svc_get_handle_info(ctx); break;
    case 0x2A: svc_get_system_info(ctx); break;
    case 0x2B: svc_get_process_info(ctx); break;
    case 0x2C: answer_zero_zero(ctx); break; // GetThreadInfo
    case 0x33: svc_open_process(ctx); break;
    case 0x35: // GetProcessId
        ctx->r[0] = 0;
        ctx->r[1] = kProcessId;
        break;
    case 0x37: svc_get_thread_id(ctx); break;
    case 0x38: svc_get_resource_limit(ctx); break;
    case 0x3A: svc_get_resource_limit_values(ctx); break;
    case 0x3C: svc_break(ctx, address);
    case 0x3D: svc_output_debug_string(ctx); break;
    case 0x70: svc_control_process_memory(ctx); break;
    case 0x13: svc_create_mutex(ctx); break;
    case 0x14: svc_release_mutex(ctx); break;
    case 0x15: svc_create_semaphore(ctx); break;
    case 0x16: svc_release_semaphore(ctx); break;
    case 0x17: svc_create_event(ctx); break;
    case 0x18: svc_signal_event(ctx); break;
    case 0x19: svc_clear_event(ctx); break;
    case 0x21: svc_create_address_arbiter(ctx); break;
    case 0x22: svc_arbitrate_address(ctx); break;
    case 0x24: svc_wait_synchronization1(ctx); break;
    case 0x25: svc_wait_synchronization_n(ctx); break;
    case 0x2D: svc_connect_to_port(ctx); break;
    case 0x32: svc_send_sync_request(ctx, address); break;
    default: unimplemented(number, address);
    }
}

// The numbers of the switch above; keep the two together.
bool svc_known(uint32_t number) {
    // Lets a caller ask about a number without running it: 0x26, for example, is in neither place,
    // so this says false where the dispatch would abort.
    static constexpr uint8_t kKnown[] = {0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,
                                         0x11, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D,
                                         0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x27, 0x28, 0x29, 0x2A,
                                         0x2B, 0x2C, 0x2D, 0x32, 0x33, 0x35, 0x37, 0x38, 0x3A, 0x3C, 0x3D, 0x70};
    for (uint8_t k : kKnown)
        if (k == number)
            return true;
    return false;
}

void svc_enter(GuestContext *ctx, uint32_t number, uint32_t address) {
    GuestThread *t = kernel_current_thread();
    if (!t) {
        // A host thread that is no guest thread: nothing to note or yield.
        svc_dispatch(ctx, number, address);
        return;
    }
    // The call is noted before the dispatch because handlers write their answers into the same
    // registers; afterwards r0 to r5 may no longer hold the inputs.
    t->svc_lr = ctx->r[14];
    t->svc_number = number;
    for (int i = 0; i < 6; i++)
        t->svc_inputs[i] = ctx->r[i];
    if (number == kSvcSendSyncRequest) {
        // The request's header is the first word of the command buffer, 0x80 bytes into the
        // thread's local storage. It is read now because the reply goes into the same buffer.
        t->ipc_header = guest_read32(ctx, ctx->tpidruro + 0x80);
        t->ipc_service_name = session_service_name(ctx->r[0]);
    } else {
        // A zero header marks a call that is no service request; the service name is not reset
        // here.
        t->ipc_header = 0;
    }

    // Set only after the notes above are written, so a thread that reads this 1 also sees them.
    t->in_svc.store(1);
    kernel_evtrace(kEvSvcEnter, number, ctx->r[14]);
    svc_dispatch(ctx, number, address);
    // Cleared before the yield, so a thread waiting to get the token back does not count as inside
    // a call.
    t->in_svc.store(0);

    kernel_evtrace(kEvSvcDone, number, 0);
    // After ExitThread the thread has given the token up for good.
    if (!t->finished.load())
        kernel_token_yield(t);
    // Traced even when a finished thread skipped the yield, so each call that returns here leaves
    // all three events.
    kernel_evtrace(kEvSvcYielded, number, 0);
}
