// The one data-channel section of our connection descriptions: writing ours,
// reading the other side's, and its candidate lines. Pure text work, used by
// the peer connections on the loop thread and by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Descriptions past this are refused before anything is read from them.
inline constexpr size_t kNrSdpMax = 64 * 1024;
// Remote candidates past this many for one connection are ignored.
inline constexpr int kNrCandidatesMax = 32;

struct NrSdpLocal {
    std::string ufrag;
    std::string pwd;
    uint8_t fingerprint[32] = {}; // SHA-256 of our certificate
    bool offer = true;            // a=setup:actpass when offering, active when answering
    uint64_t session_id = 1;
};

struct NrSdpRemote {
    std::string ufrag;
    std::string pwd;
    uint8_t fingerprint[32] = {};
    std::string setup; // "actpass", "active", "passive" or empty
    std::string mid;   // "0" when the section has none
    uint16_t sctp_port = 5000;
    uint32_t max_message_size = 65536;
    std::vector<std::string> candidates; // the lines inside, "candidate:..."
    bool end_of_candidates = false;
};

std::string nr_sdp_write(const NrSdpLocal &local);
// False with a short reason (no address or secret in it) when the text is
// over 64 KiB or lacks a data-channel section, a sha-256 fingerprint, an
// ice-ufrag or an ice-pwd. CRLF or LF; other m-sections are passed over.
bool nr_sdp_parse(std::string_view text, NrSdpRemote *out, std::string *reason);
// "AA:BB:..." of 32 bytes.
std::string nr_fingerprint_text(const uint8_t digest[32]);

struct NrCandidate {
    std::string foundation;
    uint32_t component = 1;
    uint32_t priority = 0;
    std::string address; // numeric IPv4 or IPv6
    uint16_t port = 0;
    int type = 0; // 0 host, 1 srflx, 2 prflx, 3 relay
};

// One candidate line, with or without "a=" and "candidate:"; false for a
// malformed line, a transport other than UDP, a component other than 1 or an
// address that is not numeric.
bool nr_candidate_parse(std::string_view line, NrCandidate *out);

// A "stun:" or "turn:" url of the room service's ICE list: false when it is
// to be skipped (another scheme, a transport other than UDP, an empty host, a
// port whose low 16 bits are 0). Without a port, 3478; a bracketed IPv6 host
// comes without its brackets.
bool nr_ice_url_parse(std::string_view url, bool *turn, std::string *host, uint16_t *port);
