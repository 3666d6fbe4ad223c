#include "shared/platform/proxy.h"

namespace vexa::platform {

// Linux keeps proxies in the environment only. macOS keeps its own in the
// System Configuration framework (SCDynamicStoreCopyProxies); until a macOS
// source reads them, a Mac uses the environment as Linux does.
std::optional<SystemProxySettings> SystemProxyFor(const std::string&) { return std::nullopt; }

}  // namespace vexa::platform
