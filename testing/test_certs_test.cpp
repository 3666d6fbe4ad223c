#include "testing/test_certs.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace vexa::testing {
namespace {

// What OpenSSL's own verifier says of `leaf` for a client that trusts `trusted`
// and wants the peer to be `host`; X509_V_OK when it would accept it.
int verify(const std::string& trusted, const std::string& leaf, const std::string& host) {
  auto read = [](const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return std::unique_ptr<X509, decltype(&X509_free)>(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  };
  auto ca = read(trusted);
  auto cert = read(leaf);
  if (!ca || !cert) return -1;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host == "127.0.0.1") {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

// Each kind of certificate fails a real verifier for the reason it was made
// for, and only that one, so tests built on them see the failure they mean.
TEST(TestCertsTest, EachKindFailsVerificationForItsOwnReason) {
  auto ca = TestCA::New();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto stranger = TestCA::New("someone else's CA");
  ASSERT_TRUE(stranger) << stranger.error().Message();

  struct Case {
    const char* name;
    const TestCA* issuer;
    LeafOptions wanted;
    const char* host;
    int want;
  } cases[] = {
      {"valid, by address", &*ca, LeafOptions{}, "127.0.0.1", X509_V_OK},
      {"valid, by name", &*ca, LeafOptions{}, "localhost", X509_V_OK},
      {"expired", &*ca, LeafOptions::Expired(), "127.0.0.1", X509_V_ERR_CERT_HAS_EXPIRED},
      {"not yet valid", &*ca, LeafOptions::NotYetValid(), "127.0.0.1", X509_V_ERR_CERT_NOT_YET_VALID},
      {"another name", &*ca, LeafOptions::ForName("backend.example"), "127.0.0.1",
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"unknown authority", &*stranger, LeafOptions{}, "127.0.0.1",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaf = c.issuer->Issue(c.wanted);
    ASSERT_TRUE(leaf) << leaf.error().Message();
    EXPECT_NE(leaf->Key.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(verify(ca->CertPEM(), leaf->Cert, c.host), c.want);
  }
}

}  // namespace
}  // namespace vexa::testing
