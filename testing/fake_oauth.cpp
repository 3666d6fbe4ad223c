#include "testing/fake_oauth.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "shared/crypto/crypto.h"
#include "shared/http/pool.h"

namespace vexa::testing {

namespace {

// The S256 challenge of a PKCE verifier. The encoding is the crypto module's,
// which its own tests check against RFC 4648's vectors.
std::string s256(const std::string& verifier) {
  auto digest = crypto::Sha256(verifier);
  return digest ? crypto::Base64UrlEncodeNoPad(*digest) : std::string();
}

void replyJSON(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

FakeOAuth::FakeOAuth() : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/oauth/cli/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto q = req.target.find('?');
    authorize_queries_.push_back(q == std::string::npos ? "" : req.target.substr(q + 1));
    const auto redirect = req.get_param_value("redirect_uri");
    const auto state = httplib::detail::encode_query_param(req.get_param_value("state"));
    if (!authorize_error_.empty()) {
      res.set_redirect(redirect + "?error=" + authorize_error_ + "&state=" + state);
      return;
    }
    Grant g{"code-" + std::to_string(++counter_), req.get_param_value("code_challenge"), redirect};
    grants_.push_back(g);
    res.set_redirect(redirect + "?code=" + g.code + "&state=" + state);
  });

  server_->Post("/oauth/cli/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      token_requests_.push_back({req.body, req.get_header_value("Content-Type"), req.get_header_value("Accept"),
                                 req.get_header_value("User-Agent")});
      delay = delay_;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    if (canned_) {
      res.status = canned_->status;
      res.set_content(canned_->body, canned_->content_type.c_str());
      return;
    }
    const auto grant = req.get_param_value("grant_type");
    if (req.get_param_value("client_id") != "vexa-mcp") {
      replyJSON(res, 401, {{"error", "invalid_client"}});
    } else if (grant == "refresh_token" && !req.get_param_value("refresh_token").empty()) {
      replyJSON(res, 200, {{"access_token", "refreshed-access-" + std::to_string(++counter_)}, {"expires_in", 3600}});
    } else if (grant == "authorization_code") {
      for (const auto& g : grants_) {
        if (g.code == req.get_param_value("code") && g.challenge == s256(req.get_param_value("code_verifier")) &&
            g.redirect_uri == req.get_param_value("redirect_uri")) {
          issued_access_ = "issued-access-" + std::to_string(++counter_);
          replyJSON(res, 200,
                    {{"access_token", issued_access_},
                     {"refresh_token", "issued-refresh"},
                     {"expires_in", 3600},
                     {"account", "ann@example.com"}});
          return;
        }
      }
      replyJSON(res, 400, {{"error", "invalid_grant"}, {"error_description", "PKCE or code check failed"}});
    } else {
      replyJSON(res, 400, {{"error", "unsupported_grant_type"}});
    }
  });

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake OAuth server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the loop runs, so wait for it (bounded).
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeOAuth::~FakeOAuth() {
  http::Pool::Process()->CloseIdle();  // or each kept connection holds a thread until it times out
  server_->stop();
  thread_.join();
}

std::string FakeOAuth::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeOAuth::SetTokenReply(CannedReply reply) {
  std::lock_guard lock(mu_);
  canned_ = std::move(reply);
}

void FakeOAuth::SetTokenDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void FakeOAuth::SetAuthorizeError(std::string error) {
  std::lock_guard lock(mu_);
  authorize_error_ = std::move(error);
}

std::vector<FakeOAuth::TokenRequest> FakeOAuth::TokenRequests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

std::vector<std::string> FakeOAuth::AuthorizeQueries() const {
  std::lock_guard lock(mu_);
  return authorize_queries_;
}

std::string FakeOAuth::IssuedAccessToken() const {
  std::lock_guard lock(mu_);
  return issued_access_;
}

}  // namespace vexa::testing
