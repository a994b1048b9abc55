// The online glue: small integer handles for the room service's WebSocket and
// the members' peer connections, every callback turned into one queued event.
// Called by the room client (under its room mutex) and the network thread.
//
// One thread, "nr-loop", runs a GLib main loop that owns every socket, agent,
// DTLS session and SCTP association; the nr_* calls post work to it and
// return at once. Lock order: the room mutex, then the handle table, then the
// event queue; the log bridge's mutex is taken alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// One queued event. text and data are copies owned by the event: after
// nr_event_pop they belong to the caller, who frees them with std::free.
struct NrEvent {
    int32_t kind;
    int32_t handle;
    int32_t value;
    char *text;
    uint8_t *data;
    int32_t length;
};

enum NrEventKind : int32_t {
    kNrWsOpen = 1,        // value 0
    kNrWsMessage = 2,     // text: the message
    kNrWsEnded = 3,       // value 1 failed (text: the masked reason), 0 closed
    kNrLocalSdp = 4,      // text: "offer" or "answer", a line feed, the SDP
    kNrLocalCandidate = 5, // text: the media id, a line feed, the candidate line
    kNrPcState = 6,       // value: NrPcState
    kNrChannelOpen = 7,   // value: channel index
    kNrChannelClosed = 8, // value: channel index
    kNrChannelData = 9,   // value: channel index; data and length: the bytes
};

enum NrPcState : int32_t {
    kNrPcNew = 0,
    kNrPcConnecting = 1,
    kNrPcConnected = 2,
    kNrPcDisconnected = 3,
    kNrPcFailed = 4,
    kNrPcClosed = 5,
};

// Channel indexes: 0 "ctrl" (reliable, ordered), 1 "play" (unordered, no
// retransmission).
inline constexpr int kNrChannelCtrl = 0;
inline constexpr int kNrChannelPlay = 1;

// What the room service hands out for STUN and TURN; only "stun:" and
// "turn:" urls are kept.
struct IceServerEntry {
    char url[160];
    char username[256];
    char credential[256];
};
inline constexpr int kNrMaxIceServers = 8;

// Bounds of the event queue: further events are dropped, data events also
// once this many bytes of text and data are queued.
inline constexpr size_t kNrQueueMaxEvents = 20000;
inline constexpr size_t kNrQueueMaxBytes = 16u << 20;

// --- Queue and wake socket ---

// Once per process, by whichever glue call comes first: the wake sockets and
// the log bridge. The "nr-loop" thread starts with the first work posted.
void nr_glue_init();
// The read end of the wake socket for the network thread's poll set, or -1
// when the sockets could not be made (events are then taken on regular passes).
int nr_wake_socket();
// Reads and drops everything waiting on the wake socket.
void nr_wake_drain();
// Copies text (when not null) and data (when not null and length > 0) and
// queues the event; a push into an empty queue writes one wake byte. Returns
// false when the event was dropped (queue full).
bool nr_event_push(int kind, int handle, int value, const char *text, const uint8_t *data, int length);
// The oldest event, its text and data now the caller's; false when empty.
bool nr_event_pop(NrEvent *out);
// 1: the glue is part of this build.
int nr_available();

// --- Loop and handles ---

// Runs work on the "nr-loop" thread (inline when called there); starts the
// glue first. Never blocks on the loop.
void nr_loop_post(std::function<void()> work);
// The loop thread's GLib main context (a GMainContext *), for sources that
// must run there.
void *nr_loop_context();
// True on the loop thread.
bool nr_on_loop();
// The next handle from the one counter shared by WebSockets and peer
// connections (never reused, never 0), registered live.
int nr_handle_new();
// True while the handle has not been forgotten.
bool nr_handle_live(int handle);
// Forgets the handle: no event of it is queued from now on. False when it was
// not live (unknown or already closed).
bool nr_handle_forget(int handle);
// nr_event_push for an event of a handle: queued only while the handle is
// live, checked and queued under the table lock so a close that returns has
// seen the last event of its handle.
bool nr_event_push_live(int kind, int handle, int value, const char *text, const uint8_t *data, int length);

// --- WebSocket ---

// A wss:// URL of at most 511 characters; the chain and host name are
// verified against nr_ca_bundle. 0 on failure.
int nr_ws_open(const char *url);
// True when the socket exists and is open and the text was handed on.
bool nr_ws_send(int handle, const char *text);
// Forgets the handle and closes the socket; an unknown handle does nothing.
void nr_ws_close(int handle);

// --- Peer connections and data channels ---

// 0 on failure. The offering side makes "ctrl" and "play" and starts the offer.
int nr_pc_new(const IceServerEntry *ice, int ice_count, bool relay_only, bool offering);
void nr_pc_close(int handle);
// type "offer" or "answer".
void nr_pc_set_remote(int handle, const char *type, const char *sdp);
void nr_pc_add_candidate(int handle, const char *mid, const char *candidate);
// False when the handle, the channel or its openness is missing or the
// connection's send queue is full.
bool nr_dc_send(int handle, int channel, const uint8_t *data, size_t length);
// "relay", "direct", or "" without a selected pair or for an unknown handle.
void nr_pc_path(int handle, char *out, size_t size);

// --- Certificates and log ---

// The first readable file of the system's CA bundle paths, found once; ""
// when there is none.
const char *nr_ca_bundle();
// Levels of nr_log_callback.
enum NrLogLevel : int { kNrLogFatal = 1, kNrLogError = 2, kNrLogWarning = 3 };
// The bridge for warnings of the glue and its libraries: cut, masked, each
// text at most twice, at most 200 lines.
void nr_log_callback(int level, const char *message);
// Keeps a TURN username, credential or url out of every later log line and
// error text (each occurrence becomes "<hidden>"). Empty texts are ignored.
void nr_log_hide(const char *secret);
// Masks IPv4 and IPv6 addresses in text, in place.
void nr_mask_addresses(char *text);
// "uds: " and the formatted text (at most 512 bytes) as one line on stderr.
void nr_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
