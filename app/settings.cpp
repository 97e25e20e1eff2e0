#include "app/settings.h"

#include "media/model_gate.h"
#include "media/ollama.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/secret.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <variant>

namespace lumbra {

namespace {

namespace fs = std::filesystem;

using Member =
    std::variant<std::string AppSettings::*, bool AppSettings::*, std::uint32_t AppSettings::*>;
using Check = std::optional<std::string> (*)(const AppSettings&);

// A number the program can always work with: out of range is brought into
// range and anything else leaves the default, so one odd value never costs the
// user the rest of the file.
struct Range {
  std::uint32_t min;
  std::uint32_t max;
};

struct Field {
  const char* key;
  Member member;
  bool required = true;
  Check check = nullptr;
  std::optional<Range> lenient = std::nullopt;
};

std::optional<std::string> check_engine(const AppSettings& s) {
  if (s.engine == "ollama" || s.engine == "openai") return std::nullopt;
  return fmt::format("unknown variant `{}`, expected `ollama` or `openai`", s.engine);
}

// The order here is the order of keys in the file and the order in which
// faults are found, so the first one reported never depends on the input.
const std::array<Field, 21> FIELDS = {{
    {"engine", &AppSettings::engine, true, check_engine},
    {"ollamaEndpoint", &AppSettings::ollama_endpoint},
    {"ollamaModel", &AppSettings::ollama_model},
    {"openaiModel", &AppSettings::openai_model},
    {"openaiBaseUrl", &AppSettings::openai_base_url},
    {"openaiKey", &AppSettings::openai_key},
    {"frameCount", &AppSettings::frame_count},
    {"includeDate", &AppSettings::include_date},
    {"includeLocation", &AppSettings::include_location},
    {"includeContent", &AppSettings::include_content},
    {"includeOriginal", &AppSettings::include_original},
    {"separator", &AppSettings::separator},
    {"usePathPlace", &AppSettings::use_path_place},
    {"useGpsGeocoding", &AppSettings::use_gps_geocoding},
    {"mediaTarget", &AppSettings::media_target},
    {"autoCheckUpdate", &AppSettings::auto_check_update},
    // Added after the first release; older files lack it.
    {"stopAtContainers", &AppSettings::stop_at_containers, false},
    {"parallelRequests", &AppSettings::parallel_requests, false, nullptr,
     Range{MIN_PARALLEL_REQUESTS, MAX_PARALLEL_REQUESTS}},
    {"renameSidecars", &AppSettings::rename_sidecars, false},
    {"pairRawJpeg", &AppSettings::pair_raw_jpeg, false},
    {"geocoderUrl", &AppSettings::geocoder_url, false},
}};

// An integer clamped into `range`; none for anything that is not an integer.
std::optional<std::uint32_t> lenient_number(const Json& value, Range range) {
  if (value.is_number_unsigned())
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(value.get<std::uint64_t>(), range.min, range.max));
  if (value.is_number_integer())
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(value.get<std::int64_t>(), range.min, range.max));
  return std::nullopt;
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

std::optional<std::string> read_value(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

// Whole numbers only: 4.0 and "4" are refused, as is any sign but that of zero.
std::optional<std::string> read_value(const Json& value, std::uint32_t& out) {
  if (!value.is_number_integer()) return invalid_type(value, "u32");
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  const bool in_range = value.is_number_unsigned()
                            ? value.get<std::uint64_t>() <= max
                            : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= max;
  if (!in_range) return fmt::format("invalid value: {}, expected u32", describe_json(value));
  out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
  return std::nullopt;
}

std::optional<std::string> read_field(const Json& object, const Field& field, AppSettings& out) {
  const auto it = object.find(field.key);
  if (it == object.end()) {
    if (field.required) return fmt::format("missing field `{}`", field.key);
    return std::nullopt;  // the default of an optional key is already in `out`
  }
  if (field.lenient) {
    if (auto number = lenient_number(*it, *field.lenient))
      out.*std::get<std::uint32_t AppSettings::*>(field.member) = *number;
    return std::nullopt;
  }
  auto failed = std::visit([&](auto member) { return read_value(*it, out.*member); }, field.member);
  if (!failed && field.check != nullptr) failed = field.check(out);
  return failed;
}

constexpr const char* KEY_NEEDS_ENTRY = "openaiKeyNeedsEntry";

// The record in the file as written, the key still sealed; none when the file
// is missing or unusable.
std::optional<AppSettings> read_stored(const fs::path& file) {
  auto read = platform::read_file(file);
  if (!read.bytes) return std::nullopt;
  auto parsed = read_json(*read.bytes, /*reject_duplicate_keys=*/true);
  if (!parsed) return std::nullopt;
  auto decoded = settings_from_json(*parsed.value);
  return std::move(decoded.value);
}

// A link in the user's own configuration folder is the user's doing (settings
// kept in a synced folder) and is written through. Anywhere else, above all
// the temporary folder we fall back to, anyone may have planted it.
platform::Links links_at(const fs::path& file) {
  const auto config = platform::config_home();
  if (config && file.parent_path().lexically_normal() ==
                    (*config / platform::APP_IDENTIFIER).lexically_normal())
    return platform::Links::Follow;
  return platform::Links::Replace;
}

std::string with_prefix(std::string_view prefix, const std::string& error) {
  return std::string(prefix) + error;
}

}  // namespace

fs::path settings_path() {
  if (auto config = platform::config_home())
    return *config / platform::APP_IDENTIFIER / "settings.json";
  return platform::temp_dir() / "lumbra_settings.json";
}

SettingsDecode settings_from_json(const Json& value) {
  SettingsDecode result;
  if (!value.is_object()) {
    result.error = invalid_type(value, "struct AppSettings");
    return result;
  }
  AppSettings settings = default_settings();
  for (const Field& field : FIELDS) {
    if (auto failed = read_field(value, field, settings)) {
      result.error = std::move(*failed);
      return result;
    }
  }
  result.value = std::move(settings);
  return result;
}

Json settings_to_json(const AppSettings& settings) {
  Json out = json_object(FIELDS.size() + 1);
  for (const Field& field : FIELDS)
    out[field.key] = std::visit([&](auto member) { return Json(settings.*member); }, field.member);
  out[KEY_NEEDS_ENTRY] = settings.openai_key_needs_entry;
  return out;
}

AppSettings load_settings() {
  return load_settings(settings_path());
}

AppSettings load_settings(const fs::path& file) {
  std::optional<AppSettings> stored = read_stored(file);
  if (!stored) return default_settings();
  AppSettings settings = std::move(*stored);
  if (auto plain = platform::unprotect_secret(settings.openai_key)) {
    settings.openai_key = std::move(*plain);
  } else if (platform::looks_sealed(settings.openai_key)) {
    // Its seal no longer opens: the sealed text is no key to send anywhere.
    settings.openai_key.clear();
    settings.openai_key_needs_entry = true;
  }
  // Anything else that does not open is a plain key written before keys were sealed.
  return settings;
}

KeyToSend saved_key_for(std::string_view base_url) {
  const AppSettings saved = load_settings();
  const std::string saved_base = normalize_endpoint(saved.openai_base_url);
  if (normalize_endpoint(base_url) == saved_base) return {saved.openai_key, {}};
  if (saved.openai_key.empty()) return {};
  return {
      {},
      fmt::format("保存的密钥只发给保存它时的接口地址（{}）—— 在「接口密钥」里填上这个地址的密钥。",
                  saved_base)};
}

std::optional<std::string> save_settings(const AppSettings& settings) {
  return save_settings(settings, settings_path());
}

std::optional<std::string> save_settings(const AppSettings& settings, const fs::path& file) {
  if (file.has_parent_path()) {
    if (auto failed = platform::create_dirs(file.parent_path()))
      return with_prefix("创建配置目录失败：", *failed);
  }
  std::string error;
  auto sealed = platform::protect_secret(settings.openai_key, &error);
  if (!sealed) return with_prefix("写入设置失败：", error);
  if (sealed->empty()) {
    // Nothing typed: a seal whose key file was lost stays for the day it is back.
    if (auto stored = read_stored(file); stored && platform::looks_sealed(stored->openai_key) &&
                                         !platform::unprotect_secret(stored->openai_key))
      sealed = std::move(stored->openai_key);
  }
  Json record = settings_to_json(settings);
  record.erase(KEY_NEEDS_ENTRY);
  record["openaiKey"] = std::move(*sealed);
  // 0600: the file holds the sealed key. Written aside and moved into place,
  // so a failed save leaves the old file whole instead of half-written.
  if (auto failed = platform::write_file_atomic(file, dump_pretty(record), 0600, links_at(file)))
    return with_prefix("写入设置失败：", *failed);
  return std::nullopt;
}

}  // namespace lumbra
