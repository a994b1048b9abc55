// The memory svcs. Every guest-chosen address and length is clamped at 2^32
// before the host touches memory.
#include <cstring>
#include <mutex>

#include "kernel/guest_memory.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/memory_regions.h"
#include "kernel/svc.h"

namespace {

constexpr uint32_t kOpFree = 1;
constexpr uint32_t kOpCommit = 3;
constexpr uint32_t kOpLinear = 0x10000;
constexpr uint32_t kPermReadWrite = 3;
constexpr uint32_t kResourceMemory = 1;
// The resource kinds a 3DS limit has (priority, memory, threads, events,
// mutexes, semaphores, timers, shared memory, arbiters, CPU time).
constexpr uint32_t kResourceKinds = 10;
constexpr uint32_t kProcessInfoMemoryLimit = 0x0C000000;

// Takes the kernel lock itself, and that mutex is not recursive, so a caller must not hold it.
uint32_t memory_used() {
    std::lock_guard<std::mutex> lock(kernel_lock());
    return kernel_memory_used_locked();
}

} // namespace

// The low byte of r0 picks the operation and kOpLinear is a flag above it. Operations other than
// commit and free change nothing; they still answer 0, with addr0 handed back in r1.
void svc_control_memory(GuestContext *ctx) {
    uint32_t op = ctx->r[0], addr0 = ctx->r[1], size = ctx->r[3];
    uint32_t m = addr0;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        KernelHeapTops &tops = kernel_heap_tops_locked();
        if ((op & 0xFF) == kOpCommit) {
            if (op & kOpLinear) {
                // A linear commit ignores addr0 and starts at the linear top. The top then moves
                // up by the page-rounded size, while the region is recorded with the size as
                // asked.
                m = tops.linear_top;
                tops.linear_top += kernel_page_round(size);
                kernel_region_add_locked(m, size, kPermReadWrite, kMemStateContinuous);
            } else {
                if (addr0 != 0) {
                    // A commit at a chosen address can only raise the top, so that later commits
                    // without an address start beyond it. With the top at 0x08000000, addr0
                    // 0x08100000 and size 0x2000 move it to 0x08102000.
                    uint32_t end = addr0 + size;
                    if (end > tops.heap_top)
                        tops.heap_top = end;
                } else {
                    m = tops.heap_top;
                    tops.heap_top += kernel_page_round(size);
                }
                kernel_region_add_locked(m, size, kPermReadWrite, kMemStatePrivate);
            }
        } else if ((op & 0xFF) == kOpFree && addr0 != 0 && size != 0) {
            // Free only clears the bytes. The tops stay where they are, so a later commit without
            // an address does not get this range again.
            guest_zero_range(addr0, size);
        }
    }
    ctx->r[0] = 0;
    ctx->r[1] = m;
    kernel_trace("ControlMemory op=%x addr0=%08x size=%x -> %08x", op, addr0, size, m);
}

void svc_query_memory(GuestContext *ctx) {
    uint32_t address = ctx->r[2];
    MemoryRegion r{};
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        int count = kernel_region_count_locked();
        // An address inside a region answers with that region; only a miss with regions on the
        // list goes on to measure the gap.
        if (!kernel_region_find_locked(address, &r) && count > 0) {
            // The gap around the address, between its neighbours.
            const MemoryRegion *list = kernel_regions_locked();
            uint64_t base = 0;
            uint64_t last = 0xFFFFFFFFu;
            // The gap runs from the highest end at or below the address to just before the lowest
            // start above it. With regions 0x1000+0x1000 and 0x5000+0x1000, address 0x3000 gives
            // base 0x2000, last 0x4FFF and size 0x3000.
            for (int i = 0; i < count; i++) {
                // Held in 64 bits, so a region that reaches the top of the space ends at 2^32 and
                // not at 0.
                uint64_t start = list[i].address;
                uint64_t end = start + list[i].size;
                if (end <= address && end > base)
                    base = end;
                if (start > address && start - 1 < last)
                    last = start - 1;
            }
            r = MemoryRegion{static_cast<uint32_t>(base),
                             static_cast<uint32_t>(last - base + 1), 0, 0};
        }
    }
    ctx->r[0] = 0;
    ctx->r[1] = r.address;
    ctx->r[2] = r.size;
    ctx->r[3] = r.permission;
    ctx->r[4] = r.state;
    ctx->r[5] = 0;
    kernel_trace("QueryMemory %08x -> %08x+%x perm %x state %x", address, r.address, r.size,
                 r.permission, r.state);
}

// A block owns no storage: it is a guest address and a size, and its bytes lie in guest memory at
// that address.
void svc_create_memory_block(GuestContext *ctx) {
    KernelObject *o = kernel_object_new(kObjMemoryBlock);
    o->block_address = ctx->r[1] ? ctx->r[1] : kMemoryBlockDefault;
    o->block_size = ctx->r[2];
    uint32_t h = kernel_handle_new(o);
    ctx->r[0] = 0;
    ctx->r[1] = h;
    kernel_trace("CreateMemoryBlock addr=%08x size=%x -> %x", o->block_address, o->block_size, h);
}

void svc_map_memory_block(GuestContext *ctx) {
    uint32_t h = ctx->r[0], address = ctx->r[1];
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        KernelObject *o = kernel_handle_get(h);
        if (!o) {
            ctx->r[0] = kResultInvalidHandle;
        } else {
            // Mapping somewhere else moves the block's bytes there. Address 0, the present address
            // or an object of another type moves nothing and still answers 0.
            if (o->type == kObjMemoryBlock && address != 0 && address != o->block_address) {
                // Both ends clamped at 2^32; the ranges may overlap.
                uint64_t n = guest_range_clamp(o->block_address, o->block_size);
                // For a block of 0x2000 bytes mapped at 0xFFFFF000 there is room for 0x1000, so
                // only that many are moved.
                uint64_t room = guest_range_clamp(address, o->block_size);
                if (room < n)
                    n = room;
                std::memmove(guest_base + address, guest_base + o->block_address, n);
                // The block now lives at the new address, and a later map copies from here.
                o->block_address = address;
            }
            ctx->r[0] = 0;
        }
    }
    kernel_trace("MapMemoryBlock h=%x addr=%08x", h, address);
}

void svc_get_system_info(GuestContext *ctx) {
    // Only the pair 0 and 1 has an answer; other queries get 0 with a success code.
    uint32_t value = ctx->r[1] == 0 && ctx->r[2] == 1 ? memory_used() : 0;
    ctx->r[0] = 0;
    ctx->r[1] = value;
    ctx->r[2] = 0;
}

void svc_get_process_info(GuestContext *ctx) {
    uint32_t type = ctx->r[2];
    uint64_t value = 0;
    // Types 0 and 2 both report the memory in use. A type not listed here reads as 0 and is no
    // error.
    if (type == 0 || type == 2)
        value = memory_used();
    else if (type == 20)
        value = kProcessInfoMemoryLimit;
    ctx->r[0] = 0;
    ctx->r[1] = static_cast<uint32_t>(value);
    ctx->r[2] = 0;
    kernel_trace("GetProcessInfo type %u -> %llx", type, static_cast<unsigned long long>(value));
}

void svc_get_resource_limit(GuestContext *ctx) {
    ctx->r[1] = kernel_handle_new(kernel_object_new(kObjResourceLimit));
    ctx->r[0] = 0;
}

void svc_get_resource_limit_values(GuestContext *ctx) {
    uint32_t values = ctx->r[0], names = ctx->r[2], count = ctx->r[3];
    // A junk count would hold the token for seconds and commit gigabytes of
    // guest pages; no limit has more kinds than this.
    if (count > kResourceKinds)
        count = kResourceKinds;
    // Read once before the loop, so the lock is taken a single time and each memory entry gets the
    // same figure.
    uint32_t used = memory_used();
    for (uint32_t i = 0; i < count; i++) {
        // Addresses wrap in 32 bits, as the guest's own arithmetic would.
        uint32_t name = 0;
        guest_copy_from(&name, names + 4u * i, sizeof name);
        uint64_t value = name == kResourceMemory ? used : 0;
        // Names are 4 bytes apart and values 8: entry 2 is read at names + 8 and written at values
        // + 16.
        guest_copy_to(values + 8u * i, &value, sizeof value);
    }
    ctx->r[0] = 0;
}

void svc_control_process_memory(GuestContext *ctx) {
    kernel_trace("ControlProcessMemory %08x %08x size %x type %u perm %u", ctx->r[1], ctx->r[2],
                 ctx->r[3], ctx->r[0], ctx->r[4]);
    ctx->r[0] = 0;
}
