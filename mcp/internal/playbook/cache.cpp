#include "mcp/internal/playbook/cache.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "shared/core/rfc3339.h"
#include "shared/crypto/crypto.h"
#include "shared/json/raw.h"
#include "shared/log/log.h"
#include "shared/platform/files.h"

namespace vexa::mcp::playbook {

namespace {

// The envelope is one flat object; a file nested deeper than this is not
// ours. The top-level value is level 0.
constexpr int kMaxNesting = 16;

}  // namespace

std::optional<envelope> DecodeEnvelope(std::string_view text) {
  // A member that is absent or null reads as the zero value; one of the wrong
  // type makes the whole envelope unreadable.
  json::DecodeOptions options;
  options.MaxDepth = kMaxNesting + 1;
  options.RejectInvalidUTF8 = true;
  options.WholeDocument = true;
  envelope env;
  if (!json::DecodeObject(
          text,
          {json::Int64Field("format", &env.Format), json::StringField("version", &env.Version),
           json::StringField("nonce", &env.Nonce), json::StringField("ciphertext", &env.Ciphertext),
           json::StringField("savedAt", &env.SavedAt)},
          options)) {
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
  doc["nonce"] = crypto::Base64Encode(sealed->Nonce);
  doc["ciphertext"] = crypto::Base64Encode(sealed->Ciphertext);
  doc["savedAt"] = NowRFC3339();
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
