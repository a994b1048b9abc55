// Tests only: the Circle Pad Pro's record and its once-per-process lines.
#pragma once

#include <cstdint>

struct IrSnapshot {
    uint32_t address, max, data_size, start, end, count, connected, period;
    double next_report;
    uint32_t receive_event, send_event, status_event;
};
IrSnapshot ir_test_snapshot();

// Unlinked, no events, the once-only lines and the unhandled list again.
void ir_test_reset();

// The IR packet of a payload (header, payload, CRC) into out; its size.
uint32_t ir_packet_build(uint8_t network_id, const uint8_t *payload, uint32_t length, uint8_t *out);
// The 6-byte report of a stick position and the triggers.
void ir_report_payload(float x, float y, int32_t zl, int32_t zr, uint8_t out[6]);
uint8_t ir_crc8(const uint8_t *data, uint32_t length);
