#include <sys/stat.h>

#include <cstdlib>

#include "shared/platform/trust.h"

namespace vexa::platform {

namespace {

bool isFile(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> fromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> CertificateBundle() {
  if (auto file = fromEnv("SSL_CERT_FILE")) return file;
  // The places distributions keep theirs, as Go's crypto/x509 looks for them.
  static constexpr const char* kBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
      "/etc/ssl/cert.pem",                                  // Alpine, macOS, the BSDs
  };
  for (const char* path : kBundles) {
    if (isFile(path)) return std::string(path);
  }
  return std::nullopt;
}

std::optional<std::string> CertificateDirectory() { return fromEnv("SSL_CERT_DIR"); }

}  // namespace vexa::platform
