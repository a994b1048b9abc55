#include "kernel/kernel_records.h"

#include <deque>
#include <mutex>

#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads.h"

namespace {

// A deque never moves what it holds, so the addresses handed out stay good.
// Made once and never destroyed: detached guest threads reach the records
// while the process exits.
struct KernelRecords {
    std::mutex lock;
    std::deque<KernelObject> objects;
    std::deque<GuestThread> threads;
};

KernelRecords &records() {
    static KernelRecords *r = new KernelRecords;
    return *r;
}

} // namespace

KernelObject *kernel_records_new_object() {
    KernelRecords &r = records();
    std::lock_guard<std::mutex> lock(r.lock);
    return &r.objects.emplace_back();
}

GuestThread *kernel_records_new_thread() {
    KernelRecords &r = records();
    std::lock_guard<std::mutex> lock(r.lock);
    return &r.threads.emplace_back();
}
