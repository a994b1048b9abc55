// What local wireless calls of the online room client. Online members look
// like more peers: member slot i is 127.255.0.(i + 1), port 0.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// 1 when `to` is a member address (the room client took the message), 0 when
// the caller sends it over UDP. at_once for data, ping and pong.
int room_send(const sockaddr_in &to, const uint8_t *message, size_t length, int at_once);
// Up to `count` online rooms to show as beacons: a member address and a
// 904-byte record (NetworkInfo then node table) each; returns how many.
int room_join(sockaddr_in *addresses, uint8_t (*records)[904], int count);
// The once-a-second upkeep; host is null when there is no host address.
void room_keepalive(int hosting, const uint8_t *record, size_t record_length, int players, int max_players,
                    const sockaddr_in *host);
// Handles every queued event of the online glue (network thread).
void room_online_step();
// The glue's wake socket for the network thread's poll set, or -1.
int room_wake_fd();
// "relay", "direct" or "" for a member's peer connection.
void room_member_path(const sockaddr_in &member, char *out, size_t size);
// 1 for 127.255.0.1..24 port 0; takes no lock.
int room_is_member_address(const sockaddr_in &address);
