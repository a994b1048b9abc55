// The certificate is made once and lives as long as the process: connections
// made at any time share it, and its fingerprint goes into every description.
#include "net/rtc/nr_dtls.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <deque>
#include <mutex>
#include <vector>

namespace {

// A null ctx is the one sign of failure: the fingerprint may be filled or not by then, so readers
// test ctx first.
struct Identity {
    SSL_CTX *ctx = nullptr;
    uint8_t fingerprint[32] = {};
};

// The peer's certificate is compared with its description's fingerprint
// once the handshake is done; there is no chain to check.
int accept_any(int, X509_STORE_CTX *) { return 1; }

// Returns an Identity in every case. As identity() calls this once, a failure here lasts for the
// whole process and later calls get the same null context.
Identity *make_identity() {
    auto *id = new Identity;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    if (!key || !cert) {
        EVP_PKEY_free(key);
        X509_free(cert);
        return id;
    }
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(cert, 2);
    uint8_t serial[8];
    RAND_bytes(serial, sizeof serial);
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // The start lies one day back, so that a peer whose clock runs behind does not find the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("kordyn"), -1, -1,
                               0);
    // Issuer equal to subject makes it self-signed. Every field has to be set before X509_sign, as
    // the signature covers them.
    X509_set_issuer_name(cert, name);
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
    unsigned int n = 0;
    // Taken after signing, because the digest runs over the whole encoded certificate, signature
    // included.
    ok = ok && X509_digest(cert, EVP_sha256(), id->fingerprint, &n) == 1 && n == 32;
    SSL_CTX *ctx = ok ? SSL_CTX_new(DTLS_method()) : nullptr;
    if (ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1) {
        SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
        // Asking for the peer's certificate matters most on the server side: without these flags a
        // DTLS client would send none, and nr_dtls_peer_fingerprint would have nothing to digest.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
        // OpenSSL then keeps to the MTU set on each connection instead of asking the BIO for one.
        SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
        // A datagram has to be taken in one read, since bio_read throws away whatever does not fit
        // in the buffer.
        SSL_CTX_set_read_ahead(ctx, 1);
        id->ctx = ctx;
    } else {
        SSL_CTX_free(ctx);
    }
    // The context holds its own references to both, so ours are dropped whether or not it was
    // made.
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

// Made once and never destroyed: connections may outlive any static order.
Identity &identity() {
    static Identity *id = make_identity();
    return *id;
}

// Belongs to its BIO: nr_dtls_bio_new attaches it and bio_destroy deletes it.
struct DatagramBio {
    std::function<void(const uint8_t *, size_t)> send;
    std::deque<std::vector<uint8_t>> in;
};

// Bounds what a flood of datagrams can hold before the handshake reads them.
constexpr size_t kMaxQueued = 64;

int bio_write(BIO *b, const char *data, int size) {
    auto *d = static_cast<DatagramBio *>(BIO_get_data(b));
    if (size > 0)
        d->send(reinterpret_cast<const uint8_t *>(data), static_cast<size_t>(size));
    // The full size is reported whatever became of the datagram. A lost one looks like loss on the
    // network, which the DTLS handshake and SCTP above it recover from.
    return size;
}

int bio_read(BIO *b, char *out, int size) {
    auto *d = static_cast<DatagramBio *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (d->in.empty()) {
        // The retry flag turns an empty queue into SSL_ERROR_WANT_READ; without it OpenSSL would
        // take the -1 for a broken transport.
        BIO_set_retry_read(b);
        return -1;
    }
    std::vector<uint8_t> dgram = std::move(d->in.front());
    d->in.pop_front();
    // The datagram is already off the queue, so what exceeds the buffer is lost, as with a UDP
    // socket: 1200 bytes read into 1000 lose the last 200.
    int n = static_cast<int>(dgram.size()) < size ? static_cast<int>(dgram.size()) : size;
    std::copy(dgram.begin(), dgram.begin() + n, out);
    return n;
}

long bio_ctrl(BIO *b, int cmd, long, void *) {
    auto *d = static_cast<DatagramBio *>(BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        // OpenSSL flushes after each handshake flight and takes zero for a failed write, so this
        // must not fall to the default.
        return 1;
    case BIO_CTRL_PENDING:
        return d->in.empty() ? 0 : static_cast<long>(d->in.front().size());
    case BIO_CTRL_WPENDING:
        return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_MTU:
        return kNrDtlsMtu;
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return kNrDtlsMtu;
    case BIO_CTRL_DGRAM_MTU_EXCEEDED:
        return 0;
    default:
        return 0;
    }
}

int bio_create(BIO *b) {
    // OpenSSL refuses to read or write a BIO not marked as initialised. The data pointer is set
    // afterwards, by nr_dtls_bio_new.
    BIO_set_init(b, 1);
    return 1;
}

int bio_destroy(BIO *b) {
    delete static_cast<DatagramBio *>(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    return 1;
}

// The static initialiser runs once, so all connections share one method table and one BIO type
// index.
BIO_METHOD *bio_method() {
    static BIO_METHOD *m = [] {
        BIO_METHOD *mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kordyn datagram");
        BIO_meth_set_write(mm, bio_write);
        BIO_meth_set_read(mm, bio_read);
        BIO_meth_set_ctrl(mm, bio_ctrl);
        BIO_meth_set_create(mm, bio_create);
        BIO_meth_set_destroy(mm, bio_destroy);
        return mm;
    }();
    return m;
}

} // namespace

SSL_CTX *nr_dtls_context() { return identity().ctx; }

bool nr_dtls_local_fingerprint(uint8_t out[32]) {
    Identity &id = identity();
    if (!id.ctx)
        return false;
    std::copy(id.fingerprint, id.fingerprint + 32, out);
    return true;
}

bool nr_dtls_peer_fingerprint(SSL *ssl, uint8_t out[32]) {
    // The get1 form returns a reference of our own, hence the free below.
    X509 *peer = SSL_get1_peer_certificate(ssl);
    if (!peer)
        return false;
    unsigned int n = 0;
    bool ok = X509_digest(peer, EVP_sha256(), out, &n) == 1 && n == 32;
    X509_free(peer);
    return ok;
}

// The caller owns the BIO until it passes it to an SSL. The send function is kept until the BIO is
// freed, so what it captures must live that long.
BIO *nr_dtls_bio_new(std::function<void(const uint8_t *, size_t)> send) {
    BIO *b = BIO_new(bio_method());
    if (!b)
        return nullptr;
    BIO_set_data(b, new DatagramBio{std::move(send), {}});
    return b;
}

void nr_dtls_bio_push(BIO *bio, const uint8_t *data, size_t size) {
    auto *d = static_cast<DatagramBio *>(BIO_get_data(bio));
    // A full queue drops the newest datagram and keeps the 64 waiting, in order.
    if (d->in.size() >= kMaxQueued)
        return;
    d->in.emplace_back(data, data + size);
}
