#include "testing/tls_front.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace vexa::testing {

namespace {

using namespace std::chrono_literals;

// Waits are sliced so that a stop (or the other half of a connection ending)
// is noticed within this long.
constexpr auto kSlice = 50ms;

// One connection's TLS state: memory buffers stand in for the socket, so
// neither direction ever blocks inside OpenSSL and one lock can guard both.
class tlsSession {
 public:
  explicit tlsSession(SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr) return;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    in_ = in;
    out_ = out;
    SSL_set_bio(ssl_, in, out);
    SSL_set_accept_state(ssl_);
  }
  ~tlsSession() {
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees the buffers too
  }
  tlsSession(const tlsSession&) = delete;
  tlsSession& operator=(const tlsSession&) = delete;

  bool Ok() const { return ssl_ != nullptr; }

  // Takes bytes from the client; true while the handshake is still under way
  // and going well, false once it has failed.
  bool Handshake(std::string_view received, bool* done, rawsock::Handle client) {
    std::lock_guard lock(mu_);
    BIO_write(in_, received.data(), static_cast<int>(received.size()));
    const int r = SSL_do_handshake(ssl_);
    const bool sent = flush(client);
    if (r == 1) {
      *done = true;
      return sent;
    }
    ERR_clear_error();
    return sent && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
  }

  // Decrypts bytes from the client into `plain`; false once the client closed
  // the TLS session or sent something that is not TLS.
  bool Decrypt(std::string_view received, std::string* plain, rawsock::Handle client) {
    std::lock_guard lock(mu_);
    BIO_write(in_, received.data(), static_cast<int>(received.size()));
    char buf[16384];
    for (;;) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        plain->append(buf, static_cast<size_t>(n));
        continue;
      }
      const int e = SSL_get_error(ssl_, n);
      ERR_clear_error();
      // Reading may have produced records of its own (a session ticket, a key update).
      const bool sent = flush(client);
      return sent && e == SSL_ERROR_WANT_READ;
    }
  }

  // Encrypts the backend's bytes and sends them to the client.
  bool Encrypt(std::string_view plain, rawsock::Handle client) {
    std::lock_guard lock(mu_);
    while (!plain.empty()) {
      const int n = SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      plain.remove_prefix(static_cast<size_t>(n));
    }
    return flush(client);
  }

 private:
  // Sends what OpenSSL has written, in order (the lock is held).
  bool flush(rawsock::Handle client) {
    char buf[16384];
    while (BIO_ctrl_pending(out_) > 0) {
      const int n = BIO_read(out_, buf, sizeof buf);
      if (n <= 0) break;
      if (!rawsock::SendAll(client, std::string_view(buf, static_cast<size_t>(n)))) return false;
    }
    return true;
  }

  std::mutex mu_;
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

}  // namespace

struct TLSFront::Context {
  SSL_CTX* Handle = nullptr;
  ~Context() {
    if (Handle != nullptr) SSL_CTX_free(Handle);
  }
};

TLSFront::TLSFront(const PEMPair& identity, int backend_port)
    : ctx_(std::make_unique<Context>()), backendPort_(backend_port) {
  ctx_->Handle = SSL_CTX_new(TLS_server_method());
  if (ctx_->Handle == nullptr) return;
  auto pem = [](const std::string& text) {
    return std::unique_ptr<BIO, decltype(&BIO_free)>(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  };
  auto cert_bio = pem(identity.Cert);
  auto key_bio = pem(identity.Key);
  X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  const bool loaded = cert != nullptr && key != nullptr &&
                      SSL_CTX_use_certificate(ctx_->Handle, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx_->Handle, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) return;
  acceptor_.Start([this](rawsock::Handle socket) { serve(socket); });
}

TLSFront::~TLSFront() { Stop(); }

std::string TLSFront::URL(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(acceptor_.Port());
}

void TLSFront::Stop() { acceptor_.Stop(); }

void TLSFront::serve(rawsock::Handle client) {
  tlsSession session(ctx_->Handle);
  bool shaken = false;
  bool ok = session.Ok();
  while (ok && !shaken && !stopping_.load()) {
    auto got = rawsock::Receive(client, kSlice);
    if (!got) continue;
    // A client that refuses the certificate ends here, with an alert or by closing.
    ok = !got->empty() && session.Handshake(*got, &shaken, client);
  }
  if (ok && shaken) ++handshakes_;
  const rawsock::Handle upstream =
      ok && shaken ? rawsock::ConnectLoopback(backendPort_) : rawsock::kInvalid;
  if (upstream != rawsock::kInvalid) {
    // Data the client sent right behind its last handshake message is in the buffers already.
    std::string early;
    bool open =
        session.Decrypt("", &early, client) && (early.empty() || rawsock::SendAll(upstream, early));
    std::atomic<bool> done{!open};
    std::thread back([&] {
      while (!stopping_.load() && !done.load()) {
        auto got = rawsock::Receive(upstream, kSlice);
        if (!got) continue;
        if (got->empty() || !session.Encrypt(*got, client)) break;
      }
      done.store(true);
    });
    while (!stopping_.load() && !done.load()) {
      auto got = rawsock::Receive(client, kSlice);
      if (!got) continue;
      std::string plain;
      const bool open = !got->empty() && session.Decrypt(*got, &plain, client);
      if (!plain.empty() && !rawsock::SendAll(upstream, plain)) break;
      if (!open) break;
    }
    done.store(true);
    back.join();
    rawsock::Close(upstream);
  }
  rawsock::Close(client);
}

}  // namespace vexa::testing
