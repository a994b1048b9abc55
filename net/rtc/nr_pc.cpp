// Peer connections and their two data channels: ICE through libnice, DTLS
// through OpenSSL with our datagram BIO, SCTP through usrsctp driven by hand
// from the loop. Everything but the table, the open flags and the send queue
// is touched on the "nr-loop" thread only.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <nice/agent.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/rtc/nr.h"
#include "net/rtc/nr_dcep.h"
#include "net/rtc/nr_dtls.h"
#include "net/rtc/nr_sdp.h"

namespace {

// Holds in both directions: nr_dc_send refuses a longer message and sctp_receive drops one.
constexpr size_t kMessageMax = 64 * 1024;
constexpr size_t kSendQueueMessages = 256;
constexpr size_t kSendQueueBytes = 1u << 20;
// Also the time step that tick reports to usrsctp, so the timer's period and the SCTP clock have
// to change together.
constexpr int kTickMs = 10;
constexpr uint16_t kSctpPort = 5000;

struct Channel {
    // Atomic because nr_dc_send tests it on the caller's thread while the loop sets and clears it.
    std::atomic<bool> open{false};
    // Keeps its value after the channel closes, which is how on_dcep knows that the label has been
    // used.
    int stream = -1;    // SCTP stream id, -1 until known
    bool ours = false;  // we sent the OPEN
    // Set when the other side resets the stream. From then on channel_of_stream passes the channel
    // over.
    bool closed = false;
};

struct Outgoing {
    int channel;
    std::vector<uint8_t> bytes;
};

struct IceServer {
    bool turn;
    std::string host, username, credential;
    uint16_t port;
};

// Shared by the table, the loop's list, posted closures and running lookups. The C libraries hold
// only raw pointers to it, so teardown must detach it from them before the last reference goes.
struct Peer {
    int handle = 0;
    bool offering = false;
    bool relay_only = false;
    std::vector<IceServer> servers;

    // Loop only.
    NiceAgent *agent = nullptr;
    guint stream_id = 0;
    // Host names still being resolved; gathering waits until this is back at zero.
    int pending_lookups = 0;
    bool local_described = false;
    bool gathering = false;
    bool remote_set = false;
    NrSdpRemote remote;
    std::vector<std::string> early_candidates; // before the remote description
    int remote_candidates = 0;
    bool dtls_client = false;
    SSL *ssl = nullptr;
    BIO *bio = nullptr;
    bool dtls_done = false;
    struct socket *sctp = nullptr;
    bool sctp_up = false;
    bool failed = false;
    // Set once the handshake and fingerprint check have passed. It decides whether a later ICE
    // failure is final or only a disconnection.
    bool connected_once = false;
    bool torn_down = false;
    // Matches no state passed to set_state at the start, so that the first one is reported too.
    int state = -1;
    // SCTP may hand over a message in pieces. They are kept by stream, so messages on different
    // streams can arrive interleaved.
    std::map<int, std::vector<uint8_t>> partial; // stream -> message so far
    std::map<int, bool> oversize;                // stream -> dropping to its end

    // Indexed by channel number, the same index that nr_dcep_accept returns and that events carry.
    Channel channels[2];

    // The network thread's side.
    std::mutex lock;
    // Filled by nr_dc_send on any thread and emptied by drain on the loop, under the lock above.
    std::deque<Outgoing> queue;
    size_t queued_bytes = 0;
    std::string path;
};

struct PcTable {
    std::mutex lock;
    std::map<int, std::shared_ptr<Peer>> peers;
};

// Made once and never destroyed: the loop thread may run until exit.
PcTable &pcs() {
    static PcTable *t = new PcTable;
    return *t;
}

// Loop only: the connections the ticks visit.
std::vector<std::shared_ptr<Peer>> &loop_peers() {
    static auto *v = new std::vector<std::shared_ptr<Peer>>;
    return *v;
}

// Returns a shared reference rather than a bare pointer, so the Peer outlives a close on another
// thread while the caller works with it. After nr_pc_close the handle finds nothing.
std::shared_ptr<Peer> find(int handle) {
    PcTable &t = pcs();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.peers.find(handle);
    return it == t.peers.end() ? nullptr : it->second;
}

// Repeats are swallowed here, so callers may report a state as often as they like and the event
// queue sees changes only.
void set_state(Peer *p, int state) {
    if (p->state == state)
        return;
    p->state = state;
    nr_event_push_live(kNrPcState, p->handle, state, nullptr, nullptr, 0);
}

// Releases nothing: it can run inside a callback of the very library object that failed. The flag
// stops further work, and the objects stay until nr_pc_close leads to teardown.
void fail(Peer *p) {
    p->failed = true;
    set_state(p, kNrPcFailed);
}

// --- SCTP ---

void sctp_reset_stream(Peer *p, int stream) {
    if (!p->sctp || stream < 0)
        return;
    // The struct ends in an open array of stream ids, so the buffer needs room for one more 16-bit
    // id behind it.
    size_t len = sizeof(sctp_reset_streams) + sizeof(uint16_t);
    std::vector<uint8_t> buf(len);
    auto *srs = reinterpret_cast<sctp_reset_streams *>(buf.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    // SCTP lets each side reset only its own sending direction. A channel is fully closed when the
    // other side has answered with a reset of its own.
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    srs->srs_stream_list[0] = static_cast<uint16_t>(stream);
    usrsctp_setsockopt(p->sctp, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(len));
}

// The stream must belong to a live association. On false, errno tells drain whether SCTP was
// merely full.
bool sctp_send(Peer *p, int stream, uint32_t ppid, const uint8_t *data, size_t size, bool unordered_no_rexmit) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = static_cast<uint16_t>(stream);
    // usrsctp carries the payload id as it is given, so the byte order is ours to set;
    // sctp_receive turns it back.
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    // Marks the end of the message, so that one call here is one message on the other side.
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    if (unordered_no_rexmit) {
        spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        // Zero retransmissions: a lost message is given up, and being unordered it holds back none
        // that follow.
        spa.sendv_prinfo.pr_value = 0;
    }
    // An empty message goes as one byte with its own payload id.
    static const uint8_t zero = 0;
    // SCTP cannot carry a message without data. The receiver knows the filler byte by its payload
    // id, and on_message clears it again.
    if (size == 0) {
        data = &zero;
        size = 1;
    }
    ssize_t n = usrsctp_sendv(p->sctp, data, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    return n >= 0;
}

// Gives the channel index, or -1 for a stream that carries no channel of ours or one already
// closed.
int channel_of_stream(Peer *p, int stream) {
    for (int i = 0; i < 2; i++)
        if (p->channels[i].stream == stream && !p->channels[i].closed)
            return i;
    return -1;
}

// Runs once, on the offering side, when the association comes up. The channels are not yet usable:
// each opens when its ACK reaches on_dcep.
void open_our_channels(Peer *p) {
    // The DTLS client takes even streams, the server odd ones.
    int base = p->dtls_client ? 0 : 1;
    for (int i = 0; i < 2; i++) {
        Channel &c = p->channels[i];
        // As DTLS client we take streams 0 and 2, as server 1 and 3, which is the parity that
        // nr_dcep_accept refuses to the other side.
        c.stream = base + 2 * i;
        c.ours = true;
        std::vector<uint8_t> m = i == kNrChannelCtrl ? nr_dcep_open_message(kNrChannelReliable, 0, "ctrl")
                                                     : nr_dcep_open_message(kNrChannelUnorderedRexmit, 0, "play");
        // The OPEN goes reliable and ordered even for "play": a lost one would leave the channel
        // unopened for good.
        sctp_send(p, c.stream, kNrPpidDcep, m.data(), m.size(), false);
    }
}

// Handles both roles: an ACK completes a channel we opened, an OPEN creates one the other side
// wants. Anything else gets its stream reset.
void on_dcep(Peer *p, int stream, const uint8_t *data, size_t size) {
    NrDcepOpen open;
    NrDcepKind kind = nr_dcep_parse(data, size, &open);
    if (kind == NrDcepKind::ack) {
        int i = channel_of_stream(p, stream);
        // The exchange lets only the first ACK raise the event. An ACK for a channel the other
        // side opened is ignored.
        if (i >= 0 && p->channels[i].ours && !p->channels[i].open.exchange(true))
            nr_event_push_live(kNrChannelOpen, p->handle, i, nullptr, nullptr, 0);
        return;
    }
    if (kind != NrDcepKind::open) {
        sctp_reset_stream(p, stream);
        return;
    }
    int verdict = nr_dcep_accept(open, static_cast<uint16_t>(stream), p->dtls_client);
    std::vector<uint8_t> ack = nr_dcep_ack_message();
    // This must come before the lookup below, as the verdict is an array index only when it is not
    // negative.
    if (verdict == kNrDcepReset) {
        sctp_reset_stream(p, stream);
        return;
    }
    // A stream number stays set after a channel closes, so each label can be opened once per
    // connection and a second "ctrl" ends here as well.
    if (verdict == kNrDcepClose || p->channels[verdict].stream >= 0) {
        // Another label, or a second channel of a label we have: opened,
        // then closed at once so the other side sees it go.
        sctp_send(p, stream, kNrPpidDcep, ack.data(), ack.size(), false);
        sctp_reset_stream(p, stream);
        return;
    }
    Channel &c = p->channels[verdict];
    c.stream = stream;
    c.ours = false;
    // The ACK is handed to SCTP before the flag goes up, so that data queued by nr_dc_send cannot
    // go out ahead of it.
    sctp_send(p, stream, kNrPpidDcep, ack.data(), ack.size(), false);
    if (!c.open.exchange(true))
        nr_event_push_live(kNrChannelOpen, p->handle, verdict, nullptr, nullptr, 0);
}

// Takes whole messages, already joined by sctp_receive.
void on_message(Peer *p, int stream, uint32_t ppid, std::vector<uint8_t> &&bytes) {
    if (ppid == kNrPpidDcep) {
        on_dcep(p, stream, bytes.data(), bytes.size());
        return;
    }
    // Data counts only on a channel that is open; before the ACK, after a reset or on an unknown
    // stream it is dropped without an answer.
    int i = channel_of_stream(p, stream);
    if (i < 0 || !p->channels[i].open.load())
        return;
    // Text on a channel is not ours to carry.
    if (ppid != kNrPpidBinary && ppid != kNrPpidBinaryEmpty)
        return;
    if (ppid == kNrPpidBinaryEmpty)
        bytes.clear();
    nr_event_push_live(kNrChannelData, p->handle, i, nullptr, bytes.data(), static_cast<int>(bytes.size()));
}

// Called when streams were reset in either direction; only the other side's reset closes a
// channel.
void on_stream_reset(Peer *p, const sctp_stream_reset_event *ev, size_t len) {
    if (!(ev->strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN))
        return;
    size_t n = (len - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
    for (size_t k = 0; k < n; k++) {
        int stream = ev->strreset_stream_list[k];
        int i = channel_of_stream(p, stream);
        // A message cut off by the reset will never be completed, so its pieces are let go.
        p->partial.erase(stream);
        if (i < 0)
            continue;
        Channel &c = p->channels[i];
        // Marked before our own reset, so a repeated notice for the stream finds no channel and
        // stops above.
        c.closed = true;
        // Gives one closed event at most, and none for a channel that never opened.
        bool was_open = c.open.exchange(false);
        // Answers with a reset of our direction, which completes the close on the other side.
        sctp_reset_stream(p, stream);
        if (was_open)
            nr_event_push_live(kNrChannelClosed, p->handle, i, nullptr, nullptr, 0);
    }
}

void on_notification(Peer *p, const uint8_t *data, size_t len) {
    auto *n = reinterpret_cast<const sctp_notification *>(data);
    if (len < sizeof(n->sn_header))
        return;
    switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
        // The flag keeps a repeated notice from opening the channels twice, and drain waits for
        // it. The answering side opens none itself but waits for the OPENs.
        if (n->sn_assoc_change.sac_state == SCTP_COMM_UP && !p->sctp_up) {
            p->sctp_up = true;
            if (p->offering)
                open_our_channels(p);
        } else if (n->sn_assoc_change.sac_state == SCTP_COMM_LOST ||
                   n->sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
            // There is no restart of an association: losing it, or never getting it up, ends the
            // connection.
            fail(p);
        }
        break;
    case SCTP_STREAM_RESET_EVENT:
        on_stream_reset(p, &n->sn_strreset_event, len);
        break;
    default:
        break;
    }
}

// usrsctp's receive callback, run on the loop from within usrsctp_conninput or the timers. The
// buffer is ours to free, and ulp is the Peer given to usrsctp_socket.
int sctp_receive(struct socket *, union sctp_sockstore, void *data, size_t len, struct sctp_rcvinfo info, int flags,
                 void *ulp) {
    auto *p = static_cast<Peer *>(ulp);
    if (!data)
        return 1;
    const auto *bytes = static_cast<const uint8_t *>(data);
    // Notifications come through the same callback as messages, told apart by this flag alone.
    if (flags & MSG_NOTIFICATION) {
        on_notification(p, bytes, len);
    } else {
        int stream = info.rcv_sid;
        uint32_t ppid = ntohl(info.rcv_ppid);
        std::vector<uint8_t> &part = p->partial[stream];
        // A message over 64 KiB is dropped here, piece by piece, never held.
        if (!p->oversize[stream] && part.size() + len <= kMessageMax)
            part.insert(part.end(), bytes, bytes + len);
        else {
            p->oversize[stream] = true;
            part.clear();
        }
        if (flags & MSG_EOR) {
            bool drop = p->oversize[stream];
            p->oversize.erase(stream);
            // Taken out of the map before delivery, so the stream starts clean for its next
            // message whatever the handler does.
            std::vector<uint8_t> whole = std::move(part);
            p->partial.erase(stream);
            if (!drop)
                on_message(p, stream, ppid, std::move(whole));
        }
    }
    std::free(data);
    return 1;
}

// usrsctp's way out: each SCTP packet becomes one DTLS record, which the BIO sends as one datagram
// through ICE. addr is the Peer that sctp_start registered as its address.
int sctp_output(void *addr, void *buffer, size_t length, uint8_t, uint8_t) {
    auto *p = static_cast<Peer *>(addr);
    // Nothing may leave before the peer's certificate has been checked or after teardown has
    // begun. SCTP treats the refusal as a lost packet.
    if (!p->ssl || !p->dtls_done || p->torn_down)
        return -1;
    int n = SSL_write(p->ssl, buffer, static_cast<int>(length));
    return n > 0 ? 0 : -1;
}

// Called once, from dtls_pump, after the certificate check. Options are set before the connect
// because most of them apply to associations yet to be made.
void sctp_start(Peer *p) {
    // The Peer's own pointer serves as its address in usrsctp. It must be registered before
    // packets for it are fed in.
    usrsctp_register_address(p);
    p->sctp = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, sctp_receive, nullptr, 0, p);
    if (!p->sctp) {
        nr_log("[net] a connection failed: its data channels could not be made (error %d)\n", errno);
        fail(p);
        return;
    }
    // The loop serves every connection, so no SCTP call may wait. This is why the connect below
    // reports EINPROGRESS and a full send fails at once.
    usrsctp_set_non_blocking(p->sctp, 1);
    // Linger on with a time of zero: closing drops the association at once instead of running a
    // shutdown exchange for a Peer that is about to go.
    linger lg{1, 0};
    usrsctp_setsockopt(p->sctp, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    int on = 1;
    // Sends small messages at once instead of holding them back to be bundled.
    usrsctp_setsockopt(p->sctp, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    usrsctp_setsockopt(p->sctp, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    sctp_assoc_value av{};
    av.assoc_id = SCTP_ALL_ASSOC;
    av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
    // Closing a channel is a stream reset, so without this option sctp_reset_stream would have no
    // effect.
    usrsctp_setsockopt(p->sctp, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
    // usrsctp reports only subscribed events; these are the two that on_notification handles.
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
        sctp_event ev{};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_type = type;
        ev.se_on = 1;
        usrsctp_setsockopt(p->sctp, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
    }
    // A game's link: retransmit within a second at most, and let a lossy
    // stretch go on for a while before the association gives up.
    sctp_rtoinfo rto{};
    rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
    rto.srto_initial = 1000;
    rto.srto_min = 200;
    rto.srto_max = 1000;
    usrsctp_setsockopt(p->sctp, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto);
    sctp_assocparams assoc{};
    assoc.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
    // With waits of at most a second, 30 retransmissions come to about half a minute before the
    // association is lost.
    assoc.sasoc_asocmaxrxt = 30;
    usrsctp_setsockopt(p->sctp, IPPROTO_SCTP, SCTP_ASSOCINFO, &assoc, sizeof assoc);
    sctp_paddrparams paddr{};
    paddr.spp_assoc_id = SCTP_FUTURE_ASSOC;
    // Path discovery is off and the packet size fixed at 1200 - 100 = 1100 bytes, so that an SCTP
    // packet still fits one datagram once it is encrypted.
    paddr.spp_flags = SPP_PMTUD_DISABLE;
    paddr.spp_pathmtu = kNrDtlsMtu - 100; // room for DTLS and UDP headers
    // Equal to the association's limit: with a single path, a lower count here would declare it
    // dead sooner.
    paddr.spp_pathmaxrxt = 30;
    usrsctp_setsockopt(p->sctp, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &paddr, sizeof paddr);
    sctp_initmsg init{};
    // Our own channels need ids up to 3 only, but the other side may choose higher ones for its
    // streams.
    init.sinit_num_ostreams = 1024;
    init.sinit_max_instreams = 1024;
    usrsctp_setsockopt(p->sctp, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    // 2 MiB, used for both directions.
    int sndbuf = 2 << 20;
    usrsctp_setsockopt(p->sctp, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    usrsctp_setsockopt(p->sctp, SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);

    // Bound to and connected through this connection's own transport.
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(kSctpPort);
    local.sconn_addr = p;
    if (usrsctp_bind(p->sctp, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        nr_log("[net] a connection failed: its data channels could not be bound (error %d)\n", errno);
        fail(p);
        return;
    }
    // Same transport pointer, other port: the address names this connection, not a host. Both
    // sides connect, and SCTP merges the two attempts into one association.
    sockaddr_conn remote = local;
    remote.sconn_port = htons(p->remote.sctp_port);
    // In progress is the usual outcome; the SCTP_ASSOC_CHANGE notice tells when the association is
    // up.
    if (usrsctp_connect(p->sctp, reinterpret_cast<sockaddr *>(&remote), sizeof remote) < 0 &&
        errno != EINPROGRESS) {
        nr_log("[net] a connection failed: its data channels could not start (error %d)\n", errno);
        fail(p);
    }
}

// --- DTLS ---

void dtls_pump(Peer *p) {
    if (!p->ssl || p->failed)
        return;
    if (!p->dtls_done) {
        int r = SSL_do_handshake(p->ssl);
        if (r != 1) {
            int e = SSL_get_error(p->ssl, r);
            // Wanting more input is the normal end of each round of the handshake. A lost flight
            // is sent again from tick.
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                nr_log("[net] a connection failed: its secure handshake did not complete\n");
                fail(p);
            }
            return;
        }
        // Has to be set before sctp_start, whose connect sends its first packet through
        // sctp_output, and that refuses while this is false.
        p->dtls_done = true;
        uint8_t fp[32];
        // Without this anyone on the path could sit in the middle.
        if (!nr_dtls_peer_fingerprint(p->ssl, fp) || std::memcmp(fp, p->remote.fingerprint, 32) != 0) {
            nr_log("[net] a connection failed: the other side's certificate does not match its description\n");
            fail(p);
            return;
        }
        p->connected_once = true;
        set_state(p, kNrPcConnected);
        sctp_start(p);
    }
    // No return after the handshake: datagrams queued behind its last flight may already hold SCTP
    // packets.
    uint8_t buf[kMessageMax + 4096];
    for (;;) {
        int n = SSL_read(p->ssl, buf, sizeof buf);
        if (n > 0) {
            // The SCTP callbacks run inside this call and may fail the connection, hence the check
            // after it.
            usrsctp_conninput(p, buf, static_cast<size_t>(n), 0);
            if (p->failed || p->torn_down)
                return;
            continue;
        }
        int e = SSL_get_error(p->ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return;
        // An orderly close by the other side ends here too, as there is no way to start a new
        // session on this connection.
        nr_log("[net] a connection failed: the other side ended its secure session\n");
        fail(p);
        return;
    }
}

// dtls_client must be settled before this call, as it fixes the side we take. The handshake itself
// starts later, in dtls_pump.
void dtls_make(Peer *p) {
    SSL_CTX *ctx = nr_dtls_context();
    if (!ctx) {
        nr_log("[net] a connection failed: no certificate could be made\n");
        fail(p);
        return;
    }
    p->ssl = SSL_new(ctx);
    // A bare pointer, since a shared one would make a ring: the Peer owns the SSL, the SSL the
    // BIO, and the BIO this function. Teardown frees the SSL while the Peer is still alive.
    Peer *raw = p;
    p->bio = nr_dtls_bio_new([raw](const uint8_t *data, size_t size) {
        if (raw->agent)
            nice_agent_send(raw->agent, raw->stream_id, 1, static_cast<guint>(size),
                            reinterpret_cast<const gchar *>(data));
    });
    if (!p->ssl || !p->bio) {
        fail(p);
        return;
    }
    // One BIO serves both ways, and the SSL now owns it, so p->bio is only a borrowed pointer.
    SSL_set_bio(p->ssl, p->bio, p->bio);
    DTLS_set_link_mtu(p->ssl, kNrDtlsMtu);
    if (p->dtls_client)
        SSL_set_connect_state(p->ssl);
    else
        SSL_set_accept_state(p->ssl);
}

// --- ICE ---

void on_receive(NiceAgent *, guint, guint, guint len, gchar *buf, gpointer data) {
    auto *p = static_cast<Peer *>(data);
    auto *bytes = reinterpret_cast<const uint8_t *>(buf);
    // DTLS records start with a content type of 20 to 63.
    if (len == 0 || bytes[0] < 20 || bytes[0] > 63 || !p->ssl)
        return;
    // Each datagram is read out right after it is queued, so the queue stays short.
    nr_dtls_bio_push(p->bio, bytes, len);
    dtls_pump(p);
}

// Reports each local candidate as soon as libnice finds it, rather than waiting for the whole set.
void on_candidate(NiceAgent *agent, NiceCandidate *cand, gpointer data) {
    auto *p = static_cast<Peer *>(data);
    // A relay-only connection must not show the other side its host or public addresses, so only
    // relayed candidates are passed on.
    if (p->relay_only && cand->type != NICE_CANDIDATE_TYPE_RELAYED)
        return;
    gchar *sdp = nice_agent_generate_local_candidate_sdp(agent, cand);
    if (!sdp)
        return;
    // libnice writes the line with its "a=" prefix, which the event text leaves out.
    const char *line = std::strncmp(sdp, "a=", 2) == 0 ? sdp + 2 : sdp;
    std::string text = std::string("0\n") + line;
    g_free(sdp);
    nr_event_push_live(kNrLocalCandidate, p->handle, 0, text.c_str(), nullptr, 0);
}

// Before the first connection ICE only starts the handshake or ends in failure. After it, ICE
// moves the state between connected and disconnected.
void on_component_state(NiceAgent *, guint, guint, guint state, gpointer data) {
    auto *p = static_cast<Peer *>(data);
    if (p->failed)
        return;
    switch (state) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
        // Coming back after a break needs no new handshake: the DTLS session and the association
        // carry on over the new path.
        if (p->connected_once)
            set_state(p, kNrPcConnected);
        else if (p->ssl && p->dtls_client)
            dtls_pump(p);
        break;
    case NICE_COMPONENT_STATE_FAILED:
        // Once connected, an ICE failure is shown as a disconnection. If the path stays gone,
        // SCTP's retransmission limit ends the connection.
        if (p->connected_once)
            set_state(p, kNrPcDisconnected);
        else
            fail(p);
        break;
    case NICE_COMPONENT_STATE_DISCONNECTED:
        if (p->connected_once)
            set_state(p, kNrPcDisconnected);
        break;
    default:
        break;
    }
}

void on_selected_pair(NiceAgent *, guint, guint, NiceCandidate *local, NiceCandidate *remote, gpointer data) {
    auto *p = static_cast<Peer *>(data);
    // One relayed end is enough to put the traffic through a relay.
    bool relay = local->type == NICE_CANDIDATE_TYPE_RELAYED || remote->type == NICE_CANDIDATE_TYPE_RELAYED;
    // nr_pc_path reads the text on other threads.
    std::lock_guard<std::mutex> hold(p->lock);
    p->path = relay ? "relay" : "direct";
}

// Takes lines from the description and from nr_pc_add_candidate alike. A bad line is skipped
// without failing the connection.
void add_remote_candidate(Peer *p, const std::string &line) {
    if (p->remote_candidates >= kNrCandidatesMax)
        return;
    NrCandidate c;
    if (!nr_candidate_parse(line, &c))
        return;
    std::string body = line;
    // The line may come with "a=candidate:", with "candidate:" or bare; all three end as
    // "a=candidate:" and the rest, the form libnice parses.
    if (body.compare(0, 2, "a=") == 0)
        body.erase(0, 2);
    if (body.compare(0, 10, "candidate:") != 0)
        body = "candidate:" + body;
    NiceCandidate *nc = nice_agent_parse_remote_candidate_sdp(p->agent, p->stream_id, ("a=" + body).c_str());
    if (!nc)
        return;
    // Counts only lines that libnice could parse, so bad ones do not use up the limit.
    p->remote_candidates++;
    GSList *list = g_slist_append(nullptr, nc);
    nice_agent_set_remote_candidates(p->agent, p->stream_id, 1, list);
    // libnice keeps copies, so the list and its candidate are ours to free.
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
}

// Gathering waits for two things that can finish in either order: the local description and the
// last name lookup. Both ends call this, and whichever comes last gets through; the gathering flag
// stops a second start.
void describe_and_gather(Peer *p) {
    if (!p->local_described || p->pending_lookups > 0 || p->gathering || p->failed)
        return;
    p->gathering = true;
    if (!nice_agent_gather_candidates(p->agent, p->stream_id)) {
        nr_log("[net] a connection failed: no network address to offer\n");
        fail(p);
    }
}

// The offering side calls this from setup, the answering side only after the offer has been
// accepted.
void emit_local_description(Peer *p) {
    gchar *ufrag = nullptr, *pwd = nullptr;
    NrSdpLocal local;
    if (!nice_agent_get_local_credentials(p->agent, p->stream_id, &ufrag, &pwd) ||
        !nr_dtls_local_fingerprint(local.fingerprint)) {
        // Either may still be null here, which g_free allows.
        g_free(ufrag);
        g_free(pwd);
        nr_log("[net] a connection failed: no description could be made\n");
        fail(p);
        return;
    }
    local.ufrag = ufrag;
    local.pwd = pwd;
    g_free(ufrag);
    g_free(pwd);
    local.offer = p->offering;
    // 32 random bits above the low 16 of the handle: handle 5 gives a random number times 65536,
    // plus 5. The result stays within 48 bits.
    local.session_id = static_cast<uint64_t>(g_random_int()) << 16 | static_cast<uint64_t>(p->handle & 0xFFFF);
    std::string text = std::string(p->offering ? "offer" : "answer") + "\n" + nr_sdp_write(local);
    // Pushed before gathering starts, so the description reaches the queue ahead of its
    // candidates.
    nr_event_push_live(kNrLocalSdp, p->handle, 0, text.c_str(), nullptr, 0);
    p->local_described = true;
    describe_and_gather(p);
}

void server_resolved(GObject *source, GAsyncResult *result, gpointer data);

// Holds a shared reference so that the Peer outlives a lookup still running when the connection is
// closed.
struct Lookup {
    std::shared_ptr<Peer> peer;
    IceServer server;
};

// The address must be numeric. TURN servers add up, but the STUN server is a single property of
// the agent, so with several the one applied last counts.
void apply_server(Peer *p, const IceServer &s, const std::string &address) {
    if (s.turn) {
        nice_agent_set_relay_info(p->agent, p->stream_id, 1, address.c_str(), s.port, s.username.c_str(),
                                  s.credential.c_str(), NICE_RELAY_TYPE_TURN_UDP);
    } else {
        g_object_set(p->agent, "stun-server", address.c_str(), "stun-server-port", static_cast<guint>(s.port),
                     nullptr);
    }
}

void server_resolved(GObject *source, GAsyncResult *result, gpointer data) {
    // Takes back the Lookup that setup gave to the resolver, so every way out frees it.
    std::unique_ptr<Lookup> lookup(static_cast<Lookup *>(data));
    Peer *p = lookup->peer.get();
    GList *addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, nullptr);
    // Teardown has already given the agent away, so there is nothing left to apply the address to.
    if (p->torn_down) {
        g_resolver_free_addresses(addresses);
        return;
    }
    for (GList *a = addresses; a; a = a->next) {
        GInetAddress *ia = G_INET_ADDRESS(a->data);
        // The first IPv4 address is used and the others are ignored.
        if (g_inet_address_get_family(ia) != G_SOCKET_FAMILY_IPV4)
            continue;
        gchar *text = g_inet_address_to_string(ia);
        apply_server(p, lookup->server, text);
        g_free(text);
        break;
    }
    // No address: the server is left out; the name is not logged, it may
    // carry what the room service handed out.
    g_resolver_free_addresses(addresses);
    // Counted down whether or not an address was found; otherwise one bad name would hold up
    // gathering for good.
    p->pending_lookups--;
    describe_and_gather(p);
}

void setup(const std::shared_ptr<Peer> &peer) {
    Peer *p = peer.get();
    if (p->torn_down)
        return; // closed before the loop came to it
    auto *ctx = static_cast<GMainContext *>(nr_loop_context());
    // Bound to the loop's context, so that all its signals and received packets arrive on the loop
    // thread.
    p->agent = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (!p->agent) {
        fail(p);
        return;
    }
    // UPnP would map ports on the player's router; TCP candidates are not
    // carried by our descriptions.
    g_object_set(p->agent, "controlling-mode", p->offering ? TRUE : FALSE, "upnp", FALSE, "ice-tcp", FALSE,
                 "force-relay", p->relay_only ? TRUE : FALSE, nullptr);
    // One component is enough, since all data shares a single transport. Stream ids start at 1,
    // and zero means failure.
    p->stream_id = nice_agent_add_stream(p->agent, 1);
    if (p->stream_id == 0) {
        fail(p);
        return;
    }
    nice_agent_set_stream_name(p->agent, p->stream_id, "application");
    // The handlers get the bare Peer pointer, which is valid because teardown disconnects them by
    // that same pointer.
    g_signal_connect(p->agent, "new-candidate-full", G_CALLBACK(on_candidate), p);
    g_signal_connect(p->agent, "component-state-changed", G_CALLBACK(on_component_state), p);
    g_signal_connect(p->agent, "new-selected-pair-full", G_CALLBACK(on_selected_pair), p);
    nice_agent_attach_recv(p->agent, p->stream_id, 1, ctx, on_receive, p);
    for (const IceServer &s : p->servers) {
        GInetAddress *numeric = g_inet_address_new_from_string(s.host.c_str());
        // Parsed only to tell a numeric address from a name; the original text is what gets
        // applied.
        if (numeric) {
            g_object_unref(numeric);
            apply_server(p, s, s.host);
            continue;
        }
        // libnice takes numeric addresses; names are looked up here on the
        // loop rather than where the connection is asked for.
        p->pending_lookups++;
        GResolver *resolver = g_resolver_get_default();
        g_resolver_lookup_by_name_async(resolver, s.host.c_str(), nullptr, server_resolved, new Lookup{peer, s});
        g_object_unref(resolver);
    }
    // From here on the ticks visit the Peer, and teardown takes it out again.
    loop_peers().push_back(peer);
    if (p->offering) {
        // A placeholder until the answer says which side is the client.
        p->dtls_client = false;
        emit_local_description(p);
    }
}

// Accepts one description per connection. A missing agent means that setup failed or that the
// connection is already closed.
void set_remote(const std::shared_ptr<Peer> &peer, const std::string &type, const std::string &sdp) {
    Peer *p = peer.get();
    if (!p->agent || p->failed || p->remote_set)
        return;
    NrSdpRemote remote;
    std::string why;
    // Each side takes only the opposite kind, so an offer meeting an offer fails here instead of
    // leaving two servers waiting for each other.
    if (type != (p->offering ? "answer" : "offer")) {
        why = p->offering ? "an answer was expected" : "an offer was expected";
    } else if (!nr_sdp_parse(sdp, &remote, &why)) {
        // why is already set.
    }
    if (!why.empty()) {
        nr_log("[net] the other side's connection description was refused: %s\n", why.c_str());
        fail(p);
        return;
    }
    p->remote = std::move(remote);
    p->remote_set = true;
    // An answer of "passive" leaves the client's part to us; the answering
    // side is always the client.
    p->dtls_client = p->offering ? p->remote.setup == "passive" : true;
    nice_agent_set_remote_credentials(p->agent, p->stream_id, p->remote.ufrag.c_str(), p->remote.pwd.c_str());
    // Made before any remote candidate is added, so that the SSL exists when ICE connects or the
    // first packet arrives.
    dtls_make(p);
    if (p->failed)
        return;
    set_state(p, kNrPcConnecting);
    for (const std::string &c : p->remote.candidates)
        add_remote_candidate(p, c);
    // Lines that came ahead of the description are added now that the credentials are set, after
    // those in the description itself.
    for (const std::string &c : p->early_candidates)
        add_remote_candidate(p, c);
    p->early_candidates.clear();
    if (!p->offering)
        emit_local_description(p);
}

// Drops the reference that setup got. The agent may outlive its Peer by the time the close takes,
// so this must not touch the Peer.
void agent_closed(GObject *agent, GAsyncResult *, gpointer) { g_object_unref(agent); }

// Runs on the loop with a reference held by the posted closure, so dropping the list's entry at
// the end cannot free the Peer midway. It also has to cope with a connection whose setup failed or
// never ran, hence the null checks.
void teardown(const std::shared_ptr<Peer> &peer) {
    Peer *p = peer.get();
    p->torn_down = true;
    if (p->sctp) {
        usrsctp_close(p->sctp);
        p->sctp = nullptr;
    }
    p->torn_down = true;
    usrsctp_deregister_address(p);
    // Freed before the agent goes, since the BIO's send function still reaches for it.
    if (p->ssl) {
        SSL_free(p->ssl); // frees the BIO with it
        p->ssl = nullptr;
        p->bio = nullptr;
    }
    if (p->agent) {
        // After these two calls libnice has no way back to the Peer, though the agent itself lives
        // on until its close completes.
        nice_agent_attach_recv(p->agent, p->stream_id, 1, nullptr, nullptr, nullptr);
        g_signal_handlers_disconnect_by_data(p->agent, p);
        nice_agent_remove_stream(p->agent, p->stream_id);
        // Closing first lets TURN allocations be released on the loop.
        nice_agent_close_async(p->agent, agent_closed, nullptr);
        p->agent = nullptr;
    }
    auto &v = loop_peers();
    for (size_t i = 0; i < v.size(); i++)
        if (v[i].get() == p) {
            v.erase(v.begin() + static_cast<long>(i));
            break;
        }
}

// Runs on the loop, called by nr_dc_send when the queue stops being empty and by every tick. The
// lock is not held while SCTP sends, so callers of nr_dc_send do not wait for it.
void drain(Peer *p) {
    if (!p->sctp || !p->sctp_up)
        return;
    for (;;) {
        Outgoing out;
        {
            std::lock_guard<std::mutex> hold(p->lock);
            if (p->queue.empty())
                return;
            out = std::move(p->queue.front());
        }
        Channel &c = p->channels[out.channel];
        // A message whose channel closed while it waited is dropped without being sent.
        if (c.open.load() && c.stream >= 0) {
            uint32_t ppid = out.bytes.empty() ? kNrPpidBinaryEmpty : kNrPpidBinary;
            if (!sctp_send(p, c.stream, ppid, out.bytes.data(), out.bytes.size(), out.channel == kNrChannelPlay) &&
                (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS))
                return; // SCTP is full: the next tick goes on
        }
        std::lock_guard<std::mutex> hold(p->lock);
        p->queued_bytes -= p->queue.front().bytes.size();
        p->queue.pop_front();
    }
}

gboolean tick(gpointer) {
    // usrsctp runs without threads of its own here, so its retransmissions and timeouts happen
    // only inside this call.
    usrsctp_handle_timers(kTickMs);
    // A copy: a timeout may fail and tear nothing down, but keep it simple.
    std::vector<std::shared_ptr<Peer>> peers = loop_peers();
    for (const std::shared_ptr<Peer> &peer : peers) {
        Peer *p = peer.get();
        if (p->ssl && !p->dtls_done && !p->failed) {
            // Does nothing until OpenSSL's handshake timer is due, then sends the last flight
            // again. A negative result means that it has given up.
            if (DTLSv1_handle_timeout(p->ssl) < 0) {
                nr_log("[net] a connection failed: its secure handshake timed out\n");
                fail(p);
            }
        }
        // Goes on with messages left over from a time when SCTP was full; nr_dc_send posts nothing
        // for those.
        drain(p);
    }
    return G_SOURCE_CONTINUE;
}

void sctp_debug(const char *, ...) {}

// Called on the loop only, so a plain static flag is enough.
void sctp_once() {
    static bool done = false;
    if (done)
        return;
    done = true;
    // Port zero leaves out usrsctp's own UDP transport; every packet goes through sctp_output
    // instead.
    usrsctp_init_nothreads(0, sctp_output, sctp_debug);
    // Congestion marks live in the IP header, which SCTP inside DTLS never sees.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // Partial reliability is what lets "play" give up lost messages, and reconfiguration carries
    // the stream resets that close channels.
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    GSource *source = g_timeout_source_new(kTickMs);
    g_source_set_callback(source, tick, nullptr, nullptr);
    g_source_attach(source, static_cast<GMainContext *>(nr_loop_context()));
    g_source_unref(source);
}

} // namespace

// May be called on any thread and returns before the agent exists. Later failures arrive as state
// events for the handle.
int nr_pc_new(const IceServerEntry *ice, int ice_count, bool relay_only, bool offering) {
    nr_glue_init();
    auto peer = std::make_shared<Peer>();
    peer->offering = offering;
    peer->relay_only = relay_only;
    for (int i = 0; ice && i < ice_count && i < kNrMaxIceServers; i++) {
        IceServer s;
        // The fields are fixed arrays that may be filled to the last byte, so their lengths are
        // bounded rather than trusted to end in a zero.
        std::string url(ice[i].url, strnlen(ice[i].url, sizeof ice[i].url));
        // An entry that cannot be parsed is skipped; the connection goes on with the others, or
        // with none.
        if (!nr_ice_url_parse(url, &s.turn, &s.host, &s.port))
            continue;
        s.username.assign(ice[i].username, strnlen(ice[i].username, sizeof ice[i].username));
        s.credential.assign(ice[i].credential, strnlen(ice[i].credential, sizeof ice[i].credential));
        if (s.turn) {
            // Registered before the entry is put to use, so that a library warning naming them is
            // already covered.
            nr_log_hide(s.username.c_str());
            nr_log_hide(s.credential.c_str());
            nr_log_hide(url.c_str());
        }
        peer->servers.push_back(std::move(s));
    }
    int handle = nr_handle_new();
    peer->handle = handle;
    {
        PcTable &t = pcs();
        std::lock_guard<std::mutex> hold(t.lock);
        // Entered before the work is posted, so the handle can be used at once. Posted work runs
        // in order, so a description set right away comes after setup.
        t.peers[handle] = peer;
    }
    nr_loop_post([peer] {
        sctp_once();
        setup(peer);
    });
    return handle;
}

void nr_pc_close(int handle) {
    std::shared_ptr<Peer> peer;
    {
        PcTable &t = pcs();
        std::lock_guard<std::mutex> hold(t.lock);
        auto it = t.peers.find(handle);
        if (it == t.peers.end())
            return;
        peer = it->second;
        // Removed under the lock, so that of two closes only one goes on to the teardown.
        t.peers.erase(it);
    }
    // From here on nr_event_push_live drops every event for this handle, even while the loop is
    // still at work on the Peer.
    nr_handle_forget(handle);
    for (Channel &c : peer->channels)
        c.open.store(false);
    nr_loop_post([peer] { teardown(peer); });
}

void nr_pc_set_remote(int handle, const char *type, const char *sdp) {
    std::shared_ptr<Peer> peer = find(handle);
    if (!peer || !type || !sdp)
        return;
    // Measured before the copy, so that a huge text is refused unread.
    size_t n = strnlen(sdp, kNrSdpMax + 1);
    std::string t(type), s(sdp, n);
    nr_loop_post([peer, t, s] { set_remote(peer, t, s); });
}

void nr_pc_add_candidate(int handle, const char *, const char *candidate) {
    std::shared_ptr<Peer> peer = find(handle);
    if (!peer || !candidate)
        return;
    std::string line(candidate, strnlen(candidate, 1025));
    nr_loop_post([peer, line] {
        Peer *p = peer.get();
        if (!p->agent || p->torn_down)
            return;
        // Candidates can overtake the description. They are held, up to the limit, until
        // set_remote can add them, because libnice needs the remote credentials first.
        if (!p->remote_set) {
            if (p->early_candidates.size() < static_cast<size_t>(kNrCandidatesMax))
                p->early_candidates.push_back(line);
            return;
        }
        add_remote_candidate(p, line);
    });
}

// True means queued, not delivered. Callable on any thread and never waits for the network.
bool nr_dc_send(int handle, int channel, const uint8_t *data, size_t length) {
    if (channel != kNrChannelCtrl && channel != kNrChannelPlay)
        return false;
    std::shared_ptr<Peer> peer = find(handle);
    // A null pointer is allowed only with a length of zero, which sends an empty message.
    if (!peer || !peer->channels[channel].open.load() || length > kMessageMax || (length > 0 && !data))
        return false;
    bool was_empty;
    {
        std::lock_guard<std::mutex> hold(peer->lock);
        if (peer->queue.size() >= kSendQueueMessages || peer->queued_bytes + length > kSendQueueBytes)
            return false;
        was_empty = peer->queue.empty();
        // Copied, so the caller may reuse its buffer as soon as this returns.
        peer->queue.push_back({channel, std::vector<uint8_t>(data, data + length)});
        peer->queued_bytes += length;
    }
    // Only the first message into an empty queue wakes the loop. Behind others, a drain is already
    // on its way or the next tick takes over.
    if (was_empty)
        nr_loop_post([peer] { drain(peer.get()); });
    return true;
}

void nr_pc_path(int handle, char *out, size_t size) {
    if (!out || size == 0)
        return;
    // Set first, so an unknown handle gives an empty text, as does a connection for which ICE has
    // not yet chosen a pair.
    out[0] = 0;
    std::shared_ptr<Peer> peer = find(handle);
    if (!peer)
        return;
    std::lock_guard<std::mutex> hold(peer->lock);
    std::snprintf(out, size, "%s", peer->path.c_str());
}
