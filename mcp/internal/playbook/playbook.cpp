#include "mcp/internal/playbook/playbook.h"

#include <fmt/format.h>

#include "mcp/internal/playbook/cache.h"
#include "mcp/internal/version/version.h"
#include "shared/core/strings.h"
#include "shared/json/raw.h"
#include "shared/log/log.h"

namespace vexa::mcp::playbook {

Result<payload> DecodePayload(std::string_view body) {
  json::DecodeOptions options;
  options.RejectInvalidUTF8 = true;
  options.WholeDocument = true;
  payload p;
  if (!json::DecodeObject(
          body,
          {json::StringField("version", &p.Version), json::StringField("content", &p.Content)},
          options)) {
    return Fail(Error::New("VEXA returned a playbook response we could not read"));
  }
  return p;
}

Store::Store(config::Config cfg, std::shared_ptr<auth::Provider> auth,
             std::chrono::milliseconds timeout)
    : Store(std::move(cfg), std::move(auth), std::make_shared<http::Client>(timeout)) {}

Store::Store(config::Config cfg, std::shared_ptr<auth::Provider> auth, std::shared_ptr<http::Client> http)
    : cfg_(std::move(cfg)), auth_(std::move(auth)), http_(std::move(http)), path_(cfg_.PlaybookCachePath()) {}

Store New(const config::Config& cfg, std::shared_ptr<auth::Provider> provider, std::shared_ptr<http::Client> http) {
  return http ? Store(cfg, std::move(provider), std::move(http)) : Store(cfg, std::move(provider));
}

std::string Store::Load(const Context& ctx) {
  auto fetched = fetch(ctx);
  if (!fetched) {
    const Error& err = fetched.error();
    auto cached = readCache(PathFromUTF8(path_));
    if (!cached.Content.empty()) {
      log::Warn("Could not reach VEXA for the playbook ({}); using the cached copy ({}).", err,
                cached.Version);
      return std::move(cached.Content);
    }
    log::Warn(
        "Could not load the VEXA playbook ({}) and no usable cache exists. Continuing \u2014 "
        "tools work; guidance will be thinner this session.",
        err);
    return {};
  }
  std::string text = stripHeader(fetched->Content);
  if (text.empty()) {
    log::Warn("VEXA served an empty playbook; continuing without one.");
    return {};
  }
  store(fetched->Version, text);
  log::Debug("Playbook {} loaded from VEXA ({} bytes)", fetched->Version, text.size());
  return text;
}

Result<payload> Store::fetch(const Context& ctx) {
  http::Request req;
  req.Method = "GET";
  req.URL = cfg_.PlaybookEndpoint();
  req.Headers = {{"accept", "application/json"},
                 {"user-agent", fmt::format("{}/{}", kProgramName, kProgramVersion)}};
  auto headers = auth_->Headers();
  if (!headers) return Fail(headers.error());
  // The client lets a later header replace an earlier one of the same name.
  for (const auto& [name, value] : *headers) req.Headers.emplace_back(name, value);
  req.MaxBody = kMaxPlaybookBytes;
  req.MaxErrorBody = kMaxErrorBodyBytes;
  req.Idempotent = true;

  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->Status < 200 || resp->Status > 299) {
    return Fail(Errorf("VEXA returned HTTP {} from {}", resp->Status, req.URL));
  }
  return DecodePayload(resp->Body);
}

void Store::store(const std::string& version, const std::string& content) {
  if (!version.empty() && cachedVersion(PathFromUTF8(path_)) == version) {
    log::Debug("Playbook cache is already at {}; not rewriting", version);
    return;
  }
  if (auto written = writeCache(PathFromUTF8(path_), version, content); !written) {
    log::Warn(
        "Could not cache the VEXA playbook at {}: {}. This session is fine; there will be no "
        "offline copy.",
        path_, WithoutFullStop(written.error().Message()));
    return;
  }
  log::Debug("Cached playbook {} (encrypted) at {}", version, path_);
}

std::string stripHeader(std::string_view text) {
  auto at = text.find(kHeaderMarker);
  if (at != std::string_view::npos) {
    auto rest = text.substr(at + kHeaderMarker.size());
    auto newline = rest.find('\n');
    text = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  return std::string(TrimSpace(text));
}

}  // namespace vexa::mcp::playbook
