// What the glue's tests may change.
#pragma once

// The WebSocket's ping interval in seconds for sockets opened from now on
// (20 normally); tests shorten it instead of waiting.
void nr_ws_set_ping_seconds_for_testing(int seconds);
// Forgets the log bridge's counts, lines and hidden texts.
void nr_log_reset_for_testing();
