#include "platform/secret.h"

#include "platform/fs.h"
#include "platform/paths.h"

#include <fmt/format.h>
#include <sodium.h>

#include <filesystem>

namespace lumbra::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t KEY_SIZE = crypto_secretbox_KEYBYTES;
constexpr std::size_t BOX_HEADER_SIZE = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
// Twelve bytes, so the mark's base64 is never shared with the bytes after it.
constexpr std::size_t MARK_SIZE = SEALED_MARK.size() / 4 * 3;

bool sodium_ready() {
  // sodium_init is thread-safe and idempotent; the static keeps it to one call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

unsigned char* bytes_of(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The key stays out of the settings folder, so copying settings.json
// elsewhere never carries what opens it.
std::optional<fs::path> key_file_path() {
  auto home = data_home();
  if (!home) return std::nullopt;
  return *home / APP_IDENTIFIER / "secret.key";
}

// Wipes the key bytes once we are done with them.
struct Key {
  std::string bytes;
  explicit Key(std::string b) : bytes(std::move(b)) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&&) = default;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::optional<Key> read_key(const fs::path& file) {
  auto read = read_file(file);
  if (!read.bytes) return std::nullopt;
  Key key(std::move(*read.bytes));
  if (key.bytes.size() != KEY_SIZE) return std::nullopt;
  return key;
}

std::optional<std::string> write_new_key(const fs::path& file) {
  if (auto failed = create_private_dir(file.parent_path())) return failed;
  Key fresh(std::string(KEY_SIZE, '\0'));
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  return write_file_atomic(file, fresh.bytes, 0600);
}

std::optional<Key> load_or_create_key(std::string* error) {
  auto file = key_file_path();
  if (!file) {
    set_error(error, "no folder for the key file (neither XDG_DATA_HOME nor HOME is set)");
    return std::nullopt;
  }
  auto read = read_file(*file);
  if (read.bytes && read.bytes->size() == KEY_SIZE) return Key(std::move(*read.bytes));
  // A key file we cannot read may still open older values: leave it alone.
  // One of the wrong size opens nothing, so a fresh key loses nothing.
  std::error_code ec;
  if (!read.bytes && fs::status(*file, ec).type() != fs::file_type::not_found) {
    set_error(error, read.error);
    return std::nullopt;
  }
  if (auto failed = write_new_key(*file)) {
    set_error(error, *failed);
    return std::nullopt;
  }
  // Read back rather than trust our copy: if another instance wrote its key
  // at the same moment, we both seal with whichever one stayed.
  auto key = read_key(*file);
  if (!key) set_error(error, fmt::format("key file {} could not be read back", file->string()));
  return key;
}

std::string to_base64(std::string& bin) {
  std::string text(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes_of(bin), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the encoded length counts the terminating NUL
  return text;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string bin(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  // No end pointer: the whole text must decode, or it is not ours.
  if (sodium_base642bin(bytes_of(bin), bin.size(), text.data(), text.size(), nullptr, &size,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  bin.resize(size);
  return bin;
}

// The bytes behind SEALED_MARK.
const std::string& mark_bytes() {
  static const std::string bytes = from_base64(SEALED_MARK).value();
  return bytes;
}

// The plain text of nonce + box under the key file; none when it does not open.
std::optional<std::string> open_box(std::string_view box) {
  if (box.size() < BOX_HEADER_SIZE) return std::nullopt;
  auto file = key_file_path();
  if (!file) return std::nullopt;
  auto key = read_key(*file);
  if (!key) return std::nullopt;
  const unsigned char* nonce = bytes_of(box);
  std::string plain(box.size() - BOX_HEADER_SIZE, '\0');
  if (crypto_secretbox_open_easy(bytes_of(plain), nonce + crypto_secretbox_NONCEBYTES,
                                 box.size() - crypto_secretbox_NONCEBYTES, nonce,
                                 bytes_of(key->bytes)) != 0)
    return std::nullopt;
  return plain;
}

}  // namespace

std::optional<std::string> protect_secret(std::string_view plain, std::string* error) {
  if (plain.empty()) return std::string();
  if (!sodium_ready()) {
    set_error(error, "libsodium could not be initialised");
    return std::nullopt;
  }
  auto key = load_or_create_key(error);
  if (!key) return std::nullopt;
  std::string sealed = mark_bytes();
  sealed.resize(MARK_SIZE + BOX_HEADER_SIZE + plain.size());
  unsigned char* nonce = bytes_of(sealed) + MARK_SIZE;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, bytes_of(plain), plain.size(), nonce,
                        bytes_of(key->bytes));
  return to_base64(sealed);
}

std::optional<std::string> unprotect_secret(std::string_view stored) {
  if (!sodium_ready()) return std::nullopt;
  // Decode first: a key that is not base64 never needs the key file.
  auto sealed = from_base64(stored);
  if (!sealed) return std::nullopt;
  if (looks_sealed(stored)) return open_box(std::string_view(*sealed).substr(MARK_SIZE));
  // Sealed before seals carried the mark: only its opening tells it from a plain key.
  return open_box(*sealed);
}

bool looks_sealed(std::string_view stored) {
  if (!sodium_ready() || !stored.starts_with(SEALED_MARK)) return false;
  const auto sealed = from_base64(stored);
  return sealed && sealed->size() > MARK_SIZE + BOX_HEADER_SIZE;
}

}  // namespace lumbra::platform
