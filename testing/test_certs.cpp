#include "testing/test_certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <utility>

namespace vexa::testing {

namespace {

struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct certFree {
  void operator()(X509* c) const { X509_free(c); }
};
using key = std::unique_ptr<EVP_PKEY, keyFree>;
using cert = std::unique_ptr<X509, certFree>;

Error sslError(const char* what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Errorf("{}: {}", what, text);
}

Result<key> newKey() {
  key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(sslError("making a P-256 key"));
  return key;
}

// Adds one X.509v3 extension in OpenSSL's configuration syntax.
Result<void> addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Fail(sslError("making a certificate extension"));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(sslError("adding a certificate extension"));
  return {};
}

// An unsigned certificate for `key` named `common_name`, valid from now +
// not_before to now + not_after, issued by `issuer` (or by itself when that is
// null); the caller adds extensions and signs it.
Result<cert> makeCert(EVP_PKEY* key, const std::string& common_name,
                      std::chrono::seconds not_before, std::chrono::seconds not_after,
                      X509* issuer) {
  cert cert(X509_new());
  if (!cert) return Fail(sslError("making a certificate"));
  X509_set_version(cert.get(), 2);  // v3
  // A random serial: two certificates of one authority must never share one.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(sslError("making a serial number"));
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_set =
      bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!serial_set) return Fail(sslError("setting the serial number"));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  if (X509_set_pubkey(cert.get(), key) != 1) return Fail(sslError("setting the public key"));
  return cert;
}

Result<std::string> pem(X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return Fail(sslError("making a memory BIO"));
  const bool ok = cert != nullptr ? PEM_write_bio_X509(bio, cert) == 1
                                  : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
                                                             nullptr) == 1;
  std::string out;
  if (ok) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  if (!ok) return Fail(sslError("writing PEM"));
  return out;
}

std::string join(const std::vector<std::string>& parts, const char* prefix) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += prefix;
    out += p;
  }
  return out;
}

}  // namespace

LeafOptions LeafOptions::Expired() {
  LeafOptions s;
  s.NotBefore = -std::chrono::hours(48);
  s.NotAfter = -std::chrono::hours(1);
  return s;
}

LeafOptions LeafOptions::NotYetValid() {
  LeafOptions s;
  s.NotBefore = std::chrono::hours(24);
  s.NotAfter = std::chrono::hours(48);
  return s;
}

LeafOptions LeafOptions::ForName(std::string dns_name) {
  LeafOptions s;
  s.DNSNames = {std::move(dns_name)};
  s.IPAddresses.clear();
  return s;
}

struct TestCA::Impl {
  key Key;
  cert Cert;
  std::string CertPem;
};

TestCA::TestCA(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestCA::~TestCA() = default;
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;

Result<TestCA> TestCA::New(const std::string& common_name) {
  auto impl = std::make_unique<Impl>();
  auto key = newKey();
  if (!key) return Fail(key.error());
  impl->Key = std::move(*key);
  auto cert = makeCert(impl->Key.get(), common_name, -std::chrono::hours(24),
                       std::chrono::hours(24 * 30), nullptr);
  if (!cert) return Fail(cert.error());
  impl->Cert = std::move(*cert);
  X509* c = impl->Cert.get();
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto ok = addExtension(c, c, nid, value); !ok) return Fail(ok.error());
  }
  if (X509_sign(c, impl->Key.get(), EVP_sha256()) == 0)
    return Fail(sslError("signing the CA certificate"));
  auto text = pem(c, nullptr);
  if (!text) return Fail(text.error());
  impl->CertPem = std::move(*text);
  return TestCA(std::move(impl));
}

const std::string& TestCA::CertPEM() const { return impl_->CertPem; }

Result<PEMPair> TestCA::Issue(const LeafOptions& wanted) const {
  auto key = newKey();
  if (!key) return Fail(key.error());
  const std::string cn = !wanted.DNSNames.empty()      ? wanted.DNSNames.front()
                         : !wanted.IPAddresses.empty() ? wanted.IPAddresses.front()
                                                      : std::string("vexa-mcp test server");
  auto cert = makeCert(key->get(), cn, wanted.NotBefore, wanted.NotAfter, impl_->Cert.get());
  if (!cert) return Fail(cert.error());
  X509* c = cert->get();
  std::string names = join(wanted.DNSNames, "DNS:");
  const std::string ips = join(wanted.IPAddresses, "IP:");
  if (!ips.empty()) names += (names.empty() ? "" : ",") + ips;
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (!names.empty()) extensions.emplace_back(NID_subject_alt_name, names);
  for (const auto& [nid, value] : extensions) {
    if (auto ok = addExtension(c, impl_->Cert.get(), nid, value); !ok) return Fail(ok.error());
  }
  if (X509_sign(c, impl_->Key.get(), EVP_sha256()) == 0)
    return Fail(sslError("signing a server certificate"));
  auto cert_pem = pem(c, nullptr);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = pem(nullptr, key->get());
  if (!key_pem) return Fail(key_pem.error());
  return PEMPair{std::move(*cert_pem), std::move(*key_pem)};
}

Result<void> WritePEM(const std::string& pem, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << pem;
  out.close();
  if (!out) return Fail(Errorf("could not write {}", file.string()));
  return {};
}

Result<PEMFiles> WriteFiles(const PEMPair& pair, const std::filesystem::path& dir,
                            const std::string& name) {
  PEMFiles files{dir / (name + ".crt"), dir / (name + ".key")};
  if (auto ok = WritePEM(pair.Cert, files.Cert); !ok) return Fail(ok.error());
  if (auto ok = WritePEM(pair.Key, files.Key); !ok) return Fail(ok.error());
  return files;
}

}  // namespace vexa::testing
