#include "testing/fake_oauth.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "shared/crypto/crypto.h"
#include "shared/http/pool.h"
#include "shared/netutil/url.h"

namespace vexa::testing {

namespace {

using json = nlohmann::json;

// The S256 challenge of a PKCE verifier: SHA-256 of its text, unpadded
// base64url. The encoding is the crypto module's, which its own tests check
// against RFC 4648's vectors.
std::string challengeOf(const std::string& verifier) {
  auto digest = crypto::SHA256(verifier);
  return digest ? crypto::Base64URLEncodeNoPad(*digest) : std::string();
}

// Parses an urlencoded form; nullopt when it is malformed or a field repeats.
std::optional<std::map<std::string, std::string>> parseForm(const std::string& body) {
  std::map<std::string, std::string> form;
  size_t pos = 0;
  while (pos <= body.size() && !body.empty()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string_view pair(body.data() + pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      auto key = netutil::QueryUnescape(pair.substr(0, eq));
      auto value = netutil::QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (!key || !value) return std::nullopt;
      if (!form.emplace(*key, *value).second) return std::nullopt;
    }
    pos = amp + 1;
  }
  return form;
}

void sendJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void tokenError(httplib::Response& res, int status, const std::string& error,
                const std::string& description) {
  sendJSON(res, status, json{{"error", error}, {"error_description", description}});
}

}  // namespace

FakeOAuth::FakeOAuth() : FakeOAuth(Options{}) {}

FakeOAuth::FakeOAuth(Options options) : options_(std::move(options)) {
  tokenReply_.Account = options_.Account;
  server_ = std::make_unique<httplib::Server>();
  mount(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake OAuth server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the loop runs, so wait for it (bounded).
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeOAuth::FakeOAuth(httplib::Server& host, Options options) : options_(std::move(options)) {
  tokenReply_.Account = options_.Account;
  mount(host);
}

FakeOAuth::~FakeOAuth() {
  Stop();
  if (!server_) return;
  http::Pool::Process()->CloseIdle();  // or each kept connection holds a thread until it times out
  server_->stop();
  thread_.join();
}

void FakeOAuth::mount(httplib::Server& server) {
  server.Post("/oauth/cli/token", [this](const httplib::Request& req, httplib::Response& res) {
    handleToken(req, res);
  });
  server.Get("/oauth/cli/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    handleAuthorize(req, res);
  });
}

std::string FakeOAuth::URL() const {
  return server_ ? "http://127.0.0.1:" + std::to_string(port_) : std::string();
}

void FakeOAuth::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void FakeOAuth::SetTokenShape(TokenReply reply) {
  std::lock_guard lock(mu_);
  tokenReply_ = std::move(reply);
}

void FakeOAuth::SetTokenReply(CannedReply reply) {
  TokenReply scripted;
  scripted.Status = reply.Status;
  scripted.Body = std::move(reply.Body);
  scripted.ContentType = std::move(reply.ContentType);
  SetTokenShape(std::move(scripted));
}

void FakeOAuth::PushTokenReply(TokenReply reply) {
  std::lock_guard lock(mu_);
  nextTokenReplies_.push_back(std::move(reply));
}

void FakeOAuth::SetTokenDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void FakeOAuth::SetAuthorize(AuthorizeOutcome outcome, std::string error) {
  std::lock_guard lock(mu_);
  authorize_ = outcome;
  authorizeError_ = std::move(error);
}

void FakeOAuth::SetAuthorizeError(std::string error) {
  const AuthorizeOutcome outcome =
      error.empty() ? AuthorizeOutcome::kApprove : AuthorizeOutcome::kError;
  SetAuthorize(outcome, std::move(error));
}

void FakeOAuth::AcceptRefreshToken(const std::string& token) {
  std::lock_guard lock(mu_);
  refreshTokens_.insert(token);
}

void FakeOAuth::RevokeRefreshToken(const std::string& token) {
  std::lock_guard lock(mu_);
  refreshTokens_.erase(token);
}

void FakeOAuth::SetSingleUseRefreshTokens(bool single_use) {
  std::lock_guard lock(mu_);
  singleUseRefresh_ = single_use;
}

std::pair<std::string, std::string> FakeOAuth::IssueTokens() {
  std::lock_guard lock(mu_);
  std::string access = newName("at", "refreshed-access-" + std::to_string(++serial_));
  std::string refresh = newName("rt", "refreshed-refresh-" + std::to_string(++serial_));
  refreshTokens_.insert(refresh);
  if (options_.AccessIssued) options_.AccessIssued(access);
  return {access, refresh};
}

std::vector<FakeOAuth::TokenRequest> FakeOAuth::TokenRequests() const {
  std::lock_guard lock(mu_);
  return tokenRequests_;
}

std::vector<std::string> FakeOAuth::AuthorizeQueries() const {
  std::lock_guard lock(mu_);
  return authorizeQueries_;
}

std::string FakeOAuth::IssuedAccessToken() const {
  std::lock_guard lock(mu_);
  return issuedAccess_;
}

int FakeOAuth::RefreshCount() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

int FakeOAuth::ExchangeCount() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

bool FakeOAuth::wait(std::chrono::milliseconds d) const {
  if (d.count() <= 0) return true;
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

std::string FakeOAuth::newName(const char* kind, std::string readable) {
  if (!options_.RandomSecrets) return readable;
  constexpr size_t kRandomBytes = 18;
  auto random = crypto::RandomBytes(kRandomBytes);
  std::string raw = random ? std::move(*random) : std::string(kRandomBytes, '\0');
  if (!random) {
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(serial_ * 131 + i);
  }
  return std::string(kind) + "-" + std::to_string(++serial_) + "-" +
         crypto::Base64URLEncodeNoPad(raw);
}

void FakeOAuth::handleToken(const httplib::Request& req, httplib::Response& res) {
  if (options_.Observer) options_.Observer(req);
  TokenReply shape;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    tokenRequests_.push_back({req.body, req.get_header_value("Content-Type"),
                              req.get_header_value("Accept"), req.get_header_value("User-Agent")});
    if (!nextTokenReplies_.empty()) {
      shape = std::move(nextTokenReplies_.front());
      nextTokenReplies_.pop_front();
    } else {
      shape = tokenReply_;
    }
    delay = delay_ + shape.Delay;
  }
  if (!wait(delay)) {
    res.status = 503;
    return;
  }
  if (shape.Body) {
    res.status = shape.Status;
    res.set_content(*shape.Body, shape.ContentType);
    return;
  }
  if (!shape.Error.empty()) {
    json body = {{"error", shape.Error}};
    if (!shape.ErrorDescription.empty()) body["error_description"] = shape.ErrorDescription;
    sendJSON(res, shape.Status, body);
    return;
  }

  auto form = parseForm(req.body);
  if (!form) return tokenError(res, 400, "invalid_request", "malformed form or repeated field");
  auto field = [&](const char* name) {
    auto it = form->find(name);
    return it == form->end() ? std::string() : it->second;
  };
  if (field("client_id") != kClientID) {
    return tokenError(res, 401, "invalid_client", "unknown client_id");
  }

  const std::string grant = field("grant_type");
  std::unique_lock lock(mu_);
  const bool exchange = grant == "authorization_code";
  if (exchange) {
    auto it = codes_.find(field("code"));
    if (it == codes_.end()) {
      lock.unlock();
      return tokenError(res, 400, "invalid_grant", "unknown or already used authorization code");
    }
    IssuedCode issued = it->second;
    codes_.erase(it);  // a code is good for one exchange, right or wrong
    if (field("redirect_uri") != issued.RedirectURI) {
      lock.unlock();
      return tokenError(res, 400, "invalid_grant",
                        "redirect_uri does not match the authorize request");
    }
    if (challengeOf(field("code_verifier")) != issued.Challenge) {
      lock.unlock();
      return tokenError(res, 400, "invalid_grant", "PKCE verification failed");
    }
    ++exchanges_;
  } else if (grant == "refresh_token") {
    const std::string refresh = field("refresh_token");
    const bool known =
        options_.KnownRefreshTokensOnly ? refreshTokens_.count(refresh) > 0 : !refresh.empty();
    if (!known) {
      lock.unlock();
      return tokenError(res, 400, "invalid_grant", "unknown refresh token");
    }
    if (singleUseRefresh_) refreshTokens_.erase(refresh);
    ++refreshes_;
  } else {
    lock.unlock();
    return tokenError(res, 400, "unsupported_grant_type", "grant_type " + grant);
  }

  const bool full = exchange || options_.RefreshRotates;
  json body = json::object();
  if (shape.WithAccessToken) {
    std::string access = newName(
        "at", (exchange ? "issued-access-" : "refreshed-access-") + std::to_string(++serial_));
    if (exchange) issuedAccess_ = access;
    if (options_.AccessIssued) options_.AccessIssued(access);
    body["access_token"] = access;
  }
  if (shape.WithRefreshToken && full) {
    std::string refresh = newName(
        "rt", exchange ? "issued-refresh" : "refreshed-refresh-" + std::to_string(++serial_));
    refreshTokens_.insert(refresh);
    body["refresh_token"] = refresh;
  }
  body["token_type"] = "Bearer";
  if (shape.ExpiresIn) body["expires_in"] = *shape.ExpiresIn;
  if (!shape.Account.empty() && full) body["account"] = shape.Account;
  lock.unlock();
  sendJSON(res, shape.Status, body);
}

void FakeOAuth::handleAuthorize(const httplib::Request& req, httplib::Response& res) {
  if (options_.Observer) options_.Observer(req);
  {
    std::lock_guard lock(mu_);
    auto q = req.target.find('?');
    authorizeQueries_.push_back(q == std::string::npos ? "" : req.target.substr(q + 1));
  }
  auto param = [&](const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
  };
  const std::string redirect_uri = param("redirect_uri");
  auto bad = [&](const std::string& why) {
    res.status = 400;
    res.set_content("Bad authorize request: " + why, "text/plain; charset=utf-8");
  };
  // Only ever send the browser back to this machine.
  auto parsed = netutil::ParseURL(redirect_uri);
  if (!parsed || parsed->Scheme != "http" || !netutil::IsLoopbackHost(parsed->Hostname())) {
    return bad("redirect_uri must be a loopback http URL");
  }
  if (param("client_id") != kClientID) return bad("unknown client_id");
  if (param("response_type") != "code") return bad("response_type must be code");
  if (param("code_challenge_method") != "S256") return bad("code_challenge_method must be S256");
  if (param("code_challenge").size() != 43) return bad("code_challenge must be 43 characters");

  AuthorizeOutcome outcome;
  std::string error;
  std::string code;
  {
    std::lock_guard lock(mu_);
    outcome = authorize_;
    error = authorizeError_;
    if (outcome == AuthorizeOutcome::kApprove || outcome == AuthorizeOutcome::kWrongState) {
      code = newName("code", "code-" + std::to_string(++serial_));
      codes_[code] = IssuedCode{param("code_challenge"), redirect_uri};
    }
  }
  std::string state = param("state");
  std::string query;
  switch (outcome) {
    case AuthorizeOutcome::kApprove:
      query = "code=" + netutil::QueryEscape(code) + "&state=" + netutil::QueryEscape(state);
      break;
    case AuthorizeOutcome::kWrongState:
      query = "code=" + netutil::QueryEscape(code) + "&state=" + netutil::QueryEscape(state + "x");
      break;
    case AuthorizeOutcome::kDeny:
      query = "error=access_denied&state=" + netutil::QueryEscape(state);
      break;
    case AuthorizeOutcome::kError:
      query = "error=" + netutil::QueryEscape(error) + "&state=" + netutil::QueryEscape(state);
      break;
    case AuthorizeOutcome::kNoCode:
      query = "state=" + netutil::QueryEscape(state);
      break;
  }
  res.status = 302;
  res.set_header("Location",
                 redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&") + query);
}

}  // namespace vexa::testing
