// Outside candidate lines: what is kept is a numeric address with a port,
// UDP, component 1, one of the four types.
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
    NrCandidate c;
    if (!nr_candidate_parse(line, &c))
        return 0;
    unsigned char addr[16];
    check(inet_pton(AF_INET, c.address.c_str(), addr) == 1 || inet_pton(AF_INET6, c.address.c_str(), addr) == 1);
    check(c.port != 0 && c.component == 1 && c.type >= 0 && c.type <= 3);
    check(!c.foundation.empty() && c.foundation.size() <= 32);
    return 0;
}
