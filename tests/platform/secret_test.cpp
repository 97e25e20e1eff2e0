/*
 * Tests the secret store: protect_secret seals text under a key file in the user's data folder,
 * unprotect_secret opens a stored value, and looks_sealed judges a value by its form alone. Each
 * test gets a fresh fixture whose temporary root holds HOME, XDG_DATA_HOME and TMPDIR, so the key
 * lands at data/APP_IDENTIFIER/secret.key under that root. The helpers rebuild the stored format
 * with libsodium directly: decode the base64, split off the mark, then open the nonce and
 * secretbox with the key file's bytes. The cases cover empty text, foreign or tampered values,
 * seals without the mark, a missing or wrong-sized key, and places where no key can be stored.
 */
#include "platform/secret.h"

#include "platform/fs.h"
#include "platform/paths.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace lumbra::platform {
namespace {

namespace fs = std::filesystem;

using ScopedEnv = test::EnvVar;
using test::TempDir;

// Permission bits of p, kept to 07777 so the file-type bits drop out; 0 when stat fails, so a
// missing file never equals 0600 or 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string bytes_of_file(const fs::path& p) {
  // A failed read gives a placeholder text rather than throwing, so a comparison with real key
  // bytes fails and the test reports it.
  return read_file(p).bytes.value_or("<missing>");
}

std::string base64(const std::string& bin) {
  // The encoded length counts a terminating NUL: 3 bytes give 4 characters plus 1. The pop_back
  // below drops that NUL.
  std::string text(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

class SecretTest : public ::testing::Test {
 protected:
  fs::path data() const { return root_.path() / "data"; }
  fs::path key_dir() const { return data() / APP_IDENTIFIER; }
  fs::path key_file() const { return key_dir() / "secret.key"; }

  // A failure is reported with protect_secret's error text and yields "", so the calling test goes
  // on and shows its other checks.
  std::string protect(std::string_view plain) {
    std::string error;
    auto sealed = protect_secret(plain, &error);
    EXPECT_TRUE(sealed.has_value()) << error;
    return sealed.value_or("");
  }

  // The members are built in declaration order, so root_ exists before the ScopedEnv members below
  // call data() and root_.path().
  TempDir root_;
  ScopedEnv home_{"HOME", (root_.path() / "home").string()};
  ScopedEnv data_{"XDG_DATA_HOME", data().string()};
  ScopedEnv tmp_{"TMPDIR", root_.path().string()};
};

// The bytes a text decodes to as standard base64; none when it does not.
std::optional<std::string> unbase64(std::string_view text) {
  // Decoded bytes never outnumber the text's characters, so text.size() is enough room. With no
  // characters to ignore and no end pointer, whitespace or undecodable trailing input makes the
  // call fail.
  std::string bin(text.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), text.data(),
                        text.size(), nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  bin.resize(size);
  return bin;
}

// A seal as versions before the mark wrote it: base64 of nonce + box.
std::string unmarked_seal(std::string_view plain, const std::string& key) {
  // Layout is nonce then MAC then ciphertext. For "sk-older" that is 24 + 16 + 8 = 48 bytes, 64
  // base64 characters.
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key.data()));
  // No SEALED_MARK prefix, so looks_sealed must say no to this value even though it opens.
  return base64(box);
}

TEST_F(SecretTest, SealsAsBase64OfMarkNonceAndBoxUnderAPrivateKeyFile) {
  // ASCII, multibyte UTF-8 with quotes and control characters, a long run and a single byte.
  const std::vector<std::string> plains = {"sk-abc123", "密钥 \"quoted\"\n\ttab",
                                           std::string(1000, 'k'), "x"};
  // Padded standard base64: groups of four, then at most one final group ending in "==" or "=".
  const std::regex padded_base64("^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$");
  for (const auto& plain : plains) {
    SCOPED_TRACE(plain.substr(0, 20));
    const std::string sealed = protect(plain);
    EXPECT_TRUE(std::regex_match(sealed, padded_base64)) << sealed;
    EXPECT_TRUE(sealed.starts_with(SEALED_MARK)) << sealed;
    // A text of a letter or two turns up in random base64 by chance.
    if (plain.size() >= 6) {
      EXPECT_EQ(sealed.find(plain), std::string::npos);
    }
    EXPECT_EQ(unprotect_secret(sealed), plain);

    // The stored form must be the mark, then nonce + secretbox under the key
    // file, so any libsodium build can open it, not just this code.
    const auto decoded = unbase64(sealed);
    ASSERT_TRUE(decoded);
    // SEALED_MARK is itself base64 text, and its decoded bytes must begin the decoded seal.
    const std::string mark = unbase64(SEALED_MARK).value();
    ASSERT_EQ(decoded->substr(0, mark.size()), mark);
    const std::string bin = decoded->substr(mark.size());
    const std::size_t size = bin.size();
    // For "x" this is 24 + 16 + 1 = 41 bytes after the mark.
    ASSERT_EQ(size, crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    const std::string key = bytes_of_file(key_file());
    ASSERT_EQ(key.size(), crypto_secretbox_KEYBYTES);
    const auto* box = reinterpret_cast<const unsigned char*>(bin.data());
    std::string opened(plain.size(), '\0');
    // The box after the nonce is the MAC and ciphertext; the call returns 0 only when the tag
    // checks out under the key file's bytes.
    ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(opened.data()),
                                         box + crypto_secretbox_NONCEBYTES,
                                         size - crypto_secretbox_NONCEBYTES, box,
                                         reinterpret_cast<const unsigned char*>(key.data())),
              0);
    EXPECT_EQ(opened, plain);
  }
  // Checked once after the loop; the modes are the ones the first seal left.
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_dir()), 0700u);
}

TEST_F(SecretTest, KeepsOneKeyAndANewNonceForEverySeal) {
  // The first seal creates the key, and the second must reuse it.
  const std::string first = protect("sk-same");
  const std::string key = bytes_of_file(key_file());
  const std::string second = protect("sk-same");
  // Equal text under one key still differs, which a fresh random nonce for each seal gives.
  EXPECT_NE(first, second);
  EXPECT_EQ(bytes_of_file(key_file()), key);
  EXPECT_EQ(unprotect_secret(first), "sk-same");
  EXPECT_EQ(unprotect_secret(second), "sk-same");
}

TEST_F(SecretTest, EmptyTextStaysEmptyAndMakesNoKey) {
  // protect is given "" and returns "", and the data folder is never created, not even its
  // parents.
  EXPECT_EQ(protect(""), "");
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(SecretTest, RefusesValuesThatAreNotOurs) {
  const std::string sealed = protect("sk-real");
  std::string tampered = sealed;
  // Switching between 'A' and 'B' always changes the character, whatever it was, and keeps the
  // length.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';  // inside the nonce, still base64
  struct Case {
    const char* label;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"plain key, not base64", "sk-proj-AbC_123"},
      {"base64 shorter than nonce and tag", "QUJDREVG"},
      {"base64 of 64 foreign bytes", base64(std::string(64, '\x5a'))},
      {"tampered seal", tampered},
      {"seal with trailing junk", sealed + "!"},
      {"seal with a line break inside", sealed.substr(0, 8) + "\n" + sealed.substr(8)},
  };
  for (const auto& c : cases) {
    // Each case must give nullopt, not "" and not the stored text passed through.
    EXPECT_EQ(unprotect_secret(c.stored), std::nullopt) << c.label;
  }
  // The untouched seal still opens, so the refusals above come from the values and not from a
  // broken key.
  EXPECT_EQ(unprotect_secret(sealed), "sk-real");
}

// Only the form says "sealed": any other text is a plain key, however much it
// looks like base64 or like the random bytes of a seal.
TEST_F(SecretTest, TellsSealedValuesFromPlainKeysByTheirForm) {
  const std::string sealed = protect("sk-real");
  const std::string mark = unbase64(SEALED_MARK).value();
  const struct {
    std::string stored;
    bool sealed;
  } cases[] = {
      {sealed, true},
      {base64(mark + std::string(41, '\x5a')), true},   // the mark, nonce, tag and one byte
      {base64(mark + std::string(40, '\x5a')), false},  // a seal of nothing is never written
      {std::string(SEALED_MARK), false},
      {std::string(SEALED_MARK) + "!", false},
      {base64(std::string(41, '\x5a')), false},  // a seal's size, without the mark
      {std::string(64, 'a'), false},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {"", false},
      {"sk-proj-AbC_123", false},
      {"QUJDREVG", false},
      {sealed.substr(0, 8) + "\n" + sealed.substr(8), false},
  };
  // Only the prefix and the decoded size matter. Mark plus 41 bytes is the smallest seal: 24
  // nonce, 16 tag and 1 byte of text.
  for (const auto& c : cases) EXPECT_EQ(looks_sealed(c.stored), c.sealed) << c.stored;
  fs::remove(key_file());
  // The form is judged with no key file present.
  EXPECT_TRUE(looks_sealed(sealed)) << "the form needs no key";
}

TEST_F(SecretTest, SealsWrittenBeforeTheMarkStillOpen) {
  protect("sk-first");  // makes the key file
  // Sealed with the current key but in the unmarked form.
  const std::string old_seal = unmarked_seal("sk-older", bytes_of_file(key_file()));
  EXPECT_FALSE(looks_sealed(old_seal));
  // Although looks_sealed says no, unprotect_secret still opens an unmarked seal with the key
  // file.
  EXPECT_EQ(unprotect_secret(old_seal), "sk-older");
  fs::remove(key_file());
  EXPECT_EQ(unprotect_secret(old_seal), std::nullopt);
}

TEST_F(SecretTest, SealsDoNotOpenWithoutTheirKey) {
  const std::string old_seal = protect("sk-old");
  // With the key gone, opening has nothing to open with.
  fs::remove(key_file());
  EXPECT_EQ(unprotect_secret(old_seal), std::nullopt);
  EXPECT_FALSE(fs::exists(key_file())) << "opening must never create a key";

  // Sealing again makes a new key, which opens only seals made under it.
  const std::string new_seal = protect("sk-new");
  EXPECT_EQ(unprotect_secret(new_seal), "sk-new");
  EXPECT_EQ(unprotect_secret(old_seal), std::nullopt);
}

TEST_F(SecretTest, ReplacesAKeyFileOfTheWrongSize) {
  fs::create_directories(key_dir());
  // A 5-byte key file, where crypto_secretbox_KEYBYTES are needed.
  std::ofstream(key_file()) << "short";
  const std::string sealed = protect("sk-after");
  // The wrong-sized key is replaced, not used, so the new seal opens.
  EXPECT_EQ(bytes_of_file(key_file()).size(), crypto_secretbox_KEYBYTES);
  EXPECT_EQ(unprotect_secret(sealed), "sk-after");
}

TEST_F(SecretTest, FailsRatherThanStoreTheKeyInClear) {
  {
    // A directory where the key file belongs: nothing we may overwrite.
    fs::create_directories(key_file());
    std::string error;
    EXPECT_EQ(protect_secret("sk-x", &error), std::nullopt);
    // The error carries the system's "(os error N)" tail, and the directory is left in place.
    EXPECT_NE(error.find("(os error"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(key_file()));
    // Cleared so the check at the end applies only to the loop below.
    fs::remove_all(data());
  }
  // Two cases: XDG_DATA_HOME unset, then set to a relative path; HOME is unset in both.
  for (const char* relative_data : {static_cast<const char*>(nullptr), "relative/data"}) {
    // No data folder at all: HOME unset and no absolute XDG_DATA_HOME.
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME",
                   relative_data ? std::optional<std::string>(relative_data) : std::nullopt);
    std::string error;
    EXPECT_EQ(protect_secret("sk-x", &error), std::nullopt);
    EXPECT_FALSE(error.empty());
    // Empty text succeeds even with no data folder, since nothing needs sealing.
    EXPECT_EQ(protect_secret("", &error), "") << "an empty key needs no protection";
  }
  // Neither failed attempt created anything under the data folder.
  EXPECT_FALSE(fs::exists(data()));
}

}  // namespace
}  // namespace lumbra::platform
