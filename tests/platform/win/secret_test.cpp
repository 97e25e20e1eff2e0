/*
 * Tests protect_secret, unprotect_secret and looks_sealed. A sealed value is base64 of the decoded
 * SEALED_MARK bytes followed by a DPAPI blob made in user scope with no entropy. The helpers build
 * expected forms: protect seals and records any error, mark yields the mark's bytes, and
 * system_seal calls CryptProtectData directly to make an unmarked blob. The tests cover round
 * trips, the system opening the bare blob, empty input, per-seal salting, unmarked seals, and
 * values that must be refused.
 */
#include "platform/secret.h"

#include "contract/base64.h"

#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra::platform {
namespace {

// A failed seal is recorded with its error text but returns "", so the calling test goes on to
// report its own checks.
std::string protect(std::string_view plain) {
  std::string error;
  auto sealed = protect_secret(plain, &error);
  EXPECT_TRUE(sealed.has_value()) << error;
  return sealed.value_or("");
}

std::string bytes_of(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

std::string mark() {
  // The value() call throws if SEALED_MARK does not decode as base64.
  return bytes_of(base64_decode(SEALED_MARK).value());
}

// What the system's own call makes of `plain`: user scope, no entropy.
std::string system_seal(std::string_view plain) {
  // The const_cast is needed because DATA_BLOB holds a non-const pointer; CryptProtectData only
  // reads its input.
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  EXPECT_TRUE(
      ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  // The output is copied out before LocalFree releases the buffer the system allocated.
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return blob;
}

TEST(WindowsSecret, SealsOpenForThisUserAndKeepTheSystemsForm) {
  // The NUL case uses the length constructor, so all 10 bytes are kept; without it the string
  // would end at the NUL.
  for (const std::string& plain :
       std::vector<std::string>{"sk-proj-AbC_123", "密钥-🔑-ключ", std::string("nul\0inside", 10),
                                std::string(5000, 'k')}) {
    SCOPED_TRACE(plain.substr(0, 20));
    const std::string sealed = protect(plain);
    EXPECT_TRUE(sealed.starts_with(SEALED_MARK)) << sealed;
    EXPECT_TRUE(looks_sealed(sealed));
    EXPECT_EQ(unprotect_secret(sealed), plain);

    // After the mark, a plain DPAPI blob: the system opens it with no entropy.
    std::string blob = bytes_of(base64_decode(sealed).value()).substr(mark().size());
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
    DATA_BLOB out{};
    ASSERT_TRUE(::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                     CRYPTPROTECT_UI_FORBIDDEN, &out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), plain);
    ::LocalFree(out.pbData);
  }
}

TEST(WindowsSecret, EmptyTextStaysEmpty) {
  std::string error;
  // Empty text seals to empty text rather than failing.
  EXPECT_EQ(protect_secret("", &error), "");
  // Empty stored text does not open.
  EXPECT_EQ(unprotect_secret(""), std::nullopt);
  EXPECT_FALSE(looks_sealed(""));
}

// The system salts every seal: one key sealed twice gives two texts.
TEST(WindowsSecret, SealingTwiceGivesTwoTextsThatBothOpen) {
  const std::string first = protect("sk-same");
  const std::string second = protect("sk-same");
  EXPECT_NE(first, second);
  EXPECT_EQ(unprotect_secret(first), "sk-same");
  EXPECT_EQ(unprotect_secret(second), "sk-same");
}

TEST(WindowsSecret, KeysSealedWithoutTheMarkStillOpen) {
  // Base64 of a bare system blob without the mark: looks_sealed rejects it, yet unprotect_secret
  // still opens it.
  const std::string old_seal = base64_encode(system_seal("sk-older"));
  EXPECT_FALSE(looks_sealed(old_seal));
  EXPECT_EQ(unprotect_secret(old_seal), "sk-older");
}

TEST(WindowsSecret, RefusesValuesThatAreNotOurs) {
  const std::string sealed = protect("sk-real");
  std::string blob = bytes_of(base64_decode(sealed).value());
  // Flipping one bit 30 bytes from the end keeps valid base64 that still starts with the mark, so
  // only DPAPI's own check can catch it.
  blob[blob.size() - 30] ^= 0x01;  // inside the sealed data, the form unchanged
  const std::string tampered = base64_encode(blob);
  ASSERT_TRUE(looks_sealed(tampered));
  const struct {
    const char* label;
    std::string stored;
  } cases[] = {
      {"plain key, not base64", "sk-proj-AbC_123"},
      {"base64 of a few bytes", "QUJDREVG"},
      {"the mark alone", std::string(SEALED_MARK)},
      {"the mark and foreign bytes", base64_encode(mark() + std::string(200, '\x5a'))},
      {"base64 of foreign bytes", base64_encode(std::string(200, '\x5a'))},
      {"tampered seal", tampered},
      {"seal with trailing junk", sealed + "!"},
      {"seal with a line break inside", sealed.substr(0, 8) + "\n" + sealed.substr(8)},
  };
  for (const auto& c : cases) EXPECT_EQ(unprotect_secret(c.stored), std::nullopt) << c.label;
  // The untouched seal still opens, so the refusals above come from the values, not from the key.
  EXPECT_EQ(unprotect_secret(sealed), "sk-real");
}

// Only the form says "sealed": any other text is a plain key.
TEST(WindowsSecret, TellsSealedValuesFromPlainKeysByTheirForm) {
  // Sealed means a mark followed by at least one byte, all in valid base64: the mark alone, the
  // mark plus "!", and an unmarked system seal are all false.
  const struct {
    std::string stored;
    bool sealed;
  } cases[] = {
      {base64_encode(mark() + "x"), true},
      {std::string(SEALED_MARK), false},
      {std::string(SEALED_MARK) + "!", false},
      {base64_encode(system_seal("sk-older")), false},
      {"sk-proj-AbC_123", false},
      {std::string(64, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_sealed(c.stored), c.sealed) << c.stored;
}

}  // namespace
}  // namespace lumbra::platform
