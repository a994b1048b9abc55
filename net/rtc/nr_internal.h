// What the glue's own files share: the pieces of the one-time set-up.
#pragma once

// The two wake sockets (left at -1 when they cannot be made).
void nr_queue_make_sockets();
// Routes our warnings and those of the GLib domains we use into the bridge.
void nr_log_install();
