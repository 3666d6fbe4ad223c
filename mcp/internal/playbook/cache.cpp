#include "mcp/internal/playbook/cache.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "shared/crypto/crypto.h"
#include "shared/log/log.h"
#include "shared/platform/files.h"

namespace vexa::mcp::playbook {

namespace {

std::string nowRfc3339() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{now - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// A member that is absent or null reads as the zero value; one of the wrong
// type makes the whole envelope unreadable, as a strict decoder would.
template <typename T>
bool member(const nlohmann::json& obj, const char* name, T& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

// The envelope is one flat object; a file nested deeper than this is not
// ours, and building the tree of a deeply nested one would cost seconds.
constexpr int kMaxNesting = 16;

struct tooDeep {};

}  // namespace

std::optional<envelope> DecodeEnvelope(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(
        text,
        [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
          if (depth > kMaxNesting && (event == nlohmann::json::parse_event_t::object_start ||
                                      event == nlohmann::json::parse_event_t::array_start)) {
            throw tooDeep{};
          }
          return true;
        },
        /*allow_exceptions=*/false);
  } catch (const tooDeep&) {
    return std::nullopt;
  }
  if (doc.is_discarded()) return std::nullopt;
  envelope env;
  if (doc.is_null()) return env;
  if (!doc.is_object()) return std::nullopt;
  if (!member(doc, "format", env.Format) || !member(doc, "version", env.Version) ||
      !member(doc, "nonce", env.Nonce) || !member(doc, "ciphertext", env.Ciphertext) ||
      !member(doc, "savedAt", env.SavedAt)) {
    return std::nullopt;
  }
  return env;
}

Result<void> writeCache(const std::filesystem::path& path, std::string_view version,
                        std::string_view content, const MachineFacts& facts) {
  auto sealed = seal(content, version, facts);
  if (!sealed) return Fail(sealed.error());

  nlohmann::ordered_json doc;
  doc["format"] = kCacheFormat;
  doc["version"] = std::string(version);
  doc["nonce"] = crypto::Base64Encode(sealed->nonce);
  doc["ciphertext"] = crypto::Base64Encode(sealed->ciphertext);
  doc["savedAt"] = nowRfc3339();
  std::string bytes;
  try {
    bytes = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // Only a version that is not UTF-8 gets here.
    return Fail(Errorf("could not encode the playbook cache: {}", e.what()));
  }
  bytes += '\n';
  return platform::WriteFileAtomic(path, bytes, ".playbook-", ".enc");
}

std::optional<envelope> readEnvelope(const std::filesystem::path& path) {
  auto text = platform::ReadRegularFile(path, kMaxCacheBytes);
  if (!text) {
    if (!text.error().Is(platform::ErrNotExist)) {
      log::Warn("Could not read the playbook cache at {}: {}", path.string(), text.error());
    }
    return std::nullopt;
  }
  auto env = DecodeEnvelope(*text);
  if (!env) {
    log::Debug("Playbook cache at {} is not valid JSON; discarding", path.string());
    discard(path);
    return std::nullopt;
  }
  if (env->Format != kCacheFormat) {
    log::Debug("Playbook cache at {} is format {}, we write {}; discarding", path.string(),
               env->Format, kCacheFormat);
    discard(path);
    return std::nullopt;
  }
  return env;
}

CachedPlaybook readCache(const std::filesystem::path& path, const MachineFacts& facts) {
  auto env = readEnvelope(path);
  if (!env) return {};
  auto nonce = crypto::Base64Decode(env->Nonce);
  auto ciphertext = crypto::Base64Decode(env->Ciphertext);
  if (!nonce || !ciphertext) {
    log::Debug("Playbook cache at {} is not valid base64; discarding", path.string());
    discard(path);
    return {};
  }
  auto plain = open(*nonce, *ciphertext, env->Version, facts);
  if (!plain) {
    log::Debug("Playbook cache at {} could not be decrypted; discarding and refetching",
               path.string());
    discard(path);
    return {};
  }
  return {std::move(env->Version), std::move(*plain)};
}

std::string cachedVersion(const std::filesystem::path& path) {
  auto env = readEnvelope(path);
  return env ? env->Version : std::string();
}

void discard(const std::filesystem::path& path) {
  if (auto removed = platform::RemoveFile(path); !removed) {
    log::Debug("Could not remove the unusable playbook cache at {}: {}", path.string(),
               removed.error());
  }
}

}  // namespace vexa::mcp::playbook
