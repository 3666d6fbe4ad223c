#include "shared/auth/page.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <iterator>

#include "shared/crypto/crypto.h"

namespace vexa::auth {
namespace {

constexpr const char* kFailurePath = R"(<path d="M6 6l12 12M18 6 6 18" fill="none" stroke="#fff" )"
                                     R"(stroke-width="2.4" stroke-linecap="round"/>)";
constexpr const char* kSuccessPath = R"(<path d="M20 6 9 17l-5-5" fill="none" stroke="#fff" stroke-width="2.4" )"
                                     R"(stroke-linecap="round" stroke-linejoin="round"/>)";
constexpr const char* kNeutralPath =
    R"(<path d="M6 12h12" fill="none" stroke="#fff" stroke-width="2.4" stroke-linecap="round"/>)";

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(LoginPage, LookFollowsStatusThenTitle) {
  struct Case {
    int status;
    const char* title;
    const char* badge;
    const char* icon;
  };
  const Case cases[] = {
      {200, "Approved", "#22c55e", kSuccessPath},
      {399, "Approved", "#22c55e", kSuccessPath},
      {400, "Approved", "#e5484d", kFailurePath},
      {500, "Approved", "#e5484d", kFailurePath},
      {400, "Login failed", "#e5484d", kFailurePath},
      {200, "Login declined", "#8a8d93", kNeutralPath},
      {200, "approved", "#8a8d93", kNeutralPath},
      {200, "APPROVED", "#8a8d93", kNeutralPath},
      {200, "Approved ", "#8a8d93", kNeutralPath},
      {200, "Approve", "#8a8d93", kNeutralPath},
      {302, "", "#8a8d93", kNeutralPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.title);
    httplib::Response res;
    // Headers set earlier are replaced, not doubled.
    res.set_header("Content-Type", "text/plain");
    res.set_header("Cache-Control", "max-age=60");
    writePage(res, c.status, c.title, "One line of text.");

    EXPECT_EQ(res.status, c.status);
    const std::pair<const char*, const char*> headers[] = {{"Content-Type", "text/html; charset=utf-8"},
                                                           {"Cache-Control", "no-store"},
                                                           {"Referrer-Policy", "no-referrer"}};
    for (const auto& [name, value] : headers) {
      EXPECT_EQ(res.get_header_value_count(name), 1u) << name;
      EXPECT_EQ(res.get_header_value(name), value) << name;
    }
    EXPECT_NE(res.body.find(std::string("background:") + c.badge + ";"), std::string::npos);
    EXPECT_EQ(count(res.body, "<path "), 1u);
    EXPECT_NE(res.body.find(c.icon), std::string::npos);
    EXPECT_EQ(res.body.find(c.icon == kSuccessPath ? "#8a8d93" : "#22c55e"), std::string::npos);
  }
}

TEST(LoginPage, TextsAndDocumentStructure) {
  httplib::Response res;
  writePage(res, 200, "Approved", "You can close this tab and return to your terminal.");
  const auto& body = res.body;
  EXPECT_EQ(body.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_NE(body.find("<title>Approved | VEXA</title>"), std::string::npos);
  EXPECT_NE(body.find("<h1>Approved</h1>"), std::string::npos);
  EXPECT_NE(body.find("<p>You can close this tab and return to your terminal.</p>"), std::string::npos);
  EXPECT_NE(body.find(R"(<meta name="viewport" content="width=device-width,initial-scale=1">)"), std::string::npos);
  EXPECT_NE(body.find(R"(<svg width="26" height="26" viewBox="0 0 24 24" aria-hidden="true">)"), std::string::npos);
  // Both colour schemes are styled, the dark one inverting the logo.
  EXPECT_NE(body.find("color-scheme:light dark"), std::string::npos);
  EXPECT_NE(body.find("@media (prefers-color-scheme:dark)"), std::string::npos);
  EXPECT_NE(body.find(".logo{filter:invert(1)}"), std::string::npos);
  // Order inside the card: logo, badge, heading, text.
  auto logo = body.find("<img class=\"logo\"");
  auto badge = body.find("<div class=\"badge\">");
  auto h1 = body.find("<h1>");
  auto p = body.find("<p>");
  EXPECT_LT(body.find("<div class=\"card\">"), logo);
  EXPECT_LT(logo, badge);
  EXPECT_LT(badge, h1);
  EXPECT_LT(h1, p);
}

TEST(LoginPage, LogoIsTheEmbeddedPNGAndNothingElseIsLoaded) {
  httplib::Response res;
  writePage(res, 400, "Login failed", "x");
  const auto& body = res.body;

  const std::string marker = "src=\"";
  ASSERT_EQ(count(body, marker), 1u);
  auto start = body.find(marker) + marker.size();
  auto src = body.substr(start, body.find('"', start) - start);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(src.rfind(prefix, 0), 0u);
  EXPECT_EQ(src, logoDataURI());
  auto decoded = crypto::Base64Decode(src.substr(prefix.size()));
  ASSERT_TRUE(decoded) << decoded.error().Message();

  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/shared/auth/assets/logo.png", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(*decoded, file);
  EXPECT_EQ(logoPNG(), file);

  // 579 by 226, 8-bit RGBA, not interlaced: the IHDR chunk right after the signature.
  ASSERT_GT(file.size(), 29u);
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(file[at]) << 24) | (static_cast<unsigned char>(file[at + 1]) << 16) |
           (static_cast<unsigned char>(file[at + 2]) << 8) | static_cast<unsigned char>(file[at + 3]);
  };
  EXPECT_EQ(file.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(file.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 579);
  EXPECT_EQ(be32(20), 226);
  EXPECT_EQ(file[24], 8);
  EXPECT_EQ(file[25], 6);
  EXPECT_EQ(file[28], 0);

  for (const char* reference : {"href", "url(", "http:", "https:", "<script", "<link", "@import", "<iframe"}) {
    EXPECT_EQ(body.find(reference), std::string::npos) << reference;
  }
}

}  // namespace
}  // namespace vexa::auth
