// The local-wireless UDP endpoint: start and stop, the one send path every
// sender uses, the test network that delays and drops datagrams, and the
// search by which a copy finds hosts.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "main/env_switch.h"
#include "main/settings.h"
#include "main/text_number.h"
#include "net/room.h"
#include "net/uds_internal.h"

namespace {

// Runs the UDP socket of local play and routes datagrams to it. uds_transport_start binds the
// first free port, reads the test switches and starts the threads; uds_transport_stop ends them in
// the order the queue needs. A message goes from uds_send_message to send_built, which offers it
// to room_send first and otherwise sends it directly or, with the test network on, through
// uds_send_raw into a queue that uds_send_thread empties. uds_search sends over the same path. The
// threads share the UdsState: the socket is an atomic, negative while closed, and the queue lies
// behind testnet.mutex.
EnvSwitch s_port{"TRV_UDS_PORT"};
EnvSwitch s_peer{"TRV_UDS_PEER"};
EnvSwitch s_delay{"TRV_UDS_DELAY"};
EnvSwitch s_jitter{"TRV_UDS_JITTER"};
EnvSwitch s_loss{"TRV_UDS_LOSS"};

// A decimal fraction; absent, unreadable or negative is 0.
double switch_amount(EnvSwitch &sw) {
    const char *text = env_switch_text(sw);
    if (!text)
        return 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    // Caught after the blanks and before the parse, so " -5" counts as 0 too and a delay never
    // moves a due time into the past.
    if (*p == '-')
        return 0;
    double v = 0;
    if (!read_decimal(p, &v) || !std::isfinite(v))
        return 0;
    return v;
}

uint32_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

// A linear congruential step that wraps at 32 bits. It changes tn.random unguarded, so callers
// hold tn.mutex; its low bits repeat soon, so they shift them out.
uint32_t next_random(UdsTestNet &tn) {
    tn.random = tn.random * 1664525u + 1013904223u;
    return tn.random;
}

sockaddr_in ipv4(uint32_t host_order, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order);
    a.sin_port = htons(port);
    return a;
}

void send_now(int fd, const sockaddr_in &to, const uint8_t *bytes, size_t length) {
    // Errors are ignored: a lost datagram is what UDP promises anyway.
    (void)sendto(fd, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void send_built(const sockaddr_in &to, uint8_t kind, const uint8_t *message, size_t size) {
    UdsState &st = uds_state();
    int fd = st.socket.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    int at_once = kind == kUdsData || kind == kUdsPing || kind == kUdsPong;
    // A datagram that room_send takes skips the test network too: no delay or loss is applied to
    // it here.
    if (room_send(to, message, size, at_once))
        return;
    if (st.testnet.on.load(std::memory_order_acquire))
        uds_send_raw(to, message, size);
    else
        send_now(fd, to, message, size);
}

} // namespace

uint16_t uds_base_port() {
    long long v = env_switch_int(s_port, 0);
    // 0 or 70000 falls back to the default instead of being cut to 16 bits.
    if (v > 0 && v <= 0xFFFF)
        return static_cast<uint16_t>(v);
    return kUdsPortBase;
}

void uds_send_message(const sockaddr_in &to, uint8_t kind, const void *payload, size_t length) {
    if (uds_state().socket.load(std::memory_order_acquire) < 0)
        return;
    if (length > kUdsPayloadMax)
        return;
    uint8_t message[kUdsMessageMax];
    std::memcpy(message, kUdsMagic, 4);
    message[4] = kind;
    message[5] = 0;
    // An empty payload may be null, which memcpy must not be given.
    if (length)
        std::memcpy(message + kUdsHeaderBytes, payload, length);
    send_built(to, kind, message, kUdsHeaderBytes + length);
}

// Copies the datagram into the test queue, so the caller's buffer is free again on return; the
// send itself happens on uds_send_thread.
void uds_send_raw(const sockaddr_in &to, const uint8_t *bytes, size_t length) {
    UdsTestNet &tn = uds_state().testnet;
    std::lock_guard<std::mutex> lock(tn.mutex);
    // One shift of the new state, not two: shifting the drawn value again
    // leaves 16 bits, which never reach the upper thousandths of percent.
    if (tn.loss > 0) {
        // With a loss of 2.5, the remainder gives 0 to 99999 and values below 2500 are dropped:
        // 2.5 %. At 100 the limit is 100000 and nothing passes.
        uint32_t r = next_random(tn);
        if ((r >> 8) % 100000u < static_cast<uint32_t>(tn.loss * 1000)) {
            tn.dropped++;
            return;
        }
    }
    // One block holds the packet and its bytes. No constructor runs, so the fields are set by
    // hand; uds_send_thread frees it.
    auto *p = static_cast<UdsDelayedPacket *>(std::malloc(sizeof(UdsDelayedPacket) + length));
    if (!p)
        return;
    p->next = nullptr;
    p->to = to;
    p->length = static_cast<uint32_t>(length);
    std::memcpy(p->bytes(), bytes, length);
    double j = 0;
    if (tn.jitter > 0) {
        uint32_t r = next_random(tn);
        j = static_cast<double>((r >> 8) & 0xFFFFu) * tn.jitter / 65535.0;
    }
    // With a delay of 0.05, a packet at 10.000 that draws 0.020 is due at 10.070. One at 10.005
    // that draws 0 would be due at 10.055 and is raised to 10.070.
    double due = uds_now() + tn.delay + j;
    // Due times never go down, so datagrams leave in the order they came.
    if (tn.last_due > due)
        due = tn.last_due;
    tn.last_due = due;
    p->due = due;
    // Only an empty queue needs a wake-up: otherwise the thread already times the head, and a new
    // tail is never due before it.
    bool was_empty = tn.head == nullptr;
    if (tn.tail)
        tn.tail->next = p;
    else
        tn.head = p;
    tn.tail = p;
    if (was_empty)
        tn.wake.notify_all();
}

// Sends the queue's head when it is due and sleeps until then. Once stop is set it no longer waits
// for due times: it sends what is left and returns when the queue is empty.
void uds_send_thread() {
    UdsState &st = uds_state();
    UdsTestNet &tn = st.testnet;
    std::unique_lock<std::mutex> lock(tn.mutex);
    for (;;) {
        if (!tn.head) {
            if (tn.stop)
                return;
            // Looping back checks the head and stop again, so a spurious wake-up does no harm.
            tn.wake.wait(lock);
            continue;
        }
        double remaining = tn.head->due - uds_now();
        if (remaining > 0 && !tn.stop) {
            // wait_for runs on the steady clock: a jump of the wall clock
            // neither holds datagrams back nor lets them out early.
            tn.wake.wait_for(lock, std::chrono::duration<double>(remaining));
            continue;
        }
        UdsDelayedPacket *p = tn.head;
        tn.head = p->next;
        if (!tn.head)
            tn.tail = nullptr;
        // The packet is unlinked and belongs to this thread now, so senders need not wait for the
        // lock during the system call.
        lock.unlock();
        int fd = st.socket.load(std::memory_order_acquire);
        if (fd >= 0)
            send_now(fd, p->to, p->bytes(), p->length);
        std::free(p);
        lock.lock();
    }
}

// Fills in addresses only: the ports stay 0 and the caller sets them. A failed interface query
// gives 0 entries.
int uds_broadcast_addresses(sockaddr_in out[kUdsBroadcastMax]) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    int n = 0;
    for (ifaddrs *i = list; i && n < kUdsBroadcastMax; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask)
            continue;
        unsigned flags = i->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK))
            continue;
        uint32_t address = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        uint32_t mask = reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address | ~mask;
        out[n++] = a;
    }
    freeifaddrs(list);
    return n;
}

void uds_transport_start() {
    UdsState &st = uds_state();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "uds: no socket: local play has no network\n");
        return;
    }
    int one = 1;
    // Without this option the system refuses sends to broadcast addresses, and since send errors
    // are ignored, searches would fail silently.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    int base = uds_base_port();
    int bound = 0;
    // Several copies on one machine each get the next free port, which is why a search asks the
    // whole range.
    for (int p = base; p < base + kUdsPortRange && p <= 0xFFFF && !bound; p++) {
        sockaddr_in a = ipv4(INADDR_ANY, static_cast<uint16_t>(p));
        if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0)
            bound = p;
    }
    if (!bound) {
        std::fprintf(stderr, "uds: ports %d..%d all taken: local play has no network\n", base,
                     base + kUdsPortRange - 1);
        close(fd);
        return;
    }
    st.port.store(static_cast<uint16_t>(bound));
    st.net_running.store(true);

    UdsTestNet &tn = st.testnet;
    // The switches give milliseconds, the queue counts in seconds: 50 becomes 0.05. The loss stays
    // in percent.
    tn.delay = switch_amount(s_delay) / 1000;
    tn.jitter = switch_amount(s_jitter) / 1000;
    tn.loss = switch_amount(s_loss);
    // The cap also keeps loss * 1000 within 32 bits when it is cast in uds_send_raw.
    if (tn.loss > 100)
        tn.loss = 100;
    // The socket is published last: a sender that sees it sees the test network too.
    if (tn.delay > 0 || tn.jitter > 0 || tn.loss > 0) {
        {
            std::lock_guard<std::mutex> lock(tn.mutex);
            // Cleared before the thread exists: with stop left over from an earlier run and an
            // empty queue, it would return at once.
            tn.stop = false;
            tn.dropped = 0;
            tn.last_due = 0;
            // The process id makes copies started in the same millisecond draw different
            // sequences.
            tn.random = (static_cast<uint32_t>(getpid()) * 0x9E3779B1u) ^ monotonic_ms();
        }
        tn.on.store(true);
        tn.thread = std::thread(uds_send_thread);
        std::fprintf(stderr,
                     "uds: test network: each packet sent waits %.0f ms (plus up to %.0f ms), %.1f %% dropped "
                     "(TRV_UDS_DELAY, TRV_UDS_JITTER, TRV_UDS_LOSS)\n",
                     tn.delay * 1000, tn.jitter * 1000, tn.loss);
    }
    st.socket.store(fd, std::memory_order_release);
    st.net_thread = std::thread(uds_net_thread);
    std::fprintf(stderr, "uds: local play on UDP port %u (players on this network are found; others join by address)\n",
                 static_cast<unsigned>(bound));
}

// The order matters. The network thread is joined first, then the send thread empties the queue
// through the still open socket, and only then is the socket closed. The joinable checks and the
// exchange let it run after a failed start or a second time.
void uds_transport_stop() {
    UdsState &st = uds_state();
    st.net_running.store(false);
    if (st.net_thread.joinable())
        st.net_thread.join();
    UdsTestNet &tn = st.testnet;
    if (tn.thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(tn.mutex);
            tn.stop = true;
        }
        tn.wake.notify_all();
        tn.thread.join();
        tn.on.store(false);
    }
    int fd = st.socket.exchange(-1);
    if (fd >= 0)
        close(fd);
    st.port.store(0);
}

// ---- search ----

namespace {

// Sends the search to port..port+7 of one address (the ports that exist).
void search_ports(const uint8_t *payload, in_addr address, int port) {
    for (int p = port; p < port + kUdsPortRange && p <= 0xFFFF; p++) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = address;
        a.sin_port = htons(static_cast<uint16_t>(p));
        uds_send_message(a, kUdsSearch, payload, 10);
    }
}

// The cached answer for a host name, adding it for the network thread to look
// up when it is new. True with *out set when it resolved.
bool cached_name(UdsState &st, const char *host, in_addr *out) {
    for (int i = 0; i < st.name_count; i++) {
        if (std::strcmp(st.names[i].host, host) == 0) {
            *out = st.names[i].address;
            // A known name that has not resolved gives false as well, so this search passes it
            // over.
            return st.names[i].resolved;
        }
    }
    // A full cache forgets its oldest entry: the join text changed that much.
    if (st.name_count == kUdsNameCache) {
        std::memmove(&st.names[0], &st.names[1], sizeof(UdsNameEntry) * (kUdsNameCache - 1));
        st.name_count--;
    }
    UdsNameEntry &e = st.names[st.name_count++];
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.host, sizeof e.host, "%s", host);
    return false;
}

} // namespace

void uds_search() {
    UdsState &st = uds_state();
    uint8_t payload[10];
    std::memcpy(payload, st.network + kNetWord, 4);
    std::memcpy(payload + 4, st.own_mac, 6);

    int base = uds_base_port();
    uint16_t own = st.port.load();
    sockaddr_in bcast[kUdsBroadcastMax];
    int nb = uds_broadcast_addresses(bcast);
    for (int p = base; p < base + kUdsPortRange && p <= 0xFFFF; p++) {
        uint16_t port = static_cast<uint16_t>(p);
        // The own port on loopback is this very socket; other copies on the machine have the other
        // ports.
        if (port != own)
            uds_send_message(ipv4(INADDR_LOOPBACK, port), kUdsSearch, payload, sizeof payload);
        uds_send_message(ipv4(INADDR_BROADCAST, port), kUdsSearch, payload, sizeof payload);
        for (int i = 0; i < nb; i++) {
            sockaddr_in a = bcast[i];
            a.sin_port = htons(port);
            uds_send_message(a, kUdsSearch, payload, sizeof payload);
        }
    }

    char text[1024];
    settings_join_address(text, sizeof text);
    if (const char *peer = env_switch_text(s_peer)) {
        size_t used = std::strlen(text);
        std::snprintf(text + used, sizeof text - used, "%s%s", used ? "," : "", peer);
    }
    // Logged only when the text changes, so repeated searches stay quiet.
    if (std::strcmp(text, st.join_text) != 0) {
        std::snprintf(st.join_text, sizeof st.join_text, "%s", text);
        if (text[0]) {
            int count = 1;
            for (const char *c = text; *c; c++)
                count += *c == ',';
            std::fprintf(stderr, "uds: a search asks %d more host%s too (Join address; not written here)\n", count,
                         count == 1 ? "" : "s");
        }
    }

    const char *p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t')
            p++;
        char host[256];
        size_t n = 0;
        while (*p && *p != ':' && *p != ',') {
            // An overlong host is cut to 255 characters but still read to its end, so the next
            // entry starts in the right place.
            if (n < sizeof host - 1)
                host[n++] = *p;
            p++;
        }
        while (n > 0 && (host[n - 1] == ' ' || host[n - 1] == '\t'))
            n--;
        host[n] = 0;
        int port = kUdsPortBase;
        if (*p == ':') {
            p++;
            const char *q = p;
            while (*q == ' ')
                q++;
            long v = 0;
            bool digits = false;
            // Stops as soon as v passes 65535, so a long run of digits cannot overflow; such a
            // port is ignored and the default stays.
            for (; *q >= '0' && *q <= '9' && v <= 0xFFFF; q++, digits = true)
                v = v * 10 + (*q - '0');
            if (digits && v > 0 && v <= 0xFFFF)
                port = static_cast<int>(v);
        }
        while (*p && *p != ',')
            p++;
        if (*p == ',')
            p++;
        // Empty entries, as in "a,,b", are skipped; p is already past the comma, so the loop moves
        // on.
        if (!n)
            continue;
        in_addr address{};
        // Numbers at once; names only from the cache the network thread keeps.
        if (inet_pton(AF_INET, host, &address) == 1 || cached_name(st, host, &address))
            search_ports(payload, address, port);
    }
}
