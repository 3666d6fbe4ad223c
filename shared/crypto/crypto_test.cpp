#include "shared/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::crypto {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(CryptoTest, Sha256KnownDigests) {
  struct Case {
    std::string input, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto d = SHA256(c.input);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(hex(*d), c.digest);
  }
}

TEST(CryptoTest, HmacSha256Rfc4231Vectors) {
  struct Case {
    std::string name, key, data, mac;
  } cases[] = {
      {"1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("RFC 4231 test case " + c.name);
    auto mac = HMACSHA256(c.key, c.data);
    ASSERT_TRUE(mac) << mac.error().Message();
    EXPECT_EQ(hex(*mac), c.mac);
  }
}

TEST(CryptoTest, HkdfRfc5869Vectors) {
  struct Case {
    const char* name;
    std::string ikm, salt, info;
    size_t length;
    std::string okm;
  } cases[] = {
      {"test case 1", unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
       unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"test case 2",
       unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
             "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
             "404142434445464748494a4b4c4d4e4f"),
       unhex("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
             "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
             "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
       unhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
             "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
             "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"test case 3 (no salt, no info)", unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "",
       "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto okm = HKDFSHA256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm) << okm.error().Message();
    EXPECT_EQ(hex(*okm), c.okm);
  }
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test case 16:
// AES-256 with associated data and a 60-byte plaintext.
struct gcmVector {
  std::string Key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::string Nonce = unhex("cafebabefacedbaddecaf888");
  std::string Plaintext = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  std::string Aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  std::string Sealed = unhex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
};

TEST(CryptoTest, AesGcmKnownVector) {
  gcmVector v;
  auto sealed = AESGCMSeal(v.Key, v.Nonce, v.Plaintext, v.Aad);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(hex(*sealed), hex(v.Sealed));
  auto opened = AESGCMOpen(v.Key, v.Nonce, v.Sealed, v.Aad);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(hex(*opened), hex(v.Plaintext));
}

TEST(CryptoTest, AesGcmOpenRejectsTampering) {
  gcmVector v;
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  struct Case {
    const char* name;
    std::string key, nonce, sealed, aad;
  } cases[] = {
      {"ciphertext bit", v.Key, v.Nonce, flip(v.Sealed, 3), v.Aad},
      {"tag bit", v.Key, v.Nonce, flip(v.Sealed, v.Sealed.size() - 1), v.Aad},
      {"associated data", v.Key, v.Nonce, v.Sealed, flip(v.Aad, 0)},
      {"missing associated data", v.Key, v.Nonce, v.Sealed, ""},
      {"other key", flip(v.Key, 31), v.Nonce, v.Sealed, v.Aad},
      {"other nonce", v.Key, flip(v.Nonce, 0), v.Sealed, v.Aad},
      {"8-byte nonce", v.Key, v.Nonce.substr(0, 8), v.Sealed, v.Aad},
      {"16-byte key", v.Key.substr(0, 16), v.Nonce, v.Sealed, v.Aad},
      {"shorter than a tag", v.Key, v.Nonce, v.Sealed.substr(0, 15), v.Aad},
      {"truncated", v.Key, v.Nonce, v.Sealed.substr(0, v.Sealed.size() - 1), v.Aad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = AESGCMOpen(c.key, c.nonce, c.sealed, c.aad);
    EXPECT_FALSE(opened);
  }
}

TEST(CryptoTest, AesGcmEmptyPlaintextRoundTrip) {
  gcmVector v;
  auto sealed = AESGCMSeal(v.Key, v.Nonce, "", "");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->size(), kGCMTagSize);
  auto opened = AESGCMOpen(v.Key, v.Nonce, *sealed, "");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "");
  EXPECT_FALSE(AESGCMSeal(v.Key, v.Nonce.substr(0, 8), "x", ""));
}

TEST(CryptoTest, RandomBytesAreFreshEachCall) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(CryptoTest, Base64Rfc4648Vectors) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xfb\xff\x00", 3), "+/8A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(*decoded, c.plain);
  }
}

TEST(CryptoTest, Base64UrlNoPad) {
  EXPECT_EQ(Base64URLEncodeNoPad("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLEncodeNoPad("f"), "Zg");
  EXPECT_EQ(Base64URLEncodeNoPad("foobar"), "Zm9vYmFy");
  // An RFC 7636 verifier of 32 random bytes is 43 characters.
  EXPECT_EQ(Base64URLEncodeNoPad(std::string(32, '\x01')).size(), 43u);
}

TEST(CryptoTest, Base64DecodeRejectsMalformedInput) {
  const char* cases[] = {
      "Zg",        // missing padding
      "Zg=",       // wrong length
      "Z===",      // padding too early
      "Zg=a",      // data after padding
      "Zg==Zg==",  // padding inside the text
      "Zm9v\n",    // white space
      " Zm9v",     // white space
      "Zm9-",      // URL-safe alphabet
      "Zm9_",      // URL-safe alphabet
      "Zm!v",      // not base64 at all
      "Zh==",      // non-zero bits under the padding
      "Zm9=",      // non-zero bits under the padding
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(Base64Decode(c));
  }
}

}  // namespace
}  // namespace vexa::crypto
