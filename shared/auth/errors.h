// The sign-in errors: fixed values that sign-in code returns and wraps, and
// that callers recognise with err.Is(...) through any chain of wrapping.
#pragma once

#include "shared/core/error.h"

namespace vexa::auth {

inline constexpr Sentinel ErrNotAuthenticated{
    "Not authenticated with VEXA. Run `vexa-mcp login`, or set VEXA_API_KEY."};
inline constexpr Sentinel ErrWrongBackend{
    "These VEXA credentials are for a different VEXA. Run `vexa-mcp login` to authenticate here."};
inline constexpr Sentinel ErrLoginTimedOut{
    "Timed out waiting for browser approval. Run `vexa-mcp login` to try again."};
inline constexpr Sentinel ErrLoginDeclined{
    "Login was declined in the browser. Run `vexa-mcp login` to try again."};
inline constexpr Sentinel ErrListener{"could not start the local login listener"};

}  // namespace vexa::auth
