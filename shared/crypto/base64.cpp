// Base64 is plain byte shuffling, the same on every platform, so it lives
// apart from the primitives that each platform's crypto provider supplies.
#include <array>
#include <cstdint>

#include "shared/crypto/crypto.h"

namespace vexa::crypto {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

constexpr std::array<int8_t, 256> stdTable() {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kStd[k])] = static_cast<int8_t>(k);
  return t;
}

constexpr auto kDecode = stdTable();

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }

std::string Base64URLEncodeNoPad(std::string_view data) { return encode(data, kURL, false); }

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return Fail(Errorf("illegal base64 data: length {} is not a multiple of 4", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      // A data character after padding ("A=B=") is as bad as an unknown one.
      v[k] = pads > 0 ? -1 : kDecode[static_cast<unsigned char>(c)];
      if (v[k] < 0) return Fail(Errorf("illegal base64 data at input byte {}", i + k));
    }
    uint32_t bits = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                    static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    // Canonical encodings leave the bits under the padding zero; anything
    // else would let two texts decode to the same bytes.
    if ((pads == 1 && (bits & 0xFF) != 0) || (pads == 2 && (bits & 0xFFFF) != 0)) {
      return Fail(Errorf("illegal base64 data at input byte {}", i + 4 - pads - 1));
    }
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (pads < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (pads < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

}  // namespace vexa::crypto
