#pragma once
// The settings file: where it lives, how its JSON is read and written, and the
// load and save that the settings commands run on every call.

#include "contract/json.h"
#include "contract/settings.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

// <config home>/com.corvane.reeltag.win/settings.json, or lumbra_settings.json
// in the temporary folder when no config home is known.
std::filesystem::path settings_path();

// A record read by the reading rules, or the reason it was refused, e.g.
// "missing field `mediaTarget`". Shared by the file and the command arguments.
struct SettingsDecode {
  std::optional<AppSettings> value;
  std::string error;  // set when value is empty
};
SettingsDecode settings_from_json(const Json& value);

// The keys in their fixed order, the API key in plain text, then
// "openaiKeyNeedsEntry": true when the stored key's seal no longer opens.
// Only the keys before it are read back or stored.
Json settings_to_json(const AppSettings& settings);

// The stored record, or the defaults when the file is missing or unusable.
// Never creates or rewrites the file. A sealed key that no longer opens is
// never taken as the key: the key reads as empty and openai_key_needs_entry
// is set.
AppSettings load_settings();
AppSettings load_settings(const std::filesystem::path& file);

// Writes the whole record with the API key sealed. An empty key keeps a
// stored seal that no longer opens as it is, so it is only ever replaced by a
// key the user types. Returns the error text ("创建配置目录失败：…" or
// "写入设置失败：…"), or none on success. A failed save leaves the previous
// file as it was. A settings.json that is a link is written through.
// The key to send to an OpenAI-compatible service at `base_url` when none is
// typed: the saved key, but only to the address it was saved with. For any
// other address none goes, and `no_key_advice` says what to do if the service
// asks for one.
struct KeyToSend {
  std::string key;
  std::string no_key_advice;
};
KeyToSend saved_key_for(std::string_view base_url);

std::optional<std::string> save_settings(const AppSettings& settings);
std::optional<std::string> save_settings(const AppSettings& settings,
                                         const std::filesystem::path& file);

}  // namespace lumbra
