// Stand-in until the kernel diagnostics land: no report, no frame thread.
#include "kernel/kernel_hang.h"

void hang_report_threads() {}
void kernel_describe_main_thread(char *out, size_t size) {
    if (size)
        out[0] = '\0';
}
int32_t kernel_frame_thread_index() { return -1; }
uint64_t kernel_frame_thread_idle_ns() { return 0; }
