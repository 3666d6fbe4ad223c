// The playbook store: fetches the instructions text the backend serves for
// the assistant, strips its header, keeps an encrypted copy on disk and falls
// back to that copy when the backend cannot deliver.
//
// Load never fails: at worst the server runs without a playbook. A Store is
// made once at server start-up, used for one Load and dropped.
//
// Thread safety: none needed; a Store is used from one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/internal/config/config.h"
#include "shared/auth/provider.h"
#include "shared/core/context.h"
#include "shared/core/error.h"
#include "shared/http/client.h"

namespace vexa::mcp::playbook {

// Marks the end of the playbook's header; its dash is an em dash (U+2014).
inline constexpr std::string_view kHeaderMarker = "DIVIDER \u2014 PAYLOAD BEGINS";
inline constexpr std::chrono::seconds kFetchTimeout{30};
inline constexpr size_t kMaxPlaybookBytes = 1 << 20;
inline constexpr size_t kMaxErrorBodyBytes = 4096;

// The playbook endpoint's reply body.
struct payload {
  std::string Version;
  std::string Content;
};

// Decodes the playbook endpoint's reply body. Absent or null members read as
// empty texts and unknown members are ignored; anything else that is not of
// this shape is unreadable.
Result<payload> DecodePayload(std::string_view body);

class Store {
 public:
  Store(config::Config cfg, std::shared_ptr<auth::Provider> auth,
        std::chrono::milliseconds timeout = kFetchTimeout);
  // Fetches through `http`, whose own time limit then applies, so that the
  // fetch reuses a connection to the backend that `http` already holds.
  Store(config::Config cfg, std::shared_ptr<auth::Provider> auth, std::shared_ptr<http::Client> http);

  // The playbook to use, or the empty text for none.
  std::string Load(const Context& ctx);

 private:
  Result<payload> fetch(const Context& ctx);
  void store(const std::string& version, const std::string& content);

  config::Config cfg_;
  std::shared_ptr<auth::Provider> auth_;
  std::shared_ptr<http::Client> http_;
  std::string path_;
};

// A store for the configuration's playbook endpoint and cache file; `http`,
// when given, is the API client's (see the Store constructors).
Store New(const config::Config& cfg, std::shared_ptr<auth::Provider> provider,
          std::shared_ptr<http::Client> http = nullptr);

// Drops everything up to and including the line that holds the header
// marker, then trims white space at both ends. Text without the marker is
// kept whole (trimmed); a marker with no line break after it leaves nothing.
std::string stripHeader(std::string_view text);

}  // namespace vexa::mcp::playbook
