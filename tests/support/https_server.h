// A loopback HTTPS server of our own (Python's http.server over ssl) for the
// launcher's curl tests, with a certificate for 127.0.0.1 made by openssl
// and trusted through CURL_CA_BUNDLE while the object lives.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/scoped_env.h"

namespace kdtest {

class HttpsServer {
public:
    // Serves files from root (see https_server.py for the routes). ok() is
    // false when python3 or openssl is missing or the server did not start;
    // why() says which.
    HttpsServer(const std::string &scratch, const std::string &root, int seconds = 60);
    ~HttpsServer();
    HttpsServer(const HttpsServer &) = delete;
    HttpsServer &operator=(const HttpsServer &) = delete;

    bool ok() const { return port_ > 0; }
    const std::string &why() const { return why_; }
    int port() const { return port_; }
    // "https://127.0.0.1:PORT" + path.
    std::string url(const std::string &path) const;
    // The request log as the server's JSON text.
    std::string log() const;
    // Another self-signed certificate, not the server's: a bundle that
    // lacks the server's certificate.
    std::string other_bundle() const { return other_cert_; }

private:
    std::string cert_, key_, other_cert_, why_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::unique_ptr<ScopedEnv> bundle_;
};

} // namespace kdtest
