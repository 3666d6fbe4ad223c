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

std::optional<std::string> systemBundle() {
  // Where the distributions keep their bundle, most common first; the first
  // that is a regular file wins.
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

}  // namespace

std::optional<std::string> CertificateBundle() {
  if (auto file = fromEnv("SSL_CERT_FILE")) return file;
  // The system's bundle does not move while the program runs: looked for once.
  static const std::optional<std::string> found = systemBundle();
  return found;
}

std::optional<std::string> CertificateDirectory() { return fromEnv("SSL_CERT_DIR"); }

std::string TrustStoreDescription() {
  std::string out;
  if (auto file = fromEnv("SSL_CERT_FILE")) {
    out = *file + " (from SSL_CERT_FILE)";
  } else if (auto bundle = CertificateBundle()) {
    out = *bundle;
  } else {
    out = "the TLS library's own default";
  }
  if (auto dir = CertificateDirectory()) out += " and " + *dir + " (from SSL_CERT_DIR)";
  return out;
}

// The same advice serves a Mac as long as the TLS library reads these
// variables there too; one that uses the Keychain instead needs its own words.
std::string TrustAdvice() {
  if (auto file = fromEnv("SSL_CERT_FILE")) {
    return "add its certificate (PEM) to " + *file + ", the file SSL_CERT_FILE names";
  }
  const auto bundle = CertificateBundle();
  return "set SSL_CERT_FILE to a PEM file that holds its certificate along with the authorities "
         "of " +
         (bundle ? *bundle : std::string("the system's bundle")) +
         ", or SSL_CERT_DIR to a directory of hashed certificates that holds it";
}

}  // namespace vexa::platform
