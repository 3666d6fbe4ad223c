#include "shared/platform/trust.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/env_guard.h"

namespace vexa::platform {
namespace {

TEST(TrustTest, TheEnvironmentNamesTheBundleElseTheSystemsOwnIsFound) {
  testing::EnvGuard env({"SSL_CERT_FILE", "SSL_CERT_DIR"});
  env.Set("SSL_CERT_FILE", "/opt/certs/bundle.pem");
  env.Set("SSL_CERT_DIR", "/opt/certs");
  EXPECT_EQ(CertificateBundle(), "/opt/certs/bundle.pem");
  EXPECT_EQ(CertificateDirectory(), "/opt/certs");
  env.Set("SSL_CERT_FILE", "");
  env.Unset("SSL_CERT_DIR");
  auto bundle = CertificateBundle();
  ASSERT_TRUE(bundle.has_value()) << "the machine running the tests keeps its certificates somewhere known";
  EXPECT_TRUE(std::filesystem::is_regular_file(*bundle)) << *bundle;
  EXPECT_EQ(CertificateDirectory(), std::nullopt);
}

}  // namespace
}  // namespace vexa::platform
