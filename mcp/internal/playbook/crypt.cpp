#include "mcp/internal/playbook/crypt.h"

#include <array>
#include <string_view>

#include "shared/core/strings.h"
#include "shared/crypto/crypto.h"
#include "shared/platform/env.h"
#include "shared/platform/machine.h"

// The two halves of the built-in input key come from the build (CMake cache
// variables VEXA_PLAYBOOK_KEY_A and VEXA_PLAYBOOK_KEY_B) so that a distributor
// can choose their own without touching the source.
#if !defined(VEXA_PLAYBOOK_KEY_A) || !defined(VEXA_PLAYBOOK_KEY_B)
#error "VEXA_PLAYBOOK_KEY_A and VEXA_PLAYBOOK_KEY_B must be defined by the build"
#endif

namespace vexa::mcp::playbook {

namespace {

// Changing any of these makes every existing cache undecryptable, which only
// costs one refetch: readers discard what they cannot open.
constexpr std::string_view kInfo = "vexa-mcp playbook cache v1";
constexpr std::string_view kUnknownHost = "unknown-host";
constexpr std::string_view kUnknownHome = "unknown-home";
static_assert(kInfo.size() == 26);
static_assert(kUnknownHost.size() == 12 && kUnknownHome.size() == 12);

constexpr bool isKeyHex(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

constexpr std::array<unsigned char, 32> keyTable(std::string_view hex) {
  std::array<unsigned char, 32> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] =
        static_cast<unsigned char>(HexDigitValue(hex[2 * i]) << 4 | HexDigitValue(hex[2 * i + 1]));
  }
  return out;
}

static_assert(isKeyHex(VEXA_PLAYBOOK_KEY_A), "VEXA_PLAYBOOK_KEY_A must be 64 hex digits");
static_assert(isKeyHex(VEXA_PLAYBOOK_KEY_B), "VEXA_PLAYBOOK_KEY_B must be 64 hex digits");

// Kept as two tables and combined only at run time, so the input key never
// appears whole in the binary.
constexpr auto kTableA = keyTable(VEXA_PLAYBOOK_KEY_A);
constexpr auto kTableB = keyTable(VEXA_PLAYBOOK_KEY_B);

std::string inputKey() {
  std::string ikm(kTableA.size(), '\0');
  for (size_t i = 0; i < ikm.size(); ++i) ikm[i] = static_cast<char>(kTableA[i] ^ kTableB[i]);
  return ikm;
}

void appendRecord(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

Error undecryptable() { return Error::New("the cached playbook could not be decrypted"); }

}  // namespace

MachineFacts MachineFacts::Current() {
  MachineFacts facts;
  facts.Host = platform::MachineName();
  if (auto home = platform::HomeDir()) facts.Home = home->string();
  facts.Uid = platform::UserID();
  return facts;
}

Result<std::string> machineSalt(const MachineFacts& facts) {
  std::string records;
  appendRecord(records, facts.Host && !facts.Host->empty() ? *facts.Host : kUnknownHost);
  appendRecord(records, facts.Home && !facts.Home->empty() ? *facts.Home : kUnknownHome);
  appendRecord(records, std::to_string(facts.Uid));
  return crypto::SHA256(records);
}

Result<std::string> deriveKey(const MachineFacts& facts) {
  auto salt = machineSalt(facts);
  if (!salt) return Fail(salt.error());
  return crypto::HKDFSHA256(inputKey(), *salt, kInfo, crypto::kAESKeySize);
}

Result<AEAD> aead(const MachineFacts& facts) {
  auto key = deriveKey(facts);
  if (!key) return Fail(key.error());
  return AEAD(std::move(*key));
}

Result<std::string> AEAD::Seal(std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) const {
  return crypto::AESGCMSeal(key_, nonce, plaintext, aad);
}

Result<std::string> AEAD::Open(std::string_view nonce, std::string_view ciphertext,
                               std::string_view aad) const {
  return crypto::AESGCMOpen(key_, nonce, ciphertext, aad);
}

Result<Sealed> seal(std::string_view plaintext, std::string_view aad, const MachineFacts& facts) {
  auto cipher = aead(facts);
  if (!cipher) return Fail(cipher.error());
  auto nonce = crypto::RandomBytes(crypto::kGCMNonceSize);
  if (!nonce) return Fail(Wrapf(nonce.error(), "could not generate a nonce: {}", nonce.error()));
  auto ciphertext = cipher->Seal(*nonce, plaintext, aad);
  if (!ciphertext) return Fail(ciphertext.error());
  return Sealed{std::move(*nonce), std::move(*ciphertext)};
}

Result<std::string> open(std::string_view nonce, std::string_view ciphertext, std::string_view aad,
                         const MachineFacts& facts) {
  auto cipher = aead(facts);
  if (!cipher) return Fail(cipher.error());
  if (nonce.size() != crypto::kGCMNonceSize) return Fail(undecryptable());
  auto plain = cipher->Open(nonce, ciphertext, aad);
  if (!plain) return Fail(undecryptable());
  return plain;
}

}  // namespace vexa::mcp::playbook
