// The local-wireless test driver as a program, for copies that play each
// other from network namespaces of their own. It plays the script file
// named by its argument on a fresh kernel and prints every reply word:
//   call NAME W0 W1 ... [@RECV]     one command (hex words; @ the receive buffer)
//   until NAME TRIES CHECK W0 ...   the command again, 50 ms apart, until
//                                   CHECK holds: wI&MASK=VALUE (reply word I)
//                                   or mADDR&MASK=VALUE (a guest u32)
//   put ADDR HEXBYTES               bytes into guest memory
//   copy SRC DST LENGTH             guest bytes from SRC to DST
//   dump NAME ADDR LENGTH           guest bytes as hex
// It refuses to run in process 1's network namespace or the test's own
// (KDTEST_HOME_NETNS, the test's /proc/thread-self/ns/net link).
// Exit: 0 played, 1 a wait gave up, 2 a bad script or namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/guest_memory.h"
#include "net/uds_driver.h"
#include "services/sysservices_support.h"

namespace {

std::string ns_link(const char *path) {
    char buf[64];
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

uint32_t hex(const std::string &text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 16)); }

struct Check {
    bool memory = false;
    uint32_t where = 0, mask = 0, value = 0;
};

bool parse_check(const std::string &text, Check *c) {
    size_t amp = text.find('&'), eq = text.find('=');
    if (text.size() < 2 || amp == std::string::npos || eq == std::string::npos || eq < amp)
        return false;
    c->memory = text[0] == 'm';
    c->where = c->memory ? hex(text.substr(1, amp - 1)) : static_cast<uint32_t>(std::stoul(text.substr(1, amp - 1)));
    c->mask = hex(text.substr(amp + 1, eq - amp - 1));
    c->value = hex(text.substr(eq + 1));
    return true;
}

bool holds(const Check &c, const std::vector<uint32_t> &reply) {
    uint32_t v = 0;
    if (c.memory) {
        uint8_t b[4] = {};
        guest_copy_from(b, c.where, 4);
        v = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    } else if (c.where < reply.size()) {
        v = reply[c.where];
    }
    return (v & c.mask) == c.value;
}

// The words of a command line, with "@ADDR" as the receive buffer.
void words_of(std::istringstream &in, std::vector<uint32_t> *words, uint32_t *receive) {
    std::string w;
    while (in >> w) {
        if (w[0] == '@')
            *receive = hex(w.substr(1));
        else
            words->push_back(hex(w));
    }
}

int play(std::istream &script) {
    kdtest::UdsDriver driver;
    std::string line;
    while (std::getline(script, line)) {
        std::istringstream in(line);
        std::string op, name;
        if (!(in >> op) || op[0] == '#')
            continue;
        if (op == "call") {
            std::vector<uint32_t> words;
            uint32_t receive = 0;
            in >> name;
            words_of(in, &words, &receive);
            std::printf("%s:%s\n", name.c_str(), kdtest::uds_reply_text(driver.call(words, receive)).c_str());
        } else if (op == "until") {
            int tries = 0;
            std::string check_text;
            Check check;
            in >> name >> tries >> check_text;
            if (!parse_check(check_text, &check))
                return 2;
            std::vector<uint32_t> words, reply;
            uint32_t receive = 0;
            words_of(in, &words, &receive);
            bool done = false;
            for (int i = 0; i < tries && !done; i++) {
                reply = driver.call(words, receive);
                done = holds(check, reply);
                if (!done)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::printf("%s:%s%s\n", name.c_str(), done ? "" : " gave up:", kdtest::uds_reply_text(reply).c_str());
            if (!done)
                return 1;
        } else if (op == "put") {
            std::string address, bytes;
            in >> address >> bytes;
            std::vector<uint8_t> data;
            for (size_t i = 0; i + 1 < bytes.size(); i += 2)
                data.push_back(static_cast<uint8_t>(hex(bytes.substr(i, 2))));
            guest_copy_to(hex(address), data.data(), data.size());
        } else if (op == "copy") {
            std::string from, to, length;
            in >> from >> to >> length;
            std::vector<uint8_t> data(hex(length));
            guest_copy_from(data.data(), hex(from), data.size());
            guest_copy_to(hex(to), data.data(), data.size());
        } else if (op == "dump") {
            std::string address, length;
            in >> name >> address >> length;
            std::vector<uint8_t> data(hex(length));
            guest_copy_from(data.data(), hex(address), data.size());
            std::string text;
            char b[4];
            for (uint8_t v : data) {
                std::snprintf(b, sizeof b, "%02x", v);
                text += b;
            }
            std::printf("%s: %s\n", name.c_str(), text.c_str());
        } else {
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "uds_driver: usage: kordyn_uds_driver <script>\n");
        return 2;
    }
    std::ifstream script(argv[1]);
    if (!script) {
        std::fprintf(stderr, "uds_driver: error: cannot open %s\n", argv[1]);
        return 2;
    }
    // Its broadcasts must stay inside the test's namespaces: not process 1's
    // namespace, nor the one the test itself runs in (process 1's is hidden
    // from a process that `ip netns exec` started).
    const std::string mine = ns_link("/proc/thread-self/ns/net");
    const std::string init = ns_link("/proc/1/ns/net");
    const char *home = std::getenv("KDTEST_HOME_NETNS");
    if (mine.empty() || (init.empty() && !home) || mine == init || (home && mine == home)) {
        std::fprintf(stderr, "uds_driver: error: refusing to run in process 1's network namespace\n");
        return 2;
    }
    kdtest::services_fresh();
    try {
        return play(script);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "uds_driver: error: bad script line (%s)\n", e.what());
        return 2;
    }
}
