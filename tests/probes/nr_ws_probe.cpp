// Opens the room service's WebSocket through the glue and prints each event
// as one line, for the WebSocket tests that run it inside a namespace.
//   nr_ws_probe URL PING_SECONDS HOLD_SECONDS [TEXT...]
// Opens URL (twice with "--twice" in place of PING_SECONDS' sign: a negative
// interval), sends the TEXTs once open, and closes HOLD_SECONDS after opening
// or stops at the end of the socket.
//   nr_ws_probe --queue
// With every descriptor taken, prints the wake socket (which cannot be made),
// then pushes and pops three events.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/rtc/nr.h"
#include "net/rtc/nr_testing.h"

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--queue") {
        rlimit was{};
        getrlimit(RLIMIT_NOFILE, &was);
        rlimit few = was;
        few.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &few);
        std::vector<int> taken;
        for (int fd; (fd = dup(0)) >= 0;)
            taken.push_back(fd);
        int wake = nr_wake_socket();
        for (int fd : taken)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &was);
        std::printf("wake %d\n", wake);
        for (int i = 0; i < 3; i++)
            nr_event_push(kNrPcState, 1, i, "t", nullptr, 0);
        NrEvent e;
        int values = 0;
        while (nr_event_pop(&e)) {
            values = values * 10 + e.value + 1;
            std::free(e.text);
        }
        std::printf("popped %d\n", values);
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: nr_ws_probe URL PING_SECONDS HOLD_SECONDS [TEXT...]\n");
        return 2;
    }
    int ping = std::atoi(argv[2]);
    double hold = std::atof(argv[3]);
    nr_ws_set_ping_seconds_for_testing(ping < 0 ? -ping : ping);
    int handle = nr_ws_open(argv[1]);
    if (ping < 0)
        handle = nr_ws_open(argv[1]);
    std::printf("handle %d\n", handle);
    std::fflush(stdout);
    if (handle == 0)
        return 0;
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    auto opened = Clock::time_point::max();
    bool ended = false;
    // Long enough for the 10 s connect limit and the hold.
    while (!ended && Clock::now() - start < std::chrono::seconds(40)) {
        if (opened != Clock::time_point::max() &&
            Clock::now() - opened > std::chrono::duration<double>(hold)) {
            nr_ws_close(handle);
            // After the close no event of the handle may come: wait a little
            // and report whatever still does.
            pollfd p{nr_wake_socket(), POLLIN, 0};
            poll(&p, 1, 500);
            NrEvent e;
            while (nr_event_pop(&e)) {
                std::printf("late %d\n", e.kind);
                std::free(e.text);
                std::free(e.data);
            }
            std::printf("closed\n");
            break;
        }
        pollfd p{nr_wake_socket(), POLLIN, 0};
        poll(&p, 1, 100);
        nr_wake_drain();
        NrEvent e;
        while (nr_event_pop(&e)) {
            std::string text = e.text ? e.text : "";
            std::printf("event %d handle %d value %d size %zu text %.200s\n", e.kind, e.handle, e.value,
                        text.size(), text.c_str());
            if (e.kind == kNrWsOpen) {
                opened = Clock::now();
                for (int i = 4; i < argc; i++)
                    std::printf("send %d\n", nr_ws_send(handle, argv[i]) ? 1 : 0);
            }
            if (e.kind == kNrWsEnded) {
                ended = true;
                std::printf("send-after-end %d\n", nr_ws_send(handle, "late") ? 1 : 0);
            }
            std::free(e.text);
            std::free(e.data);
        }
        std::fflush(stdout);
    }
    std::fflush(stdout);
    return 0;
}
