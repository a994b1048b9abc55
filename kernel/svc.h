// The svc dispatcher and the svcs about memory, threads, the process and
// debugging. svc_enter (kernel/kernel_run.h) is the run loop's way in.
#pragma once

#include <cstdint>

#include "native/kd_abi.h"

// Runs one svc on the calling thread's context; unimplemented numbers print
// "kernel: unimplemented svc 0x%02x at %08x" and abort.
void svc_dispatch(GuestContext *ctx, uint32_t number, uint32_t address);

// Whether svc_dispatch runs the number (rather than aborting on it).
bool svc_known(uint32_t number);

constexpr uint32_t kMemoryBlockDefault = 0x11000000;
constexpr uint32_t kProcessId = 0x28;
constexpr uint32_t kThreadIdBase = 0x100;
constexpr uint32_t kDebugTextMax = 1024;

// Memory.
void svc_control_memory(GuestContext *ctx);            // 0x01
void svc_query_memory(GuestContext *ctx);              // 0x02
void svc_create_memory_block(GuestContext *ctx);       // 0x1E
void svc_map_memory_block(GuestContext *ctx);          // 0x1F
void svc_get_system_info(GuestContext *ctx);           // 0x2A
void svc_get_process_info(GuestContext *ctx);          // 0x2B
void svc_get_resource_limit(GuestContext *ctx);        // 0x38
void svc_get_resource_limit_values(GuestContext *ctx); // 0x3A
void svc_control_process_memory(GuestContext *ctx);    // 0x70

// Threads and the process.
void svc_exit_process(GuestContext *ctx);        // 0x03
void svc_create_thread(GuestContext *ctx);       // 0x08
void svc_exit_thread(GuestContext *ctx);         // 0x09
void svc_get_thread_priority(GuestContext *ctx); // 0x0B
void svc_set_thread_priority(GuestContext *ctx); // 0x0C
void svc_open_process(GuestContext *ctx);        // 0x33
void svc_get_thread_id(GuestContext *ctx);       // 0x37
[[noreturn]] void svc_break(GuestContext *ctx, uint32_t address); // 0x3C
void svc_output_debug_string(GuestContext *ctx); // 0x3D

// Tests only: no process object yet.
void svc_test_reset();
