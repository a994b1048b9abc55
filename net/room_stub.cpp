// Stand-in until the online room client lands: no member addresses, no rooms.
#include "net/room.h"

int room_send(const sockaddr_in &, const uint8_t *, size_t, int) { return 0; }
int room_join(sockaddr_in *, uint8_t (*)[904], int) { return 0; }
void room_keepalive(int, const uint8_t *, size_t, int, int, const sockaddr_in *) {}
void room_online_step() {}
int room_wake_fd() { return -1; }
void room_member_path(const sockaddr_in &, char *out, size_t size) {
    if (size > 0)
        out[0] = 0;
}
int room_is_member_address(const sockaddr_in &) { return 0; }
