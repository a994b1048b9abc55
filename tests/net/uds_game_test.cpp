// The game's local wireless sequence played by three copies of the service,
// each in a network namespace of its own on one bridge: a host and two
// clients that find it by scanning, decode its beacon, join, bind, and pass
// data both ways, a client's message to everyone relayed through the host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/netns.h"

namespace {

// The game's own NodeInfo: identity 0 (the run's is taken), a four-letter
// name in UTF-16.
std::string init_line(const char *name_words) {
    return std::string("call Initialize 001B0302 1000 0 0 ") + name_words + " 0 0 0 0 0 0\n";
}

const char kBind[] = "call Bind 00120100 1 2000 1 FFFF\n";
const char kStatus[] = "000B0000";
const char kPull[] = "00140100 1 172 5DC";

std::string pull(const char *name, uint32_t at) {
    char line[160];
    std::snprintf(line, sizeof line, "until %s 600 w2&FFFF=8 %s @%08X\ndump %sData %08X 8\n", name, kPull, at, name, at);
    return line;
}

std::string send(const char *name, const char *to, uint32_t at, const char *hex) {
    char line[200];
    std::snprintf(line, sizeof line, "put %08X %s\ncall %s 00170182 0 %s 1 0 8 0 20402 %08X\n", at, hex, name, to, at);
    return line;
}

// Scan until the host's network is listed, decode its node tag, and join
// it through a NetworkInfo that carries its MAC address.
std::string find_and_join() {
    std::string s = "until Scan 300 m08300008&FFFFFFFF=1 000F0404 1000";
    for (int i = 2; i <= 19; i++)
        s += " 0";
    s += " 08300000\n";
    // Entry at +12, its frame at +40; 10 bytes of application data; the
    // node tag after them holds 18 + 30 x 4 bytes.
    s += "dump AppData 0830007D A\n";
    s += "dump NodeTag 08300087 2\n";
    s += "call Decrypt 001F0580 0 0 00238402 08300089 0 0 @08320000\n";
    s += "dump HostName 08320008 14\n";
    s += "dump HostNodeId 08320020 2\n";
    s += "copy 08300014 08310000 6\n";
    s += "call ConnectToNetwork 001E0102 1 0 0 08310000 0 0\n";
    return s;
}

std::string host_script() {
    std::string s = init_line("004F0048 00540053 0");
    s += kBind;
    s += "call BeginHostingNetwork 00040400 0 00010000 0 0 00400021 0 0 00000400 0 0 0 0 0 0 0\n";
    s += "put 08500000 6170706c69636174696f\n";
    s += "call SetApplicationData 00100042 A 0 08500000\n";
    s += std::string("until WaitPlayers 600 w13&FF=3 ") + kStatus + "\n";
    s += send("SendToAll", "FFFF", 0x08510000, "486f737444617461"); // "HostData"
    s += pull("HostPull1", 0x08520000) + pull("HostPull2", 0x08521000) + pull("HostPull3", 0x08522000);
    s += std::string("until OneLeft 600 w13&FF=2 ") + kStatus + "\n";
    s += "call EjectClient 00050040 FFFF\n";
    s += std::string("call Status ") + kStatus + "\n";
    s += "call DestroyNetwork 00080000\n";
    s += "call Shutdown 00030000\n";
    return s;
}

std::string client_a_script() {
    std::string s = init_line("00410041 00410041 0");
    s += kBind + find_and_join();
    s += pull("Pull1", 0x08330000);
    s += send("SendToHost", "1", 0x08340000, "41746f486f737421"); // "AtoHost!"
    s += send("SendToAll", "FFFF", 0x08350000, "41746f416c6c2121"); // "AtoAll!!"
    s += std::string("until Ejected 600 w2&FF=3 ") + kStatus + "\n";
    s += "call Shutdown 00030000\n";
    return s;
}

std::string client_b_script() {
    std::string s = init_line("00420042 00420042 0");
    s += kBind + find_and_join();
    s += pull("Pull1", 0x08330000) + pull("Pull2", 0x08331000);
    s += send("SendToHost", "1", 0x08340000, "42746f486f737421"); // "BtoHost!"
    s += "call DisconnectNetwork 000A0000\n";
    s += "call Shutdown 00030000\n";
    return s;
}

std::string write_script(const std::string &text) {
    char path[] = "/tmp/kdtest_uds_script_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}

bool has_line(const std::string &out, const std::string &line) {
    return out.find(line + "\n") != std::string::npos;
}

TEST(UdsGame, AHostAndTwoClientsPlayTheGamesSequence) {
    if (!kdtest::netns_have_root())
        GTEST_SKIP() << kdtest::kNetnsNeedsRoot;
    kdtest::NetnsLab lab(3);
    ASSERT_TRUE(lab.ready()) << lab.error();
    const std::string scripts[3] = {write_script(host_script()), write_script(client_a_script()),
                                    write_script(client_b_script())};
    char home[64] = {};
    ASSERT_GT(readlink("/proc/thread-self/ns/net", home, sizeof home - 1), 0);
    const kdtest::EnvList env = {{"KDTEST_HOME_NETNS", home}};
    kdtest::RunResult runs[3];
    kdtest::RunOptions options;
    options.timeout_s = 90;
    std::vector<std::thread> copies;
    for (int i = 0; i < 3; i++)
        copies.emplace_back([&, i] { runs[i] = lab.exec(i, {KORDYN_UDS_DRIVER, scripts[i]}, env, options); });
    for (std::thread &t : copies)
        t.join();
    for (const std::string &s : scripts)
        unlink(s.c_str());
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(runs[i].status, 0) << "copy " << i << "\n" << runs[i].out << runs[i].err;
    const std::string &host = runs[0].out, &a = runs[1].out, &b = runs[2].out;
    SCOPED_TRACE("host:\n" + host + "client A:\n" + a + "client B:\n" + b);

    EXPECT_TRUE(has_line(host, "BeginHostingNetwork: 00040040 00000000"));
    EXPECT_NE(runs[0].err.find("uds: hosting a network for up to 4 players (port 46110)\n"), std::string::npos);
    // Each packet the host pulled, whatever the order they came in.
    std::string pulled;
    for (const char *n : {"HostPull1Data: ", "HostPull2Data: ", "HostPull3Data: "}) {
        size_t at = host.find(n);
        ASSERT_NE(at, std::string::npos) << n;
        pulled += host.substr(at + std::strlen(n), 16) + " ";
    }
    for (const char *want : {"41746f486f737421", "41746f416c6c2121", "42746f486f737421"})
        EXPECT_NE(pulled.find(want), std::string::npos) << want << " in " << pulled;
    EXPECT_TRUE(has_line(host, "DestroyNetwork: 00080040 00000000"));
    EXPECT_NE(host.find("Status: 000b0340 00000000 00000006"), std::string::npos);

    for (const std::string *client : {&a, &b}) {
        EXPECT_TRUE(has_line(*client, "AppData: 6170706c69636174696f"));
        EXPECT_TRUE(has_line(*client, "NodeTag: dd8e"));
        EXPECT_TRUE(has_line(*client, "Decrypt: 001f0042 00000000 00a00002 08320000"));
        EXPECT_TRUE(has_line(*client, "HostName: 48004f0053005400000000000000000000000000"));
        EXPECT_TRUE(has_line(*client, "HostNodeId: 0100"));
        EXPECT_TRUE(has_line(*client, "ConnectToNetwork: 001e0040 00000000"));
        EXPECT_TRUE(has_line(*client, "Pull1Data: 486f737444617461"));
        EXPECT_TRUE(has_line(*client, "SendToHost: 00170040 00000000"));
    }
    // A's message to everyone reached B through the host; A was ejected.
    EXPECT_TRUE(has_line(b, "Pull2Data: 41746f416c6c2121"));
    EXPECT_TRUE(has_line(b, "DisconnectNetwork: 000a0040 00000000"));
    EXPECT_NE(a.find("Ejected: 000b0340 00000000 00000003"), std::string::npos);
    EXPECT_NE(runs[1].err.find("uds: joined the network as node "), std::string::npos);
}

} // namespace
