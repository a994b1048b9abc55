// What leaves a copy on the wire, as tshark captures it on the namespace's
// interface: no datagram above 2048 bytes, searches only to the range's
// ports, beacons only to the base port.
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "net/uds_net_support.h"
#include "support/missing_device.h"

using namespace kdtest;

namespace {

class UdsCapture : public UdsNetTest {
protected:
    // Host 0 runs the transport under test and the capture; host 1 holds the peer that plays node
    // 2.
    int hosts() const override { return 2; }
};

bool have_tshark() { return access("/usr/bin/tshark", X_OK) == 0; }

} // namespace

TEST_F(UdsCapture, NothingLargeAndSearchesAndBeaconsOnlyToTheirPorts) {
    if (!have_tshark())
        KDTEST_MISSING("tshark is missing");
    TempTree tree;
    std::string pcap = tree.path() + "/uds.pcap";
    RunResult capture;
    std::thread capturer([&] {
        // tshark ends by itself after 6 s, so everything below has to be sent within that time;
        // the 60 s are only a backstop.
        RunOptions o;
        o.timeout_s = 60;
        capture = lab_->exec(0, {"tshark", "-q", "-i", "eth0", "-a", "duration:6", "-w", pcap}, {}, o);
    });
    // tshark makes the file once it captures.
    struct stat s {};
    // Waits in steps of 1 ms, 20 s or a little more at most.
    for (int i = 0; i < 20000 && stat(pcap.c_str(), &s) != 0; i++)
        usleep(1000);
    ASSERT_EQ(stat(pcap.c_str(), &s), 0) << "tshark did not start";
    usleep(300000); // the capture's file is made just before its filter is on

    start_transport();
    quiet_thread();
    std::unique_ptr<Peer> node2;
    {
        // A socket stays in the namespace it was made in, so the peer remains on host 1 after this
        // scope ends.
        NetnsEnter other(lab_->path(1));
        node2 = std::make_unique<Peer>("0.0.0.0", 46110);
    }
    sockaddr_in node2_at = ipv4_address(lab_->address(1).c_str(), 46110);
    for (int i = 0; i < 3; i++) {
        std::lock_guard<std::mutex> lock(uds_state().mutex);
        uds_search();
    }
    {
        UdsState &st = uds_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        // Hosting is set up by hand, without playing commands. Sixteen nodes and 200 bytes of
        // application data fix the size of the beacon, checked below as 910 bytes. Node n sits at
        // index n - 1, so node 2 is entry 1.
        st.network[kNetMostNodes] = st.status.most_nodes = 16;
        st.network[kNetAppLength] = 200;
        st.status.status = kUdsHosting;
        st.status.own_node = 1;
        st.node_address[1] = node2_at;
        st.last_heard[1] = g_uds_clock.load();
        uds_node_add(1);
        uds_node_add(2);
        // The time is passed in, so the three steps cover a second without waiting for it.
        for (int i = 0; i < 3; i++)
            uds_net_second(g_uds_clock.load() + i * 0.5);
        std::vector<uint8_t> game(kUdsDataMax, 0x42);
        uds_send_data(2, 1, 0, game.data(), kUdsDataMax);
        // One byte over the payload limit: it must not be sent, which the count of exactly one
        // data message shows.
        std::vector<uint8_t> big(kUdsPayloadMax + 1, 0x43);
        uds_send_message(node2_at, kUdsData, big.data(), big.size());
    }
    // capture is written by the other thread and may be read only after this.
    capturer.join();
    ASSERT_EQ(capture.status, 0) << capture.err;

    RunResult read = run_process("/usr/bin/tshark",
                                 {"-r", pcap, "-Y", "udp", "-T", "fields", "-e", "udp.dstport", "-e", "udp.length",
                                  "-e", "udp.payload"},
                                 {{"PATH", "/usr/bin:/bin"}, {"HOME", tree.path()}}, tree.path());
    ASSERT_EQ(read.status, 0) << read.err;
    int searches = 0, beacons = 0, data = 0;
    std::istringstream in(read.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        unsigned port = 0, length = 0;
        std::string payload;
        f >> port >> length >> payload;
        SCOPED_TRACE(line.substr(0, 80));
        // udp.length includes the 8-byte UDP header; a smaller value would make the unsigned
        // subtraction below wrap.
        ASSERT_GE(length, 8u);
        EXPECT_LE(length - 8, kUdsMessageMax);
        // Ten hex digits are five bytes: the four-byte mark and the kind. Datagrams without the
        // mark are skipped, but only after their size was checked.
        ASSERT_GE(payload.size(), 10u);
        if (payload.substr(0, 8) != "4b445531")
            continue;
        int kind = std::stoi(payload.substr(8, 2), nullptr, 16);
        if (kind == kUdsSearch) {
            searches++;
            EXPECT_GE(port, 46110u);
            EXPECT_LE(port, 46117u);
        } else if (kind == kUdsBeacon) {
            beacons++;
            EXPECT_EQ(port, 46110u);
            EXPECT_EQ(length - 8, 910u);
        } else if (kind == kUdsData) {
            data++;
            EXPECT_EQ(length - 8, 14u + kUdsDataMax);
        }
    }
    // Three passes over eight ports to the interface's broadcast address at
    // least; a beacon a step; the one data message that fits.
    EXPECT_GE(searches, 24);
    EXPECT_GE(beacons, 3);
    EXPECT_EQ(data, 1);
    EXPECT_GE(node2->drain().size(), 1u);
}
