// The glue's event queue and its loopback wake socket: library callbacks push,
// the network thread drains the socket and pops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "net/rtc/nr.h"
#include "net/rtc/nr_internal.h"

namespace {

struct QueueState {
    std::mutex lock;
    std::deque<NrEvent> events;
    size_t bytes = 0; // text and data held by the queued events
};

// Made once and never destroyed: the loop thread may still push at exit.
QueueState &queue() {
    static QueueState *state = new QueueState;
    return *state;
}

// Made once under the glue's once-flag; pushers on other threads see the
// address through the release of write_fd.
struct WakeSockets {
    std::atomic<int> read_fd{-1};
    std::atomic<int> write_fd{-1};
    sockaddr_in address{};
};
WakeSockets g_wake;

int make_nonblocking_udp() { return socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

} // namespace

void nr_queue_make_sockets() {
    if (g_wake.read_fd.load(std::memory_order_acquire) >= 0)
        return;
    int r = make_nonblocking_udp();
    if (r < 0) {
        nr_log("[net] the glue's wake socket failed: %s; events wait for the next pass\n", std::strerror(errno));
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(r, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(r, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        nr_log("[net] the glue's wake socket failed to bind: %s; events wait for the next pass\n", std::strerror(errno));
        close(r);
        return;
    }
    int w = make_nonblocking_udp();
    if (w < 0) {
        nr_log("[net] the glue's wake socket failed: %s; events wait for the next pass\n", std::strerror(errno));
        close(r);
        return;
    }
    g_wake.address = a;
    g_wake.write_fd.store(w, std::memory_order_release);
    g_wake.read_fd.store(r, std::memory_order_release);
}

int nr_wake_socket() {
    nr_glue_init();
    return g_wake.read_fd.load(std::memory_order_acquire);
}

void nr_wake_drain() {
    int fd = g_wake.read_fd.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    char buffer[256];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

bool nr_event_push(int kind, int handle, int value, const char *text, const uint8_t *data, int length) {
    NrEvent e{kind, handle, value, nullptr, nullptr, 0};
    size_t bytes = 0;
    if (text) {
        size_t n = std::strlen(text);
        e.text = static_cast<char *>(std::malloc(n + 1));
        if (e.text) {
            std::memcpy(e.text, text, n + 1);
            bytes += n + 1;
        }
    }
    if (data && length > 0) {
        e.data = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(length)));
        if (e.data) {
            std::memcpy(e.data, data, static_cast<size_t>(length));
            e.length = length;
            bytes += static_cast<size_t>(length);
        }
    }
    QueueState &q = queue();
    bool was_empty;
    {
        std::lock_guard<std::mutex> hold(q.lock);
        // Payload-carrying events also stop at the byte bound: thousands of
        // large peer messages would otherwise pile up while the thread stalls.
        bool full = q.events.size() >= kNrQueueMaxEvents || (bytes > 0 && q.bytes + bytes > kNrQueueMaxBytes);
        if (full) {
            std::free(e.text);
            std::free(e.data);
            return false;
        }
        was_empty = q.events.empty();
        q.events.push_back(e);
        q.bytes += bytes;
    }
    int w = g_wake.write_fd.load(std::memory_order_acquire);
    if (was_empty && w >= 0) {
        const uint8_t one = 1;
        // A full socket buffer already holds a wake byte: nothing is lost.
        (void)sendto(w, &one, 1, 0, reinterpret_cast<const sockaddr *>(&g_wake.address),
                     sizeof g_wake.address);
    }
    return true;
}

bool nr_event_pop(NrEvent *out) {
    QueueState &q = queue();
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.events.empty())
        return false;
    *out = q.events.front();
    q.events.pop_front();
    size_t bytes = static_cast<size_t>(out->length) + (out->text ? std::strlen(out->text) + 1 : 0);
    q.bytes -= bytes;
    return true;
}

int nr_available() { return 1; }
