// The "nr-loop" thread and the handle table. The thread runs one GLib main
// loop that owns every library object of the glue; calls on other threads post
// closures to it and never wait for it.
#include <glib.h>
#include <pthread.h>

#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "net/rtc/nr.h"
#include "net/rtc/nr_internal.h"

namespace {

struct LoopState {
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    std::thread::id thread;
    // Posted work passes through our own lock, not only GLib's, so that what
    // a closure carries is ordered for the thread sanitizer too.
    std::mutex lock;
    std::deque<std::function<void()>> work;
    bool scheduled = false; // an idle source to run the work is attached
};

struct TableState {
    std::mutex lock;
    int next = 1;
    std::unordered_set<int> live;
};

// Made once and never destroyed: the loop thread runs until the process ends.
LoopState *g_loop = nullptr;
std::once_flag g_once;
std::once_flag g_loop_once;

TableState &table() {
    static TableState *state = new TableState;
    return *state;
}

gboolean run_posted(gpointer data) {
    auto *state = static_cast<LoopState *>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        batch.swap(state->work);
        state->scheduled = false;
    }
    for (auto &work : batch)
        work();
    return G_SOURCE_REMOVE;
}

void start_loop() {
    auto *state = new LoopState;
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    std::thread t([state] {
        pthread_setname_np(pthread_self(), "nr-loop");
        g_main_context_push_thread_default(state->context);
        g_main_loop_run(state->loop);
    });
    state->thread = t.get_id();
    t.detach();
    g_loop = state;
}

} // namespace

void nr_glue_init() {
    std::call_once(g_once, [] {
        nr_queue_make_sockets();
        nr_log_install();
    });
}

namespace {

// The thread starts with the first work for it, so the queue and its wake
// socket work without it.
void ensure_loop() {
    nr_glue_init();
    std::call_once(g_loop_once, start_loop);
}

} // namespace

void *nr_loop_context() {
    ensure_loop();
    return g_loop->context;
}

bool nr_on_loop() {
    ensure_loop();
    return std::this_thread::get_id() == g_loop->thread;
}

void nr_loop_post(std::function<void()> work) {
    ensure_loop();
    if (std::this_thread::get_id() == g_loop->thread) {
        work();
        return;
    }
    std::lock_guard<std::mutex> hold(g_loop->lock);
    g_loop->work.push_back(std::move(work));
    if (g_loop->scheduled)
        return;
    g_loop->scheduled = true;
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, g_loop, nullptr);
    g_source_attach(source, g_loop->context);
    g_source_unref(source);
}

int nr_handle_new() {
    TableState &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    int handle = t.next++;
    t.live.insert(handle);
    return handle;
}

bool nr_handle_live(int handle) {
    TableState &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    return t.live.count(handle) != 0;
}

bool nr_handle_forget(int handle) {
    TableState &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    return t.live.erase(handle) != 0;
}

bool nr_event_push_live(int kind, int handle, int value, const char *text, const uint8_t *data, int length) {
    TableState &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    if (!t.live.count(handle))
        return false;
    return nr_event_push(kind, handle, value, text, data, length);
}
