// Seeds for the beacon target: a network record of 8 nodes with the key
// bytes in front, and a pair of short tags.
#include <cstdio>
#include <string>
#include <vector>

#include "net/uds_net_fixture.h"

int main(int argc, char **argv) {
    if (argc < 2)
        return 1;
    const uint8_t mac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    kdtest::UdsNetworkFixture f = kdtest::uds_network(mac, 1, 8, 40, 5);
    std::vector<uint8_t> record = {8, 0, 100};
    record.insert(record.end(), f.info, f.info + sizeof f.info);
    record.insert(record.end(), f.nodes, f.nodes + sizeof f.nodes);
    std::vector<uint8_t> tags = {16, 0, 60};
    for (int i = 0; i < 300; i++)
        tags.push_back(static_cast<uint8_t>(i * 13));
    const std::pair<const char *, std::vector<uint8_t> *> seeds[] = {{"record", &record}, {"tags", &tags}};
    for (const auto &[name, bytes] : seeds) {
        FILE *out = std::fopen((std::string(argv[1]) + "/" + name).c_str(), "wb");
        if (!out || std::fwrite(bytes->data(), 1, bytes->size(), out) != bytes->size() || std::fclose(out) != 0)
            return 1;
    }
    return 0;
}
