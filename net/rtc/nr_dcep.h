// The data-channel establishment messages (OPEN and ACK on SCTP payload 50)
// and what the connection makes of an OPEN from the other side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t kNrPpidDcep = 50;
inline constexpr uint32_t kNrPpidString = 51;
inline constexpr uint32_t kNrPpidBinary = 53;
inline constexpr uint32_t kNrPpidStringEmpty = 56;
inline constexpr uint32_t kNrPpidBinaryEmpty = 57;

inline constexpr uint8_t kNrDcepAck = 0x02;
inline constexpr uint8_t kNrDcepOpen = 0x03;
// "ctrl": reliable and ordered; "play": unordered, no retransmission.
inline constexpr uint8_t kNrChannelReliable = 0x00;
inline constexpr uint8_t kNrChannelUnorderedRexmit = 0x81;
inline constexpr size_t kNrLabelMax = 64;

struct NrDcepOpen {
    uint8_t channel_type = 0;
    uint16_t priority = 0;
    uint32_t reliability = 0;
    std::string label;
    std::string protocol;
};

enum class NrDcepKind { bad, open, ack };

// An OPEN fills *open (when given); lengths inside must fit the message.
NrDcepKind nr_dcep_parse(const uint8_t *data, size_t size, NrDcepOpen *open);
std::vector<uint8_t> nr_dcep_open_message(uint8_t channel_type, uint32_t reliability,
                                          const std::string &label);
std::vector<uint8_t> nr_dcep_ack_message();

// What to do with an OPEN from the other side on a stream: the channel index
// (0 "ctrl", 1 "play"), kNrDcepReset for a type we do not know, a label over
// 64 bytes or a stream of our own parity, kNrDcepClose for another label.
inline constexpr int kNrDcepReset = -1;
inline constexpr int kNrDcepClose = -2;
int nr_dcep_accept(const NrDcepOpen &open, uint16_t stream, bool we_are_dtls_client);
