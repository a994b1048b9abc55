// DTLS for the peer connections: one self-signed ECDSA P-256 certificate per
// process and a datagram BIO of ours between OpenSSL and the ICE agent.
// Used on the "nr-loop" thread only.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// OpenSSL 3.0 has no datagram BIO pair; ours keeps one datagram per read.
inline constexpr int kNrDtlsMtu = 1200;

// The context with this process's certificate (made on first use), or null
// when OpenSSL could not make it.
SSL_CTX *nr_dtls_context();
// SHA-256 of this process's certificate; false without one.
bool nr_dtls_local_fingerprint(uint8_t out[32]);
// SHA-256 of the peer's certificate after the handshake; false without one.
bool nr_dtls_peer_fingerprint(SSL *ssl, uint8_t out[32]);

// A BIO whose writes go to send (one datagram each) and whose reads take the
// datagrams given to nr_dtls_bio_push, one per read.
BIO *nr_dtls_bio_new(std::function<void(const uint8_t *, size_t)> send);
void nr_dtls_bio_push(BIO *bio, const uint8_t *data, size_t size);
