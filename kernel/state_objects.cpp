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
    std::vector<KernelObject *> list;
    // Per loaded object (1-based), the saved thread indices.
    std::vector<int32_t> owner_index;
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

int32_t thread_index_of(const GuestThread *t) { return t ? t->index : -1; }

void put_u32(StateWriter *w, uint32_t v) { state_write(w, &v, 4); }

} // namespace

void state_objects_clear() { objects().list.clear(); }

uint32_t state_object_index(KernelObject *object) {
    if (!object)
        return 0;
    std::vector<KernelObject *> &list = objects().list;
    for (size_t i = 0; i < list.size(); i++)
        if (list[i] == object)
            return static_cast<uint32_t>(i + 1);
    list.push_back(object);
    return static_cast<uint32_t>(list.size());
}

KernelObject *state_object_at(uint32_t index) {
    const std::vector<KernelObject *> &list = objects().list;
    if (index == 0 || index > list.size())
        return nullptr;
    return list[index - 1];
}

void state_objects_link_threads(GuestThread *const *threads) {
    StateObjects &s = objects();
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
        const char *name = o->service && o->service->name ? o->service->name : "";
        uint32_t n = static_cast<uint32_t>(std::strlen(name));
        put_u32(w, n);
        state_write(w, name, n);
        data.size = 0;
        if (o->session_data)
            fs_session_state_save(o, &data);
        put_u32(w, static_cast<uint32_t>(data.size));
        state_write(w, data.data, data.size);
    }
    state_writer_free(&data);
}

void kernel_objects_load(StateReader *r) {
    StateObjects &s = objects();
    uint32_t n;
    state_read(r, &n, 4);
    uint64_t left = r->size - r->position;
    if (uint64_t{n} > left / kStateObjectMinBytes) {
        r->damaged = 1;
        n = static_cast<uint32_t>(left / kStateObjectMinBytes);
    }
    s.owner_index.assign(uint64_t{n} + 1, -1);
    s.thread_index.assign(uint64_t{n} + 1, -1);
    s.list.clear();
    bool bad = r->damaged != 0;
    r->damaged = 0;
    for (uint32_t i = 0; i < n && !r->damaged; i++) {
        uint32_t head[11];
        state_read(r, head, sizeof head);
        uint32_t name_length;
        state_read(r, &name_length, 4);
        if (r->damaged)
            break;
        if (name_length > kStateNameMax) {
            r->damaged = 1;
            break;
        }
        char name[kStateNameMax + 1] = {};
        state_read(r, name, name_length);
        uint32_t data_length;
        state_read(r, &data_length, 4);
        if (r->damaged)
            break;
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
        if (name[0]) {
            o->service = service_lookup(name);
            if (!o->service)
                o->service = fs_session_entry(name);
        }
        if (data_length > 0) {
            if (data_length > r->size - r->position) {
                r->damaged = 1;
                s.list.push_back(o);
                break;
            }
            StateReader data{r->data + r->position, data_length, 0, 0};
            fs_session_state_load(o, name, &data);
            r->position += data_length;
            if (data.damaged)
                bad = true;
        }
        s.list.push_back(o);
    }
    if (bad)
        r->damaged = 1;
}
