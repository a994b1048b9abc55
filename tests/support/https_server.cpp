/*
 * Runs a Python HTTPS server as a child process for as long as the object lives. The constructor
 * makes two self-signed certificates, spawns the script with its standard output on a pipe, and
 * reads the port number from the first line. Only when a port has arrived does it point
 * CURL_CA_BUNDLE at the server's certificate. Each failure leaves port_ at 0 and a reason in why_,
 * so callers check ok() before using url() or log().
 */
#include "support/https_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/shell_run.h"

extern char **environ;

namespace kdtest {

namespace {

// The certificate is self-signed and so serves as its own trust bundle. -nodes leaves the key
// without a passphrase, which nobody could type here, and the subjectAltName carries the IP
// address that clients compare with the URL.
bool make_certificate(const std::string &cert, const std::string &key, std::string *out) {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key + "' -out '" + cert + "' </dev/null";
    return run_shell(cmd, out) == 0;
}

} // namespace

HttpsServer::HttpsServer(const std::string &scratch, const std::string &root, int seconds) {
    cert_ = scratch + "/server-cert.pem";
    key_ = scratch + "/server-key.pem";
    other_cert_ = scratch + "/other-cert.pem";
    std::string out;
    if (!make_certificate(cert_, key_, &out) || !make_certificate(other_cert_, scratch + "/other-key.pem", &out)) {
        why_ = "openssl could not make a certificate: " + out;
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why_ = "no pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 survives exec while both original pipe ends close, so the script's
    // standard output is the pipe.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string script = std::string(KORDYN_SOURCE_DIR) + "/tests/support/https_server.py";
    const std::string secs = std::to_string(seconds);
    std::vector<std::string> args = {"python3", script, cert_, key_, root, secs};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int r = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a server that dies early shows up as the end of the pipe
    // instead of a wait for the timeout.
    close(fds[1]);
    if (r != 0) {
        pid_ = -1;
        close(fds[0]);
        why_ = "python3 could not start";
        return;
    }
    // The port on the first line, within 20 s.
    std::string line;
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, 20000);
        if (ready < 0 && errno == EINTR)
            continue;
        char c;
        if (ready <= 0 || read(fds[0], &c, 1) != 1)
            break;
        if (c == '\n') {
            // atoi gives 0 for a line that is not a number, which ends in the failure branch
            // below.
            port_ = std::atoi(line.c_str());
            break;
        }
        line += c;
    }
    close(fds[0]);
    // pid_ stays set here, so the destructor still stops a server that runs but gave no port.
    if (port_ <= 0) {
        why_ = "the server gave no port";
        return;
    }
    bundle_ = std::make_unique<ScopedEnv>("CURL_CA_BUNDLE", cert_);
}

HttpsServer::~HttpsServer() {
    bundle_.reset();
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Reaps the child so that no zombie stays behind, and waits again when a signal interrupts
        // the call.
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string HttpsServer::url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsServer::log() const {
    std::string out;
    // Asks the running server itself, naming the certificate outright so that the request does not
    // depend on CURL_CA_BUNDLE.
    run_shell("curl -s --cacert '" + cert_ + "' '" + url("/log") + "'", &out);
    return out;
}

} // namespace kdtest
