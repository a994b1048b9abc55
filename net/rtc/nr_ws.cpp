// The room service's WebSocket over libsoup: wss:// only, the chain and host
// name checked against the system's roots, 10 s to connect, 1 MiB a message,
// a ping every 20 s. Every libsoup object lives on the "nr-loop" thread.
#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "net/rtc/nr.h"
#include "net/rtc/nr_testing.h"

namespace {

constexpr size_t kMaxUrl = 511;
constexpr guint kConnectMs = 10000;
constexpr guint64 kMaxIncoming = 1u << 20;
std::atomic<int> g_ping_seconds{20};

// Caller side: which handles are sockets (peer connections share the
// counter) and which are open, for nr_ws_send's answer.
struct WsTable {
    std::mutex lock;
    std::unordered_set<int> sockets;
    std::unordered_set<int> open;
};

WsTable &table() {
    static WsTable *t = new WsTable; // never destroyed: loop callbacks at exit
    return *t;
}

void set_open(int handle, bool open) {
    WsTable &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    if (open)
        t.open.insert(handle);
    else
        t.open.erase(handle);
}

// Loop side: one record per socket, touched only on the loop thread.
struct WsConn {
    int handle = 0;
    GCancellable *cancel = nullptr;
    GSource *timer = nullptr;
    SoupWebsocketConnection *conn = nullptr;
    bool timed_out = false;
    bool ended = false;
    std::string error; // the first error the connection reported
};

std::unordered_map<int, WsConn *> g_conns; // loop thread only
SoupSession *g_session = nullptr;          // loop thread only, made once

std::once_flag g_bundle_once;
std::string g_bundle;
std::atomic<bool> g_no_roots_logged{false};

WsConn *find(int handle) {
    auto it = g_conns.find(handle);
    return it == g_conns.end() ? nullptr : it->second;
}

void stop_timer(WsConn *c) {
    if (c->timer) {
        g_source_destroy(c->timer);
        g_source_unref(c->timer);
        c->timer = nullptr;
    }
}

void push_failure(int handle, const std::string &why) {
    std::string text = why;
    nr_mask_addresses(text.data());
    text.resize(std::strlen(text.c_str()));
    nr_event_push_live(kNrWsEnded, handle, 1, text.c_str(), nullptr, 0);
}

// The record goes once its socket has ended, whichever way.
void end_conn(WsConn *c) {
    set_open(c->handle, false);
    stop_timer(c);
    g_conns.erase(c->handle);
    if (c->conn) {
        g_signal_handlers_disconnect_by_data(c->conn, c);
        g_object_unref(c->conn);
    }
    if (c->cancel)
        g_object_unref(c->cancel);
    delete c;
}

void on_message(SoupWebsocketConnection *, gint type, GBytes *message, gpointer data) {
    auto *c = static_cast<WsConn *>(data);
    if (type != SOUP_WEBSOCKET_DATA_TEXT)
        return; // the service speaks text; binary frames carry nothing for us
    gsize size = 0;
    const char *bytes = static_cast<const char *>(g_bytes_get_data(message, &size));
    std::string text(bytes ? bytes : "", size);
    nr_event_push_live(kNrWsMessage, c->handle, 0, text.c_str(), nullptr, 0);
}

void on_error(SoupWebsocketConnection *, GError *error, gpointer data) {
    auto *c = static_cast<WsConn *>(data);
    if (c->error.empty())
        c->error = error && error->message ? error->message : "the connection failed";
}

void on_closed(SoupWebsocketConnection *conn, gpointer data) {
    auto *c = static_cast<WsConn *>(data);
    gushort code = soup_websocket_connection_get_close_code(conn);
    set_open(c->handle, false); // before the event: a send after it is refused
    if (!c->error.empty())
        push_failure(c->handle, c->error);
    else if (code == 0 || code == SOUP_WEBSOCKET_CLOSE_ABNORMAL)
        // No close frame came: the connection was cut, not closed.
        push_failure(c->handle, "the connection was lost");
    else
        nr_event_push_live(kNrWsEnded, c->handle, 0, nullptr, nullptr, 0);
    end_conn(c);
}

gboolean on_connect_timeout(gpointer data) {
    auto *c = static_cast<WsConn *>(data);
    c->timed_out = true;
    g_cancellable_cancel(c->cancel);
    g_source_unref(c->timer);
    c->timer = nullptr;
    return G_SOURCE_REMOVE;
}

void on_connected(GObject *source, GAsyncResult *result, gpointer data) {
    int handle = GPOINTER_TO_INT(data);
    GError *error = nullptr;
    SoupWebsocketConnection *conn =
        soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    WsConn *c = find(handle);
    if (!c) { // closed while connecting
        if (conn)
            g_object_unref(conn);
        g_clear_error(&error);
        return;
    }
    stop_timer(c);
    if (!conn) {
        std::string why = c->timed_out ? "the room service did not answer within 10 s"
                                       : (error && error->message ? error->message : "the connection failed");
        g_clear_error(&error);
        push_failure(handle, why);
        end_conn(c);
        return;
    }
    c->conn = conn;
    soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxIncoming);
    soup_websocket_connection_set_keepalive_interval(conn, static_cast<guint>(g_ping_seconds.load()));
    g_signal_connect(conn, "message", G_CALLBACK(on_message), c);
    g_signal_connect(conn, "error", G_CALLBACK(on_error), c);
    g_signal_connect(conn, "closed", G_CALLBACK(on_closed), c);
    set_open(handle, true);
    nr_event_push_live(kNrWsOpen, handle, 0, nullptr, nullptr, 0);
}

void start_connect(int handle, const std::string &url, const std::string &bundle) {
    if (!nr_handle_live(handle))
        return;
    if (!g_session) {
        g_session = soup_session_new();
        GError *error = nullptr;
        GTlsDatabase *roots = g_tls_file_database_new(bundle.c_str(), &error);
        if (roots) {
            soup_session_set_tls_database(g_session, roots);
            g_object_unref(roots);
        } else {
            // Keep the session and its default checks; the connection then
            // fails on the chain rather than trusting anything.
            nr_log("[net] can't read the trusted root certificates: %s\n", error ? error->message : "error");
            g_clear_error(&error);
        }
    }
    auto *c = new WsConn;
    c->handle = handle;
    c->cancel = g_cancellable_new();
    g_conns[handle] = c;
    SoupMessage *message = soup_message_new("GET", url.c_str());
    if (!message) {
        push_failure(handle, "the address can't be read");
        end_conn(c);
        return;
    }
    c->timer = g_timeout_source_new(kConnectMs);
    g_source_set_callback(c->timer, on_connect_timeout, c, nullptr);
    g_source_attach(c->timer, static_cast<GMainContext *>(nr_loop_context()));
    soup_session_websocket_connect_async(g_session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, c->cancel,
                                         on_connected, GINT_TO_POINTER(handle));
    g_object_unref(message);
}

// A close on the loop: our callbacks go first, then the closing handshake;
// the connection object lives until libsoup has finished it.
void close_on_loop(int handle) {
    WsConn *c = find(handle);
    if (!c)
        return;
    if (c->cancel)
        g_cancellable_cancel(c->cancel); // a connect still running ends quietly
    SoupWebsocketConnection *conn = c->conn;
    if (conn) {
        g_signal_handlers_disconnect_by_data(conn, c);
        g_object_ref(conn);
    }
    end_conn(c);
    if (!conn)
        return;
    if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
        g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection *done, gpointer) {
                             g_object_unref(done);
                         }),
                         nullptr);
        soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    } else {
        g_object_unref(conn);
    }
}

} // namespace

void nr_ws_set_ping_seconds_for_testing(int seconds) { g_ping_seconds.store(seconds > 0 ? seconds : 20); }

const char *nr_ca_bundle() {
    std::call_once(g_bundle_once, [] {
        static const char *const kPaths[] = {
            "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
        for (const char *path : kPaths) {
            if (FILE *f = std::fopen(path, "rb")) {
                std::fclose(f);
                g_bundle = path;
                return;
            }
        }
    });
    return g_bundle.c_str();
}

int nr_ws_open(const char *url) {
    nr_glue_init();
    const char *bundle = nr_ca_bundle();
    if (!*bundle) {
        if (!g_no_roots_logged.exchange(true))
            nr_log("[net] no trusted root certificates found on this system: the room service can't be reached\n");
        return 0;
    }
    // Only TLS: the socket carries the room token and the connection set-up.
    if (!url || std::strncmp(url, "wss://", 6) != 0) {
        nr_log("[net] can't open the room service's socket: %s\n", "the address does not begin with wss://");
        return 0;
    }
    if (std::strlen(url) > kMaxUrl) {
        nr_log("[net] can't open the room service's socket: %s\n", "the address is over 511 characters");
        return 0;
    }
    GUri *parsed = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
    if (!parsed || !g_uri_get_host(parsed) || !*g_uri_get_host(parsed)) {
        if (parsed)
            g_uri_unref(parsed);
        nr_log("[net] can't open the room service's socket: %s\n", "the address can't be read");
        return 0;
    }
    g_uri_unref(parsed);
    int handle = nr_handle_new();
    {
        WsTable &t = table();
        std::lock_guard<std::mutex> hold(t.lock);
        t.sockets.insert(handle);
    }
    std::string copy = url, roots = bundle;
    nr_loop_post([handle, copy, roots] { start_connect(handle, copy, roots); });
    return handle;
}

bool nr_ws_send(int handle, const char *text) {
    // A text frame must be UTF-8; libsoup would drop anything else silently.
    if (!text || !g_utf8_validate(text, -1, nullptr))
        return false;
    {
        WsTable &t = table();
        std::lock_guard<std::mutex> hold(t.lock);
        if (!t.open.count(handle))
            return false;
    }
    std::string copy = text;
    nr_loop_post([handle, copy] {
        WsConn *c = find(handle);
        if (c && c->conn && soup_websocket_connection_get_state(c->conn) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_send_text(c->conn, copy.c_str());
    });
    return true;
}

void nr_ws_close(int handle) {
    {
        WsTable &t = table();
        std::lock_guard<std::mutex> hold(t.lock);
        if (!t.sockets.erase(handle))
            return; // unknown, closed, or a peer connection's
        t.open.erase(handle);
    }
    nr_handle_forget(handle);
    nr_loop_post([handle] { close_on_loop(handle); });
}
