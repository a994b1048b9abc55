// Outside candidate lines: what is kept is a numeric address with a port,
// UDP, component 1, one of the four types. The same bytes as an ICE server
// url: what is kept has a host and a port that is not 0.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/rtc/nr_sdp.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    bool turn = false;
    std::string host;
    uint16_t port = 0;
    if (nr_ice_url_parse(line, &turn, &host, &port))
        check(!host.empty() && port != 0 && host.size() < line.size());
    NrCandidate c;
    if (!nr_candidate_parse(line, &c))
        return 0;
    unsigned char addr[16];
    check(inet_pton(AF_INET, c.address.c_str(), addr) == 1 || inet_pton(AF_INET6, c.address.c_str(), addr) == 1);
    check(c.port != 0 && c.component == 1 && c.type >= 0 && c.type <= 3);
    check(!c.foundation.empty() && c.foundation.size() <= 32);
    return 0;
}
