#include "shared/auth/page.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cstddef>

#include "shared/crypto/crypto.h"

namespace vexa::auth {

// Generated at build time from shared/auth/assets/logo.png.
extern const unsigned char kLogoPNG[];
extern const std::size_t kLogoPNGSize;

namespace {

struct look {
  const char* Badge;
  const char* Icon;
};

constexpr look kFailure{"#e5484d",
                        R"(<path d="M6 6l12 12M18 6 6 18" fill="none" stroke="#fff" stroke-width="2.4" )"
                        R"(stroke-linecap="round"/>)"};
constexpr look kSuccess{"#22c55e",
                        R"(<path d="M20 6 9 17l-5-5" fill="none" stroke="#fff" stroke-width="2.4" )"
                        R"(stroke-linecap="round" stroke-linejoin="round"/>)"};
constexpr look kNeutral{"#8a8d93",
                        R"(<path d="M6 12h12" fill="none" stroke="#fff" stroke-width="2.4" )"
                        R"(stroke-linecap="round"/>)"};

const look& lookFor(int status, const std::string& title) {
  if (status >= 400) return kFailure;
  if (title == "Approved") return kSuccess;
  return kNeutral;
}

// The callers pass fixed texts, but escaping keeps a future caller's text from
// ever becoming markup.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr const char* kPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>{title} | VEXA</title>
<style>
:root{{color-scheme:light dark}}
*{{box-sizing:border-box}}
body{{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;background:#f2f2f2;color:#111;padding:24px}}
.card{{width:100%;max-width:400px;background:#fff;border:1px solid #ececec;border-radius:16px;box-shadow:0 8px 32px rgba(0,0,0,.08);padding:40px 32px;text-align:center}}
.logo{{display:block;width:112px;height:auto;margin:0 auto 24px}}
.badge{{width:56px;height:56px;border-radius:50%;background:{badge};display:inline-flex;align-items:center;justify-content:center;margin-bottom:20px}}
h1{{margin:0 0 8px;font-size:22px;font-weight:700}}
p{{margin:0;color:#666;font-size:14px;line-height:1.55}}
@media (prefers-color-scheme:dark){{
body{{background:#0e0f12;color:#f4f4f5}}
.card{{background:#17181c;border-color:#27282c;box-shadow:0 8px 32px rgba(0,0,0,.45)}}
.logo{{filter:invert(1)}}
p{{color:#a1a1a6}}
}}
</style>
</head>
<body>
<div class="card">
<img class="logo" src="{logo}" alt="VEXA">
<div class="badge"><svg width="26" height="26" viewBox="0 0 24 24" aria-hidden="true">{icon}</svg></div>
<h1>{title}</h1>
<p>{message}</p>
</div>
</body>
</html>
)";

}  // namespace

std::string_view logoPNG() { return {reinterpret_cast<const char*>(kLogoPNG), kLogoPNGSize}; }

const std::string& logoDataURI() {
  static const std::string uri = "data:image/png;base64," + crypto::Base64Encode(logoPNG());
  return uri;
}

void writePage(httplib::Response& res, int status, const std::string& title, const std::string& message) {
  const auto& chosen = lookFor(status, title);
  for (const auto& [name, value] : {std::pair{"Content-Type", "text/html; charset=utf-8"},
                                    std::pair{"Cache-Control", "no-store"},
                                    std::pair{"Referrer-Policy", "no-referrer"}}) {
    res.headers.erase(name);
    res.set_header(name, value);
  }
  res.status = status;
  const auto safe_title = escapeHTML(title);
  res.body = fmt::format(fmt::runtime(kPage), fmt::arg("title", safe_title), fmt::arg("badge", chosen.Badge),
                         fmt::arg("logo", logoDataURI()), fmt::arg("icon", chosen.Icon),
                         fmt::arg("message", escapeHTML(message)));
}

}  // namespace vexa::auth
