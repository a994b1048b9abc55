// What the nwm::UDS command files share: the result codes, the reply helpers
// and the service's waits.
#pragma once

#include <cstdint>

// The result codes the service answers with.
constexpr uint32_t kUdsWrongStatus = 0xC8E107F9;
constexpr uint32_t kUdsNoSuchNode = 0xC8A107FA;
constexpr uint32_t kUdsTooLarge = 0xE0A107FC;
constexpr uint32_t kUdsNotJoined = 0xC92107FE;
constexpr uint32_t kUdsNoFreeBind = 0xC86107F8;

// The first receive static buffer's address in the command buffer.
constexpr int kUdsReceiveBufferWord = 65;

// id << 16 | normal words << 6 | translate words.
inline uint32_t uds_header(uint32_t id, uint32_t normal, uint32_t translate) {
    return id << 16 | normal << 6 | translate;
}

// A failure: the header with one word and the code.
inline void uds_fail(uint32_t *cmd, uint32_t id, uint32_t code) {
    cmd[0] = uds_header(id, 1, 0);
    cmd[1] = code;
}

// Leaves the run token, waits, and takes it back; no mutex may be held.
void uds_service_wait(double seconds);

// The scan commands.
void uds_recv_beacon_data(uint32_t *cmd);
void uds_decrypt_beacon_data(uint32_t *cmd);
