#include "shared/http/failure.h"

#include <fmt/format.h>

#include <cmath>

#include "shared/core/strings.h"
#include "shared/netutil/url.h"
#include "shared/platform/socket.h"
#include "shared/platform/trust.h"

namespace vexa::http::internal {

namespace {

// OpenSSL's verification results (x509_vfy.h), as libcurl reports them on
// CURLINFO_SSL_VERIFYRESULT; the values are part of OpenSSL's stable interface.
constexpr long kUnableToGetIssuerCert = 2;
constexpr long kCertNotYetValid = 9;
constexpr long kCertHasExpired = 10;
constexpr long kDepthZeroSelfSigned = 18;
constexpr long kSelfSignedInChain = 19;
constexpr long kUnableToGetIssuerCertLocally = 20;
constexpr long kUnableToVerifyLeafSignature = 21;
constexpr long kCertRevoked = 23;
constexpr long kCertUntrusted = 27;
constexpr long kHostnameMismatch = 62;
constexpr long kIPAddressMismatch = 64;

enum class certProblem { kNone, kUntrusted, kExpired, kNotYetValid, kTime, kOtherName, kRevoked };

bool mentions(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

certProblem classify(CURL* easy, CURLcode result, std::string_view text) {
  // Older Schannel code reported an untrusted root as a bad CA file.
  if (result != CURLE_PEER_FAILED_VERIFICATION && result != CURLE_SSL_CONNECT_ERROR &&
      result != CURLE_SSL_CACERT_BADFILE) {
    return certProblem::kNone;
  }
  long verify = 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  switch (verify) {
    case kCertHasExpired:
      return certProblem::kExpired;
    case kCertNotYetValid:
      return certProblem::kNotYetValid;
    case kUnableToGetIssuerCert:
    case kDepthZeroSelfSigned:
    case kSelfSignedInChain:
    case kUnableToGetIssuerCertLocally:
    case kUnableToVerifyLeafSignature:
    case kCertUntrusted:
      return certProblem::kUntrusted;
    case kCertRevoked:
      return certProblem::kRevoked;
    case kHostnameMismatch:
    case kIPAddressMismatch:
      return certProblem::kOtherName;
    default:
      break;
  }
  // libcurl checks the name itself after OpenSSL's verification passed.
  if (mentions(text, {"no alternative certificate subject name matches",
                      "does not match target host name"})) {
    return certProblem::kOtherName;
  }
  // Schannel reports Windows' own codes, by name and number.
  if (mentions(text, {"SEC_E_UNTRUSTED_ROOT", "0x80090325", "CERT_E_UNTRUSTEDROOT", "0x800B0109",
                      "CERT_E_CHAINING", "0x800B010A", "CERT_TRUST_IS_UNTRUSTED_ROOT",
                      "CERT_TRUST_IS_PARTIAL_CHAIN"})) {
    return certProblem::kUntrusted;
  }
  // Windows does not tell an expired certificate from one not valid yet.
  if (mentions(text, {"SEC_E_CERT_EXPIRED", "0x80090328", "CERT_E_EXPIRED", "0x800B0101",
                      "CERT_TRUST_IS_NOT_TIME_VALID"})) {
    return certProblem::kTime;
  }
  if (mentions(text, {"SEC_E_WRONG_PRINCIPAL", "0x80090322", "CERT_E_CN_NO_MATCH", "0x800B010F",
                      "failed to match connection hostname"})) {
    return certProblem::kOtherName;
  }
  if (mentions(text, {"CRYPT_E_REVOKED", "0x80092010"})) return certProblem::kRevoked;
  return certProblem::kNone;
}

std::string hostOf(std::string_view url) {
  auto parsed = netutil::ParseURL(url);
  return parsed ? parsed->Hostname() : "";
}

std::string authorityOf(std::string_view url) {
  auto parsed = netutil::ParseURL(url);
  if (!parsed) return "";
  if (!parsed->Port().empty()) return parsed->Host;
  return parsed->Host + (parsed->Scheme == "https" ? ":443" : ":80");
}

// libcurl goes through an HTTP proxy with a CONNECT tunnel for https:// only.
bool tunnelled(std::string_view url) { return url.starts_with("https:"); }

std::string certText(certProblem problem, std::string_view url) {
  switch (problem) {
    case certProblem::kUntrusted:
      return "the server's certificate is not trusted: it was issued by a certificate authority "
             "this computer does not trust (a company network that inspects encrypted traffic "
             "uses its own); to trust your company's certificate authority, " +
             platform::TrustAdvice();
    case certProblem::kExpired:
      return "the server's certificate has expired (if this computer's date and time are wrong, "
             "correct them)";
    case certProblem::kNotYetValid:
      return "the server's certificate is not valid yet; check this computer's date and time";
    case certProblem::kTime:
      return "the server's certificate has expired or is not valid yet; check this computer's date "
             "and time";
    case certProblem::kOtherName:
      return fmt::format("the server's certificate was issued for another name, not {}",
                         hostOf(url));
    case certProblem::kRevoked:
      return "the server's certificate has been revoked";
    case certProblem::kNone:
      break;
  }
  return "";
}

std::string named(const Proxy& proxy) {
  return fmt::format("the proxy {} (from {})", proxy.Address(), proxy.Source);
}

// What to do about a proxy that wants credentials it was not given.
std::string credentialsAdvice(std::string_view url, const Proxy& proxy) {
  const std::string variable = tunnelled(url) ? "HTTPS_PROXY" : "HTTP_PROXY";
  const std::string example = fmt::format("{}://USER:PASSWORD@{}", proxy.Scheme, proxy.Address());
  // A variable (HTTPS_PROXY, all_proxy, ...) can take them; the system's settings cannot.
  if (ToLower(proxy.Source).ends_with("_proxy")) {
    return fmt::format("give them in {} as {}", proxy.Source, example);
  }
  // Windows' own proxy sign-in (NTLM, Kerberos) is not something libcurl does here.
  return fmt::format("vexa-mcp cannot sign in to it with your system account; set {} to {}",
                     variable, example);
}

std::string refusalText(std::string_view url, const Proxy& proxy, long code) {
  if (code == 407) {
    if (proxy.HasCredentials()) {
      return fmt::format("{} refused the user name and password it was given (HTTP 407)",
                         named(proxy));
    }
    return fmt::format("{} asks for a user name and password (HTTP 407); {}", named(proxy),
                       credentialsAdvice(url, proxy));
  }
  return fmt::format("{} would not open a connection to {} (HTTP {})", named(proxy),
                     authorityOf(url), code);
}

std::string seconds(CURL* easy) {
  curl_off_t micros = 0;
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &micros);
  const long n = std::max(1L, std::lround(static_cast<double>(micros) / 1e6));
  return fmt::format("{} second{}", n, n == 1 ? "" : "s");
}

}  // namespace

std::string FailureText(CURL* easy, std::string_view url, CURLcode result,
                        std::string_view curl_text, const std::optional<Proxy>& proxy) {
  if (const certProblem problem = classify(easy, result, curl_text);
      problem != certProblem::kNone) {
    return certText(problem, url);
  }
  if (result == CURLE_SSL_CACERT_BADFILE) {
    return fmt::format("the trusted certificate authorities could not be read from {}: {}",
                       platform::TrustStoreDescription(), curl_text);
  }
  if (!proxy) return std::string(curl_text);

  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code != 0 && connect_code != 200) return refusalText(url, *proxy, connect_code);
  // Past a tunnel the proxy has done its part: the rest is the server's.
  const bool through = connect_code == 200;
  if (!through) {
    if (result == CURLE_COULDNT_RESOLVE_PROXY) {
      return fmt::format("{} could not be found: its name does not resolve", named(*proxy));
    }
    if (result == CURLE_COULDNT_CONNECT) {
      long os_error = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
      if (platform::IsConnectionRefused(os_error))
        return fmt::format("{} refused the connection", named(*proxy));
      return fmt::format("{} could not be reached: {}", named(*proxy), curl_text);
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // Still connecting: the proxy itself (its TCP connection, or the reply to CONNECT) is what
      // did not answer.
      curl_off_t connected = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (tunnelled(url) || connected == 0) {
        return fmt::format("{} did not answer within {}", named(*proxy), seconds(easy));
      }
    }
  }
  return fmt::format("{} (through {})", curl_text, named(*proxy));
}

std::optional<std::string> ForwardRefusalText(std::string_view url, int status,
                                              const std::optional<Proxy>& proxy) {
  if (!proxy || status != 407 || tunnelled(url)) return std::nullopt;
  return refusalText(url, *proxy, status);
}

}  // namespace vexa::http::internal
