// A 200-byte round trip on "play" between two of our peer connections in one
// process, each in its own namespace joined by veth pairs, in microseconds of
// CPU (the whole process: loop thread and caller) and wall per round trip,
// p50 and p99, beside a bare UDP ping-pong of the same size on the same
// addresses. Needs root for the namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "bench_median.h"
#include "net/rtc/nr.h"
#include "support/netns.h"

namespace {

// Two connections, a and b, are joined by passing an offer and an answer between them, then the
// main thread drives both ends of each round trip while the library's loop thread does the network
// work. Events from both connections come through one queue, which wait_event sorts out. Each run
// is reduced to percentiles and report takes medians over the runs; the plain sockets go through
// the same steps afterwards.
constexpr int kTrips = 1000;
constexpr int kRuns = 5;
constexpr size_t kSize = 200;

double clock_us(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

struct Got {
    int kind, handle, value;
    std::string text;
};
// Events taken from the library's queue but not yet asked for. A wait on one connection can pop
// events of the other, and they stay here until a later wait matches them.
std::vector<Got> g_seen;

// Takes events until one of kind for handle comes (its text returned).
bool wait_event(int kind, int handle, int value, double seconds, std::string *text = nullptr) {
    double end = clock_us(CLOCK_MONOTONIC) + seconds * 1e6;
    for (;;) {
        // Kept events are searched before the deadline is checked, so one that has already arrived
        // is found even with no time left. A negative value matches any value.
        for (size_t i = 0; i < g_seen.size(); i++)
            if (g_seen[i].kind == kind && g_seen[i].handle == handle && (value < 0 || g_seen[i].value == value)) {
                if (text)
                    *text = g_seen[i].text;
                g_seen.erase(g_seen.begin() + static_cast<long>(i));
                return true;
            }
        if (clock_us(CLOCK_MONOTONIC) > end)
            return false;
        pollfd p{nr_wake_socket(), POLLIN, 0};
        // The 20 ms limit makes the loop look at the queue and the deadline again even if nothing
        // wakes the socket.
        poll(&p, 1, 20);
        nr_wake_drain();
        NrEvent e;
        while (nr_event_pop(&e)) {
            // The text is copied, with null becoming an empty string, because the popped event's
            // buffers are freed right after. The payload is dropped: callers need only know that a
            // message came.
            g_seen.push_back({e.kind, e.handle, e.value, e.text ? e.text : ""});
            std::free(e.text);
            std::free(e.data);
        }
    }
}

// setns changes only the calling thread, so the switch has to run on the loop thread. Waiting for
// it keeps the captured references alive and ensures the move was attempted before the caller goes
// on. Calling this from the loop thread itself would block forever.
void loop_into(const std::string &path) {
    std::promise<void> done;
    nr_loop_post([&] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            setns(fd, CLONE_NEWNET);
            close(fd);
        }
        done.set_value();
    });
    done.get_future().wait();
}

// Description and host candidates on the lab's address.
std::string described(int handle, const std::string &address) {
    std::string sdp, c, cands;
    wait_event(kNrLocalSdp, handle, -1, 10, &sdp);
    while (cands.find(" " + address + " ") == std::string::npos && wait_event(kNrLocalCandidate, handle, -1, 10, &c))
        cands += "a=" + c.substr(c.find('\n') + 1) + "\r\n";
    // Everything up to the first newline is cut from the event text. Without a newline, npos + 1
    // wraps to 0 and the whole text is kept.
    return sdp.substr(sdp.find('\n') + 1) + cands + "a=end-of-candidates\r\n";
}

struct Figures {
    double cpu50, cpu99, wall50, wall99;
};

// The two lists are sorted separately, so a CPU figure and a wall figure need not come from the
// same trip. Both must hold at least one sample.
Figures figures(std::vector<double> cpu, std::vector<double> wall) {
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    // The index is rounded down: with 1000 samples, p50 reads index 499 (from 499.5) and p99 index
    // 989 (from 989.01).
    auto at = [](const std::vector<double> &v, double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
    return {at(cpu, 0.5), at(cpu, 0.99), at(wall, 0.5), at(wall, 0.99)};
}

// Each column is a median over the runs taken on its own, so one printed line can mix figures from
// different runs.
void report(const char *name, const std::vector<Figures> &runs) {
    std::vector<double> c50, c99, w50, w99;
    for (const Figures &f : runs) {
        c50.push_back(f.cpu50);
        c99.push_back(f.cpu99);
        w50.push_back(f.wall50);
        w99.push_back(f.wall99);
    }
    std::printf("%-22s cpu p50 %7.1f p99 %7.1f  wall p50 %7.1f p99 %7.1f us per round trip (wall p50 spread %.0f %%)\n",
                name, bench_spread(c50).median, bench_spread(c99).median, bench_spread(w50).median,
                bench_spread(w99).median, bench_spread(w50).percent());
}

} // namespace

int main() {
    if (!kdtest::netns_have_root()) {
        std::fprintf(stderr, "bench: %s\n", kdtest::kNetnsNeedsRoot);
        return 1;
    }
    kdtest::NetnsLab lab(2);
    if (!lab.ready()) {
        std::fprintf(stderr, "bench: namespaces failed: %s\n", lab.error().c_str());
        return 1;
    }
    nr_glue_init();
    // This handle to the starting namespace is kept so the loop thread can be put back at the end.
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // libnice opens its sockets while gathering, on the loop thread.
    loop_into(lab.path(0));
    int a = nr_pc_new(nullptr, 0, false, true);
    std::string offer = described(a, lab.address(0));
    // A socket stays in the namespace where it was created, so moving the loop thread now leaves
    // a's sockets in the first one while b gathers in the second.
    loop_into(lab.path(1));
    int b = nr_pc_new(nullptr, 0, false, false);
    nr_pc_set_remote(b, "offer", offer.c_str());
    std::string answer = described(b, lab.address(1));
    nr_pc_set_remote(a, "answer", answer.c_str());
    // Both ends must report the channel open before timing starts. The order does not matter, as
    // an early event for b is kept while a is awaited.
    if (!wait_event(kNrChannelOpen, a, kNrChannelPlay, 20) || !wait_event(kNrChannelOpen, b, kNrChannelPlay, 20)) {
        std::fprintf(stderr, "bench: the channels did not open: fail\n");
        return 1;
    }
    std::vector<uint8_t> msg(kSize, 0x5A);
    std::vector<Figures> ours, bare;
    for (int run = 0; run < kRuns; run++) {
        std::vector<double> cpu, wall;
        for (int i = 0; i < kTrips; i++) {
            double c0 = clock_us(CLOCK_PROCESS_CPUTIME_ID), w0 = clock_us(CLOCK_MONOTONIC);
            // An unreliable channel may lose one: it is sent again.
            while (!(nr_dc_send(a, kNrChannelPlay, msg.data(), msg.size()) &&
                     wait_event(kNrChannelData, b, kNrChannelPlay, 1))) {
            }
            // The reply has its own retry loop, so losing it does not repeat the first leg. A lost
            // message adds its full one-second wait to that trip's wall time.
            while (!(nr_dc_send(b, kNrChannelPlay, msg.data(), msg.size()) &&
                     wait_event(kNrChannelData, a, kNrChannelPlay, 1))) {
            }
            cpu.push_back(clock_us(CLOCK_PROCESS_CPUTIME_ID) - c0);
            wall.push_back(clock_us(CLOCK_MONOTONIC) - w0);
        }
        ours.push_back(figures(cpu, wall));
    }
    // The bare ping-pong: one socket in each namespace, same addresses.
    int fds[2];
    for (int host = 0; host < 2; host++) {
        // Each socket is made and bound while its namespace is entered and keeps belonging to it,
        // so the main thread can later use both.
        kdtest::NetnsEnter in(lab.path(host));
        fds[host] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(47000);
        inet_pton(AF_INET, lab.address(host).c_str(), &s.sin_addr);
        bind(fds[host], reinterpret_cast<sockaddr *>(&s), sizeof s);
    }
    // Indexed by receiving host: fds[0] sends to to[1], and fds[1] to to[0].
    sockaddr_in to[2] = {};
    for (int host = 0; host < 2; host++) {
        to[host].sin_family = AF_INET;
        to[host].sin_port = htons(47000);
        inet_pton(AF_INET, lab.address(host).c_str(), &to[host].sin_addr);
    }
    uint8_t buf[2048];
    for (int run = 0; run < kRuns; run++) {
        std::vector<double> cpu, wall;
        for (int i = 0; i < kTrips; i++) {
            double c0 = clock_us(CLOCK_PROCESS_CPUTIME_ID), w0 = clock_us(CLOCK_MONOTONIC);
            // One thread plays both ends in turn, so this baseline has no handover to a loop
            // thread.
            sendto(fds[0], msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to[1]), sizeof to[1]);
            recv(fds[1], buf, sizeof buf, 0);
            sendto(fds[1], msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to[0]), sizeof to[0]);
            recv(fds[0], buf, sizeof buf, 0);
            cpu.push_back(clock_us(CLOCK_PROCESS_CPUTIME_ID) - c0);
            wall.push_back(clock_us(CLOCK_MONOTONIC) - w0);
        }
        bare.push_back(figures(cpu, wall));
    }
    report("play data channel", ours);
    report("bare UDP ping-pong", bare);
    nr_pc_close(a);
    nr_pc_close(b);
    close(fds[0]);
    close(fds[1]);
    {
        std::promise<void> done;
        nr_loop_post([&] {
            setns(home, CLONE_NEWNET);
            done.set_value();
        });
        // The wait keeps home open until the loop thread has used it; only then is it closed.
        done.get_future().wait();
    }
    close(home);
    return 0;
}
