// Certificates made at test time, for TLS peers on 127.0.0.1: a certificate
// authority of the test's own, and server certificates it signs with the
// names and validity a test asks for (one for another name, one that has
// expired or is not valid yet, one from an authority nobody trusts).
//
// Keys are ECDSA P-256, so making a certificate takes well under a
// millisecond. Nothing is kept between runs: a test points SSL_CERT_FILE (or
// its client's CA option) at the authority it made and hands the server the
// leaf's files.
//
// Thread safety: a TestCA may be used from several threads at once once made;
// Issue does not change it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/core/error.h"

namespace vexa::testing {

// What a server certificate says about itself. Validity is relative to now.
struct LeafOptions {
  std::vector<std::string> DNSNames = {"localhost"};
  std::vector<std::string> IPAddresses = {"127.0.0.1"};
  std::chrono::seconds NotBefore = -std::chrono::hours(1);
  std::chrono::seconds NotAfter = std::chrono::hours(24);

  static LeafOptions Expired();                      // ended an hour ago
  static LeafOptions NotYetValid();                  // starts in a day
  static LeafOptions ForName(std::string dns_name);  // that name only, no address
};

// A certificate and its private key, PEM-encoded.
struct PEMPair {
  std::string Cert;
  std::string Key;
};

// Where WriteFiles put a pair.
struct PEMFiles {
  std::filesystem::path Cert;
  std::filesystem::path Key;
};

class TestCA {
 public:
  // A new authority whose self-signed certificate has `common_name` as its subject.
  static Result<TestCA> New(const std::string& common_name = "vexa-mcp test CA");
  ~TestCA();
  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;

  // The authority's own certificate, what a client trusts.
  const std::string& CertPEM() const;
  // A server certificate signed by this authority.
  Result<PEMPair> Issue(const LeafOptions& wanted) const;

 private:
  struct Impl;
  explicit TestCA(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes `pair` as <dir>/<name>.crt and <dir>/<name>.key.
Result<PEMFiles> WriteFiles(const PEMPair& pair, const std::filesystem::path& dir,
                            const std::string& name);
// Writes one PEM text to `file`.
Result<void> WritePEM(const std::string& pem, const std::filesystem::path& file);

}  // namespace vexa::testing
