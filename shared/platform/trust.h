// Where this system keeps the certificate authorities that TLS peers are
// checked against.
//
// A program built on one Linux distribution runs on others, and each keeps its
// bundle of trusted certificates at its own path; the one compiled into the
// TLS library is the building system's. Windows has a system store of its
// own, which Schannel reads directly. macOS keeps its roots in the Keychain
// and a copy of them in /etc/ssl/cert.pem, the file OpenSSL reads there; what
// is added to the Keychain alone is not in that file.
//
// Thread safety: pure function of the environment and the file system.
#pragma once

#include <optional>
#include <string>

namespace vexa::platform {

// The file of trusted certificates to use: SSL_CERT_FILE when set, else the
// first of the usual places that exists; nullopt where the system's own store
// serves (or no bundle is found, leaving the TLS library's default).
std::optional<std::string> CertificateBundle();
// A directory of hashed certificates from SSL_CERT_DIR, when set.
std::optional<std::string> CertificateDirectory();

// Where trusted authorities come from, for people: "/etc/ssl/certs/ca-certificates.crt",
// "/opt/corp.pem (from SSL_CERT_FILE)", "the Windows certificate store".
std::string TrustStoreDescription();
// How to make a company's own certificate authority trusted, as a clause that
// follows "to trust your company's certificate authority, ". No final full stop.
std::string TrustAdvice();

}  // namespace vexa::platform
