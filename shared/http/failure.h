// An exchange libcurl could not complete, told in plain words: which proxy
// failed (and the setting that chose it) and how, what is wrong with a
// server's certificate and how to trust a company's own certificate
// authority; anything else in libcurl's own words, with the proxy it went
// through. The texts are details that callers put after a colon of their own
// ("Cannot reach VEXA backend at URL: ..."), so they end without a full stop.
//
// Internal to the http package. Thread safety: the handle is only read; one
// call per handle at a time.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "shared/http/proxy.h"

namespace vexa::http::internal {

// The text for an exchange with `url` on `easy` that ended with `result` (not
// CURLE_OK), whose libcurl message is `curl_text`, through `proxy` when it
// went through one.
std::string FailureText(CURL* easy, std::string_view url, CURLcode result,
                        std::string_view curl_text, const std::optional<Proxy>& proxy);

// The text for a proxy that answered a request for `url` it was to forward
// (http://, no tunnel) with `status` itself, or nullopt when `status` is not
// the proxy's own refusal.
std::optional<std::string> ForwardRefusalText(std::string_view url, int status,
                                              const std::optional<Proxy>& proxy);

}  // namespace vexa::http::internal
