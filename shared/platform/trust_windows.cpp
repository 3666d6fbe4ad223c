#include "shared/platform/trust.h"

namespace vexa::platform {

// Schannel checks peers against the Windows certificate store itself.
std::optional<std::string> CertificateBundle() { return std::nullopt; }
std::optional<std::string> CertificateDirectory() { return std::nullopt; }

}  // namespace vexa::platform
