// Outside connection descriptions through the reader: a refusal always says
// why, a reading stays within its caps, and every candidate it keeps is a
// line the candidate reader may be given.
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
    std::string text(reinterpret_cast<const char *>(data), size);
    NrSdpRemote r;
    std::string why;
    if (!nr_sdp_parse(text, &r, &why)) {
        check(!why.empty());
        return 0;
    }
    check(size <= kNrSdpMax);
    check(!r.ufrag.empty() && r.ufrag.size() <= 256 && !r.pwd.empty() && r.pwd.size() <= 256);
    check(r.candidates.size() <= static_cast<size_t>(kNrCandidatesMax));
    check(!r.mid.empty() && r.mid.size() <= 32);
    for (const std::string &c : r.candidates)
        nr_candidate_parse(c, nullptr);
    return 0;
}
