// Our descriptions carry one data-channel section; the other side's are read
// for just what ICE, DTLS and SCTP need of them.
#include "net/rtc/nr_sdp.h"

#include <arpa/inet.h>

#include <cstdio>

#include "main/text_number.h"

namespace {

bool starts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// ICE credentials are ice-chars only; anything else is treated as absent.
bool ice_chars(std::string_view s) {
    // An empty value fails here, so a bare "a=ice-ufrag:" counts as absent and cannot overwrite a
    // credential read earlier.
    if (s.empty() || s.size() > 256)
        return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
        if (!ok)
            return false;
    }
    return true;
}

// Takes plain decimal digits only: no sign, no spaces, no empty text. On failure *out is left
// unwritten, so callers must test the result before they use the value.
bool read_u32(std::string_view s, uint32_t *out) {
    if (s.empty() || s.size() > 10)
        return false;
    // Ten digits reach at most 9999999999, which fits 64 bits, so the sum cannot wrap before the
    // range check. 4294967295 passes and 4294967296 is refused.
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// "sha-256 AA:BB:..." into 32 bytes; other hashes are not ours to check.
bool read_fingerprint(std::string_view v, uint8_t out[32]) {
    size_t space = v.find(' ');
    if (space == std::string_view::npos)
        return false;
    std::string_view hash = v.substr(0, space);
    // The length is checked first because the loop below indexes seven characters without looking
    // at the size.
    if (hash.size() != 7)
        return false;
    static const char kName[] = "sha-256";
    for (size_t i = 0; i < 7; i++) {
        char c = hash[i];
        // The hash name matches in either case, so "SHA-256" is accepted as well.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i])
            return false;
    }
    std::string_view hex = v.substr(space + 1);
    while (!hex.empty() && hex.back() == ' ')
        hex.remove_suffix(1);
    // 32 pairs and 31 colons make 95 characters. With the length fixed here, the indexing below
    // stays inside the view.
    if (hex.size() != 32 * 3 - 1)
        return false;
    for (size_t i = 0; i < 32; i++) {
        // Byte i sits at offset i * 3: byte 1 reads characters 3 and 4 and expects a colon at 5,
        // while byte 31 reads 93 and 94 and has no colon after it. A bad pair may leave out partly
        // filled, which is why the parser passes a scratch array.
        int hi = hex_digit(hex[i * 3]), lo = hex_digit(hex[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 31 && hex[i * 3 + 2] != ':'))
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Runs of spaces count as one separator, so no returned word is empty. The words are views into s
// and are valid only while its text lives.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            i++;
        size_t j = i;
        while (j < s.size() && s[j] != ' ')
            j++;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The data-channel section: the current form and the older "DTLS/SCTP 5000".
bool datachannel_section(std::string_view m) {
    std::vector<std::string_view> w = words(m);
    // For "application 9 UDP/DTLS/SCTP webrtc-datachannel" the protocol is word 2. A fourth word
    // must be present, but its text is not compared.
    if (w.size() < 4 || w[0] != "application")
        return false;
    if (w[2] == "UDP/DTLS/SCTP" || w[2] == "DTLS/SCTP")
        return true;
    return false;
}

} // namespace

// Gives 95 characters of upper-case hex, the same form read_fingerprint accepts after the hash
// name.
std::string nr_fingerprint_text(const uint8_t digest[32]) {
    std::string out;
    // Room for two digits, a colon and the terminating zero.
    char byte[4];
    for (int i = 0; i < 32; i++) {
        std::snprintf(byte, sizeof byte, i < 31 ? "%02X:" : "%02X", digest[i]);
        out += byte;
    }
    return out;
}

// Order matters: lines before "m=" belong to the whole session, and those after it to the
// data-channel section. Each line ends in CRLF, as SDP requires.
std::string nr_sdp_write(const NrSdpLocal &local) {
    std::string s;
    s += "v=0\r\n";
    s += "o=- " + std::to_string(local.session_id) + " 0 IN IP4 127.0.0.1\r\n";
    s += "s=-\r\n";
    s += "t=0 0\r\n";
    s += "a=group:BUNDLE 0\r\n";
    s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    s += "c=IN IP4 0.0.0.0\r\n";
    s += "a=ice-ufrag:" + local.ufrag + "\r\n";
    s += "a=ice-pwd:" + local.pwd + "\r\n";
    s += "a=ice-options:trickle\r\n";
    s += "a=fingerprint:sha-256 " + nr_fingerprint_text(local.fingerprint) + "\r\n";
    // An offer leaves the DTLS role open; an answer picks active, which makes this side start the
    // handshake.
    s += local.offer ? "a=setup:actpass\r\n" : "a=setup:active\r\n";
    // This must be the same name the BUNDLE group lists above.
    s += "a=mid:0\r\n";
    s += "a=sctp-port:5000\r\n";
    s += "a=max-message-size:65536\r\n";
    return s;
}

// Everything is gathered in a local result and moved out only on success, so a refused description
// leaves *out untouched. Both pointers may be null; a null out just checks the text.
bool nr_sdp_parse(std::string_view text, NrSdpRemote *out, std::string *reason) {
    auto refuse = [&](const char *why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (text.size() > kNrSdpMax)
        return refuse("it is over 64 KiB");
    NrSdpRemote r;
    r.mid = "0";
    // Session-level credentials and fingerprint stand unless the section
    // gives its own.
    std::string session_ufrag, session_pwd;
    uint8_t session_fp[32];
    bool session_has_fp = false, has_fp = false;
    bool in_media = false, in_ours = false, found = false, mid_seen = false;
    size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a newline is still read: end becomes the text size, pos goes one
        // past it and the loop stops.
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (starts(line, "m=")) {
            in_media = true;
            // Only the first data-channel section is ours; later ones are
            // passed over like audio and video.
            in_ours = !found && datachannel_section(line.substr(2));
            if (in_ours)
                found = true;
            continue;
        }
        if (!starts(line, "a="))
            continue;
        // Attributes of other media sections are dropped, so an audio section's credentials cannot
        // replace ours.
        if (in_media && !in_ours)
            continue;
        std::string_view a = line.substr(2);
        size_t colon = a.find(':');
        // Without a colon, substr takes the whole attribute as the key, which is how
        // "end-of-candidates" matches with an empty value.
        std::string_view key = a.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : a.substr(colon + 1);
        if (key == "ice-ufrag") {
            // Kept apart by level and merged after the loop. Within one level the last valid value
            // wins.
            if (ice_chars(value))
                (in_media ? r.ufrag : session_ufrag) = std::string(value);
        } else if (key == "ice-pwd") {
            if (ice_chars(value))
                (in_media ? r.pwd : session_pwd) = std::string(value);
        } else if (key == "fingerprint") {
            uint8_t fp[32];
            if (read_fingerprint(value, fp)) {
                if (in_media) {
                    std::copy(fp, fp + 32, r.fingerprint);
                    has_fp = true;
                } else {
                    std::copy(fp, fp + 32, session_fp);
                    session_has_fp = true;
                }
            }
        } else if (!in_media) {
            // The keys below count only inside the data-channel section; at session level they are
            // ignored.
            continue;
        } else if (key == "setup") {
            if (value == "actpass" || value == "active" || value == "passive")
                r.setup = std::string(value);
        } else if (key == "mid") {
            // Unlike the credentials, the first valid mid wins. With none, the "0" set at the
            // start stands.
            if (!mid_seen && !value.empty() && value.size() <= 32) {
                r.mid = std::string(value);
                mid_seen = true;
            }
        } else if (key == "sctp-port") {
            uint32_t v;
            if (read_u32(value, &v) && v > 0 && v <= 65535)
                r.sctp_port = static_cast<uint16_t>(v);
        } else if (key == "sctpmap") {
            // "5000 webrtc-datachannel 1024": the older form's port.
            std::vector<std::string_view> w = words(value);
            uint32_t v;
            if (!w.empty() && read_u32(w[0], &v) && v > 0 && v <= 65535)
                r.sctp_port = static_cast<uint16_t>(v);
        } else if (key == "max-message-size") {
            uint32_t v;
            if (read_u32(value, &v))
                r.max_message_size = v;
        } else if (key == "candidate") {
            // Candidates past the limit are dropped without failing the description. The prefix is
            // put back so that nr_candidate_parse can take the text, which is not checked here.
            if (static_cast<int>(r.candidates.size()) < kNrCandidatesMax)
                r.candidates.push_back("candidate:" + std::string(value));
        } else if (key == "end-of-candidates") {
            r.end_of_candidates = true;
        }
    }
    if (!found)
        return refuse("it has no data-channel section");
    if (r.ufrag.empty())
        r.ufrag = session_ufrag;
    if (r.pwd.empty())
        r.pwd = session_pwd;
    // has_fp is needed because a byte array, unlike the strings above, has no empty state to test.
    if (!has_fp && session_has_fp) {
        std::copy(session_fp, session_fp + 32, r.fingerprint);
        has_fp = true;
    }
    if (!has_fp)
        return refuse("it has no sha-256 fingerprint");
    if (r.ufrag.empty())
        return refuse("it has no ice-ufrag");
    if (r.pwd.empty())
        return refuse("it has no ice-pwd");
    if (out)
        *out = std::move(r);
    return true;
}

// Reads one candidate with or without "a=" and "candidate:" in front. Words after the type, such
// as a related address, are ignored, and *out is written only on success.
bool nr_candidate_parse(std::string_view line, NrCandidate *out) {
    if (line.size() > 1024)
        return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    if (starts(line, "a="))
        line.remove_prefix(2);
    if (starts(line, "candidate:"))
        line.remove_prefix(10);
    std::vector<std::string_view> w = words(line);
    // foundation component transport priority address port "typ" type ...
    if (w.size() < 8 || w[6] != "typ")
        return false;
    NrCandidate c;
    if (w[0].empty() || w[0].size() > 32)
        return false;
    c.foundation = std::string(w[0]);
    // Only component 1 is taken, so a separate RTCP candidate (component 2) is refused.
    if (!read_u32(w[1], &c.component) || c.component != 1)
        return false;
    std::string_view transport = w[2];
    // Setting bit 0x20 lowers ASCII letters, so "UDP" and "udp" both pass; TCP candidates do not.
    if (transport.size() != 3 || (transport[0] | 0x20) != 'u' || (transport[1] | 0x20) != 'd' ||
        (transport[2] | 0x20) != 'p')
        return false;
    if (!read_u32(w[3], &c.priority))
        return false;
    std::string address(w[4]);
    in_addr v4;
    in6_addr v6;
    // Only numeric addresses pass, so a host name, including an mDNS ".local" one, is refused. 45
    // characters is the longest IPv6 text form.
    if (address.size() > 45 ||
        (inet_pton(AF_INET, address.c_str(), &v4) != 1 && inet_pton(AF_INET6, address.c_str(), &v6) != 1))
        return false;
    c.address = address;
    uint32_t port;
    if (!read_u32(w[5], &port) || port == 0 || port > 65535)
        return false;
    c.port = static_cast<uint16_t>(port);
    if (w[7] == "host")
        c.type = 0;
    else if (w[7] == "srflx")
        c.type = 1;
    else if (w[7] == "prflx")
        c.type = 2;
    else if (w[7] == "relay")
        c.type = 3;
    else
        return false;
    if (out)
        *out = std::move(c);
    return true;
}

bool nr_ice_url_parse(std::string_view url, bool *turn, std::string *host, uint16_t *port) {
    // The colon is part of the match, so "turns:" and "stuns:" are refused. Both accepted prefixes
    // are five characters long, which the substr(5) below relies on.
    bool is_turn = starts(url, "turn:");
    if (!is_turn && !starts(url, "stun:"))
        return false;
    size_t transport = url.find("transport=");
    if (transport != std::string_view::npos && url.compare(transport + 10, 3, "udp") != 0)
        return false;
    std::string_view rest = url.substr(5);
    rest = rest.substr(0, rest.find('?'));
    std::string_view h = rest;
    uint32_t p = 3478;
    // The last colon starts the port unless it lies inside brackets: "[::1]:3479" gives port 3479,
    // while "[::1]" keeps the default 3478.
    size_t colon = rest.rfind(':');
    size_t bracket = rest.rfind(']');
    if (colon != std::string_view::npos && bracket != std::string_view::npos && colon < bracket)
        colon = std::string_view::npos; // "[::1]" alone: the colons are the address's
    if (colon != std::string_view::npos) {
        h = rest.substr(0, colon);
        // Only the low 16 bits count, as a port field would keep them.
        std::string_view digits = rest.substr(colon + 1);
        uint64_t v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            // Masking each step stops overflow yet keeps the low bits exact. 70000 becomes 4464;
            // 65536 becomes 0 and is refused, as is an empty port.
            v = (v * 10 + static_cast<uint64_t>(c - '0')) & 0xFFFFFFFFu;
        }
        p = static_cast<uint32_t>(v) & 0xFFFF;
        if (p == 0)
            return false;
    }
    // Brackets only mark off an IPv6 address in a URL, so the host is returned without them.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    if (h.empty())
        return false;
    *turn = is_turn;
    *host = std::string(h);
    *port = static_cast<uint16_t>(p);
    return true;
}
