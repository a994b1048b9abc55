// The beacon frames the game's scan gets for each network heard, and the
// node list the game asks back from two of their vendor tags. Used by the
// nwm::UDS service's scan commands and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/uds_internal.h"

constexpr size_t kUdsNodeTableBytes = kUdsNodes * kNodeInfoBytes;

// Node data in the two tags: 18 zero bytes, then 30 bytes for each of at most
// 16 nodes.
constexpr size_t kUdsNodeDataMax = 18 + 30 * 16;
// The first node tag carries at most this much; the rest goes into a second.
constexpr size_t kUdsNodeTagSplit = 250;
// Fixed fields, the largest application data and both node tags.
constexpr size_t kUdsBeaconFrameMax = 0x55 + kNetAppMax + 6 + kUdsNodeDataMax + 6;
constexpr size_t kUdsBeaconEntryHeader = 28;

// How many node-table entries a network advertises: its most nodes when that
// is 1..16, else 16.
int uds_beacon_node_count(uint8_t most_nodes);

// Builds the frame body for a network (its NetworkInfo and node table) into
// `out`, which holds kUdsBeaconFrameMax bytes; returns the frame's length.
size_t uds_beacon_frame(const uint8_t *network_info, const uint8_t *node_table, uint8_t *out);

// One scan-reply entry: the 28-byte header then the frame, into `out`
// (kUdsBeaconEntryHeader + kUdsBeaconFrameMax bytes); returns its size.
size_t uds_beacon_entry(const uint8_t *network_info, const uint8_t *node_table, uint8_t *out);

// Turns the bodies of the type 0x18 and 0x19 tags (each from its OUI; null or
// a size of 4 or less for a missing tag) back into 16 NodeInfo records, the
// first `k` (1..16) filled as far as the tags hold whole entries.
void uds_beacon_nodes(const uint8_t *first, size_t first_size, const uint8_t *second,
                      size_t second_size, int k, uint8_t out[kUdsNodeTableBytes]);
