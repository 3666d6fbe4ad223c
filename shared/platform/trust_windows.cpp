#include <string>

#include "shared/platform/trust.h"

namespace vexa::platform {

// Schannel checks peers against the Windows certificate store itself.
std::optional<std::string> CertificateBundle() { return std::nullopt; }
std::optional<std::string> CertificateDirectory() { return std::nullopt; }

std::string TrustStoreDescription() { return "the Windows certificate store"; }

std::string TrustAdvice() {
  return "import its certificate into the Windows certificate store, under Trusted Root "
         "Certification "
         "Authorities (certmgr.msc)";
}

}  // namespace vexa::platform
