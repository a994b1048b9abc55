// Outside DCEP messages: an OPEN read back from its own fields writes the
// same header, and the verdict on any stream is one of the four.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/rtc/nr_dcep.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    NrDcepOpen open;
    NrDcepKind kind = nr_dcep_parse(data, size, &open);
    if (kind != NrDcepKind::open)
        return 0;
    check(12 + open.label.size() + open.protocol.size() <= size);
    std::vector<uint8_t> again = nr_dcep_open_message(open.channel_type, open.reliability, open.label);
    check(again.size() == 12 + open.label.size());
    check(std::memcmp(again.data() + 4, data + 4, 6) == 0);
    check(std::memcmp(again.data() + 12, data + 12, open.label.size()) == 0);
    for (uint16_t stream : {0, 1})
        for (bool client : {false, true}) {
            int v = nr_dcep_accept(open, stream, client);
            check(v == 0 || v == 1 || v == kNrDcepReset || v == kNrDcepClose);
        }
    return 0;
}
