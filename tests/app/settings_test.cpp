/*
 * Checks where settings live, which JSON is accepted, the exact bytes a save writes, and how the
 * API key is sealed on disk. settings_path is resolved from HOME, XDG_CONFIG_HOME and TMPDIR.
 * settings_from_json and load_settings decide which JSON is accepted, and save_settings writes the
 * file. The key is sealed through the platform secret store. The SettingsTest fixture points those
 * variables, and XDG_DATA_HOME where the key file lives, at one fresh temporary folder, so no test
 * touches a real home. sample() gives a record with every field off its default. The tests hold
 * load_settings to returning default_settings on any fault without writing, and save_settings to
 * returning error text while leaving the old file whole.
 */
#include "app/settings.h"

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/secret.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumbra {
namespace {

namespace fs = std::filesystem;

using ScopedEnv = test::EnvVar;
using test::TempDir;

std::optional<std::string> file_bytes(const fs::path& p) {
  // Hands back the optional bytes from platform::read_file as they are, so a test can compare a
  // file's content directly with a string or with another optional.
  return platform::read_file(p).bytes;
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  // Missing parent folders are made first, so a test can plant a file anywhere under the temporary
  // root. Binary mode makes bytes such as CR or a byte-order mark reach the disk unchanged.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Sorted so the listing compares equal to an expected vector whatever order the folder is read
  // in. Tests use this to show no temporary or stray file is left beside the settings file.
  std::sort(names.begin(), names.end());
  return names;
}

// Every field away from its default, so a field that is dropped or swapped shows.
AppSettings sample() {
  AppSettings s;
  s.engine = "openai";
  s.ollama_endpoint = "http://10.0.0.2:11434";
  s.ollama_model = "llava:13b";
  s.openai_model = "gpt-4o-mini";
  s.openai_base_url = "https://example.test/v1";
  // The load test rewrites the exact text "frameCount": 9, so this value must stay 9.
  s.frame_count = 9;
  s.include_date = false;
  s.include_location = false;
  s.include_content = false;
  s.include_original = false;
  s.separator = " - ";
  s.use_path_place = false;
  s.use_gps_geocoding = true;
  s.geocoder_url = "http://127.0.0.1:8088";
  s.media_target = "both";
  s.auto_check_update = false;
  s.stop_at_containers = true;
  // 5 lies inside the 1..8 range the decoder clamps to, so the sample decodes back unchanged.
  s.parallel_requests = 5;
  s.rename_sidecars = false;
  s.pair_raw_jpeg = false;
  return s;
}

// Members are built in declaration order: root_ first, then each ScopedEnv, whose value calls
// root(). Moving root_ below them would read the temporary folder before it exists.
class SettingsTest : public ::testing::Test {
 protected:
  fs::path root() const { return root_.path(); }
  fs::path config_file() const {
    // Mirrors the expected layout <XDG_CONFIG_HOME>/<APP_IDENTIFIER>/settings.json under the
    // fixture's config folder.
    return root() / "config" / platform::APP_IDENTIFIER / "settings.json";
  }

  TempDir root_;
  ScopedEnv home_{"HOME", (root() / "home").string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (root() / "config").string()};
  ScopedEnv data_{"XDG_DATA_HOME", (root() / "data").string()};
  ScopedEnv tmp_{"TMPDIR", (root() / "tmp").string()};
};

TEST_F(SettingsTest, PathFollowsConfigHomeThenTempFolder) {
  const auto app = std::string(platform::APP_IDENTIFIER);
  struct Case {
    const char* label;
    std::optional<std::string> home, config;
    fs::path expected;
  };
  // An absolute XDG_CONFIG_HOME wins even without HOME. A relative one ("rel") is passed over for
  // HOME/.config. With neither set, the file is TMPDIR/lumbra_settings.json.
  const std::vector<Case> cases = {
      {"config home", root() / "home", root() / "config", config_file()},
      {"home only", root() / "home", std::nullopt, root() / "home/.config" / app / "settings.json"},
      {"relative config home", root() / "home", "rel",
       root() / "home/.config" / app / "settings.json"},
      {"config home without home", std::nullopt, root() / "config", config_file()},
      {"neither", std::nullopt, std::nullopt, root() / "tmp/lumbra_settings.json"},
  };
  for (const auto& c : cases) {
    // std::nullopt leaves the variable unset for that case.
    ScopedEnv home("HOME", c.home);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(settings_path(), c.expected) << c.label;
  }
}

TEST_F(SettingsTest, FallbackFileInTempFolderRoundTrips) {
  // With both variables unset, the save has to use the TMPDIR fallback; setting a key as well
  // shows the sealed key round-trips there too.
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  AppSettings s = sample();
  s.openai_key = "sk-fallback";
  ASSERT_EQ(save_settings(s), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(root() / "tmp/lumbra_settings.json"));
  EXPECT_EQ(load_settings(), s);
}

// The temporary folder is shared: a link planted at our name must not turn a
// save into a write over some file of the user.
TEST_F(SettingsTest, FallbackFileNeverWritesThroughAPlantedLink) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  const fs::path victim = root() / "home/.profile";
  write_bytes(victim, "mine");
  const fs::path planted = root() / "tmp/lumbra_settings.json";
  fs::create_directories(planted.parent_path());
  fs::create_symlink(victim, planted);

  // The save must replace the planted link rather than follow it. The victim keeps "mine" and the
  // path becomes a plain file. Compare ALinkedSettingsFileIsWrittenThrough, where a link at the
  // real config location is followed.
  ASSERT_EQ(save_settings(sample()), std::nullopt);
  EXPECT_EQ(file_bytes(victim), "mine");
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(load_settings(), sample());
}

TEST_F(SettingsTest, DefaultLocationIsCreatedBySaveOnly) {
  // No file yet: defaults come back and the config folder must still not exist, since only a save
  // creates it.
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_FALSE(fs::exists(root() / "config")) << "loading must not create anything";
  ASSERT_EQ(save_settings(sample()), std::nullopt);
  EXPECT_EQ(load_settings(config_file()), sample());
  EXPECT_EQ(load_settings(), sample());
}

// Reading rules on values shaped as a file or a command argument would be.
TEST(SettingsDecodeTest, AppliesTheReadingRules) {
  struct Case {
    const char* label;
    std::string patch;               // JSON object merged over the sample
    std::vector<std::string> erase;  // keys removed after the patch
    std::string error;               // empty: must decode
    // Applied to a copy of sample() to build the expected record; the no-op default means the
    // sample must decode unchanged.
    std::function<void(AppSettings&)> expect = [](AppSettings&) {};
  };
  // Table order matters for errors. With separator and ollamaModel both erased, ollamaModel is
  // reported. With autoCheckUpdate and engine both wrong, engine is reported. parallelRequests
  // never fails: 0 and -2 become 1, 9 and a 64-bit maximum become 8, and text, a fraction, null or
  // a missing key give 1. frameCount must be an integer in 0..4294967295.
  const std::vector<Case> cases = {
      {"complete", "{}", {}, ""},
      {"unknown keys ignored", R"({"theme": "dark", "extra": [1, {"x": null}]})", {}, ""},
      {"stopAtContainers may be missing",
       "{}",
       {"stopAtContainers"},
       "",
       [](AppSettings& s) { s.stop_at_containers = false; }},
      {"mediaTarget is any text",
       R"({"mediaTarget": "Everything!"})",
       {},
       "",
       [](AppSettings& s) { s.media_target = "Everything!"; }},
      {"engine ollama",
       R"({"engine": "ollama"})",
       {},
       "",
       [](AppSettings& s) { s.engine = "ollama"; }},
      {"frameCount zero",
       R"({"frameCount": 0})",
       {},
       "",
       [](AppSettings& s) { s.frame_count = 0; }},
      {"frameCount largest",
       R"({"frameCount": 4294967295})",
       {},
       "",
       [](AppSettings& s) { s.frame_count = 4294967295u; }},
      {"missing mediaTarget", "{}", {"mediaTarget"}, "missing field `mediaTarget`"},
      {"first missing key in table order",
       "{}",
       {"separator", "ollamaModel"},
       "missing field `ollamaModel`"},
      {"faults reported in table order",
       R"({"autoCheckUpdate": 1, "engine": "Ollama"})",
       {},
       "unknown variant `Ollama`, expected `ollama` or `openai`"},
      {"engine case matters",
       R"({"engine": "Ollama"})",
       {},
       "unknown variant `Ollama`, expected `ollama` or `openai`"},
      {"engine not text", R"({"engine": 1})", {}, "invalid type: integer `1`, expected a string"},
      {"boolean as text",
       R"({"includeDate": "x"})",
       {},
       "invalid type: string \"x\", expected a boolean"},
      {"boolean as number",
       R"({"useGpsGeocoding": 0})",
       {},
       "invalid type: integer `0`, expected a boolean"},
      {"text as number",
       R"({"ollamaModel": 5})",
       {},
       "invalid type: integer `5`, expected a string"},
      {"key as null", R"({"openaiKey": null})", {}, "invalid type: null, expected a string"},
      {"frameCount fraction",
       R"({"frameCount": 4.0})",
       {},
       "invalid type: floating point `4.0`, expected u32"},
      {"frameCount negative",
       R"({"frameCount": -1})",
       {},
       "invalid value: integer `-1`, expected u32"},
      {"frameCount too large",
       R"({"frameCount": 4294967296})",
       {},
       "invalid value: integer `4294967296`, expected u32"},
      {"frameCount as text",
       R"({"frameCount": "4"})",
       {},
       "invalid type: string \"4\", expected u32"},
      // Added later, and never worth losing the other keys for.
      {"parallelRequests may be missing",
       "{}",
       {"parallelRequests"},
       "",
       [](AppSettings& s) { s.parallel_requests = 1; }},
      {"parallelRequests 0 is 1", R"({"parallelRequests": 0})", {}, "",
       [](AppSettings& s) { s.parallel_requests = 1; }},
      {"parallelRequests -2 is 1", R"({"parallelRequests": -2})", {}, "",
       [](AppSettings& s) { s.parallel_requests = 1; }},
      {"parallelRequests 9 is 8", R"({"parallelRequests": 9})", {}, "",
       [](AppSettings& s) { s.parallel_requests = 8; }},
      {"parallelRequests huge is 8", R"({"parallelRequests": 18446744073709551615})", {}, "",
       [](AppSettings& s) { s.parallel_requests = 8; }},
      {"parallelRequests 8", R"({"parallelRequests": 8})", {}, "",
       [](AppSettings& s) { s.parallel_requests = 8; }},
      {"parallelRequests as text keeps the default", R"({"parallelRequests": "4"})", {}, "",
       [](AppSettings& s) { s.parallel_requests = 1; }},
      {"parallelRequests fraction keeps the default", R"({"parallelRequests": 2.5})", {}, "",
       [](AppSettings& s) { s.parallel_requests = 1; }},
      {"renameSidecars may be missing",
       "{}",
       {"renameSidecars"},
       "",
       [](AppSettings& s) { s.rename_sidecars = true; }},
      {"pairRawJpeg may be missing",
       "{}",
       {"pairRawJpeg"},
       "",
       [](AppSettings& s) { s.pair_raw_jpeg = true; }},
      {"geocoderUrl may be missing",
       "{}",
       {"geocoderUrl"},
       "",
       [](AppSettings& s) { s.geocoder_url = "https://nominatim.openstreetmap.org"; }},
      {"geocoderUrl as number",
       R"({"geocoderUrl": 8088})",
       {},
       "invalid type: integer `8088`, expected a string"},
      {"renameSidecars as text",
       R"({"renameSidecars": "no"})",
       {},
       "invalid type: string \"no\", expected a boolean"},
      {"parallelRequests null keeps the default", R"({"parallelRequests": null})", {}, "",
       [](AppSettings& s) { s.parallel_requests = 1; }},
  };
  // Each case starts from the sample's JSON, merges the patch over its top-level keys, then erases
  // keys. Only the named fields differ from a complete, valid record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json value = settings_to_json(sample());
    auto patch = read_json(c.patch, true);
    ASSERT_TRUE(patch) << patch.error;
    value.update(*patch.value);
    for (const auto& key : c.erase) value.erase(key);
    const auto decoded = settings_from_json(value);
    if (c.error.empty()) {
      AppSettings expected = sample();
      c.expect(expected);
      ASSERT_TRUE(decoded.value) << decoded.error;
      EXPECT_EQ(*decoded.value, expected);
    } else {
      EXPECT_FALSE(decoded.value);
      EXPECT_EQ(decoded.error, c.error);
    }
  }
  // An array, a string and null are not objects and never decode.
  for (const char* not_object : {"[]", "\"settings\"", "null"}) {
    EXPECT_FALSE(settings_from_json(*read_json(not_object, true).value).value) << not_object;
  }
}

TEST_F(SettingsTest, LoadTakesAWholeValidFileOrTheDefaults) {
  const std::string valid = dump_pretty(settings_to_json(sample()));
  // Edits the first match in the pretty text. Replacing "{" injects a key at the start, which is
  // how the duplicate-key cases are made. Each from string must occur in the pretty output.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* label;
    std::string bytes;
    bool valid;
  };
  // Trailing whitespace and the one-line form are accepted. A byte-order mark, trailing text, a
  // second document and a repeated key are rejected. A repeated key is rejected even when unknown,
  // although lone unknown keys are ignored.
  const std::vector<Case> cases = {
      {"as written", valid, true},
      {"trailing whitespace", valid + " \n\t\r\n", true},
      {"compact, one line", dump_compact(settings_to_json(sample())), true},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, false},
      {"trailing garbage", valid + "\nx", false},
      {"second document", valid + "{}", false},
      {"duplicate key", replace("{", R"({"separator": "-",)"), false},
      {"duplicate unknown key", replace("{", R"({"note": 1, "note": 2,)"), false},
      {"missing mediaTarget", replace(R"("mediaTarget": "both",)", ""), false},
      {"frameCount 4.0", replace(R"("frameCount": 9)", R"("frameCount": 4.0)"), false},
      {"frameCount -1", replace(R"("frameCount": 9)", R"("frameCount": -1)"), false},
      {"engine Ollama", replace(R"("engine": "openai")", R"("engine": "Ollama")"), false},
      {"invalid UTF-8", replace("llava", "ll\xFF"), false},
      {"empty file", "", false},
      {"not an object", "[]", false},
      {"cut short", valid.substr(0, valid.size() / 2), false},
  };
  const fs::path file = root() / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_bytes(file, c.bytes);
    // Each bad case must give the defaults and leave the bytes exactly as written.
    EXPECT_EQ(load_settings(file), c.valid ? sample() : default_settings());
    EXPECT_EQ(file_bytes(file), c.bytes) << "loading must never rewrite the file";
  }
  const fs::path absent = root() / "absent/settings.json";
  // A missing file in a missing folder gives defaults, and the folder is not created.
  EXPECT_EQ(load_settings(absent), default_settings());
  EXPECT_FALSE(fs::exists(absent.parent_path()));
}

TEST_F(SettingsTest, WritesTheExactPrettyFormat) {
  AppSettings s;
  s.ollama_model = "模型 \"v2\"\t\\";
  s.separator = "·";
  // The largest u32 must be written in full. The expected text also shows the layout: two-space
  // indent, keys in table order and no final newline. Non-ASCII stays as UTF-8 while the quote,
  // tab and backslash are escaped. Fields not set here keep default_settings values.
  s.frame_count = 4294967295u;
  s.stop_at_containers = true;
  s.parallel_requests = 3;
  s.rename_sidecars = false;
  s.pair_raw_jpeg = false;
  const fs::path file = root() / "nested/deeper/settings.json";
  ASSERT_EQ(save_settings(s, file), std::nullopt);
  const std::string expected =
      "{\n"
      "  \"engine\": \"ollama\",\n"
      "  \"ollamaEndpoint\": \"http://127.0.0.1:11434\",\n"
      "  \"ollamaModel\": \"模型 \\\"v2\\\"\\t\\\\\",\n"
      "  \"openaiModel\": \"qwen-vl-max\",\n"
      "  \"openaiBaseUrl\": \"https://api.openai.com/v1\",\n"
      "  \"openaiKey\": \"\",\n"
      "  \"frameCount\": 4294967295,\n"
      "  \"includeDate\": true,\n"
      "  \"includeLocation\": true,\n"
      "  \"includeContent\": true,\n"
      "  \"includeOriginal\": true,\n"
      "  \"separator\": \"·\",\n"
      "  \"usePathPlace\": true,\n"
      "  \"useGpsGeocoding\": false,\n"
      "  \"mediaTarget\": \"videos\",\n"
      "  \"autoCheckUpdate\": true,\n"
      "  \"stopAtContainers\": true,\n"
      "  \"parallelRequests\": 3,\n"
      "  \"renameSidecars\": false,\n"
      "  \"pairRawJpeg\": false,\n"
      "  \"geocoderUrl\": \"https://nominatim.openstreetmap.org\"\n"
      "}";
  EXPECT_EQ(file_bytes(file), expected);
  EXPECT_EQ(load_settings(file), s);
  // An empty key is stored as "" without sealing, so nothing appears under the data folder.
  EXPECT_FALSE(fs::exists(root() / "data")) << "an empty key needs no key file";
  // Only settings.json remains in the freshly made nested folder: no temporary file is left
  // behind.
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsTest, KeyIsSealedOnDiskAndPlainEverywhereElse) {
  AppSettings s = sample();
  s.openai_key = "sk-测试-9f8e7d6c5b4a";
  const fs::path file = config_file();
  ASSERT_EQ(save_settings(s, file), std::nullopt);

  const std::string bytes = file_bytes(file).value();
  // Neither the key's prefix nor its tail may appear anywhere in the written bytes.
  EXPECT_EQ(bytes.find("sk-"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("9f8e7d6c5b4a"), std::string::npos) << bytes;
  const Json stored = *read_json(bytes, true).value;
  EXPECT_NE(stored["openaiKey"], s.openai_key);
  // unprotect_secret must open the stored text back to the plain key, while settings_to_json, the
  // form handed out in memory, still carries it plain.
  EXPECT_EQ(platform::unprotect_secret(stored["openaiKey"].get<std::string>()), s.openai_key);
  EXPECT_EQ(settings_to_json(s)["openaiKey"], s.openai_key);
  // Masking with perms::all drops special bits; the file must be exactly owner read and write.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(load_settings(file), s);
  s.openai_key = "sk-second";  // saving again replaces the whole file
  s.frame_count = 2;
  ASSERT_EQ(save_settings(s, file), std::nullopt);
  EXPECT_EQ(load_settings(file), s);
}

// Whatever a key typed into the file looks like (hex and base64 text included),
// only the sealed form is read as a seal.
TEST_F(SettingsTest, PlainKeysFromOlderFilesAreReadAsPlain) {
  const std::string keys[] = {
      "sk-plain-from-older-file", std::string(32, 'a'),
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=",  // a seal's length in base64
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    AppSettings s = sample();
    s.openai_key = key;
    Json older = settings_to_json(s);
    // settings_to_json adds openaiKeyNeedsEntry, which a stored file never holds, so it is removed
    // to mimic a file on disk.
    older.erase("openaiKeyNeedsEntry");
    write_bytes(config_file(), dump_pretty(older));
    EXPECT_EQ(load_settings(config_file()), s);  // the key as written, nothing to type again
    // The next save seals it.
    ASSERT_EQ(save_settings(load_settings(config_file()), config_file()), std::nullopt);
    // After a load-then-save round the plain key text is gone from the file, yet it still loads as
    // written.
    EXPECT_EQ(file_bytes(config_file())->find(key), std::string::npos);
    EXPECT_EQ(load_settings(config_file()), s);
  }
}

// The key file lost (a new machine, a wiped data folder): the sealed text is
// no key, and must survive until the user types one.
TEST_F(SettingsTest, ASealThatNoLongerOpensIsKeptUntilANewKeyIsTyped) {
  const fs::path key_file = root() / "data" / platform::APP_IDENTIFIER / "secret.key";
  const fs::path file = config_file();
  AppSettings s = sample();
  s.openai_key = "sk-lost-可见";
  ASSERT_EQ(save_settings(s, file), std::nullopt);
  // The sealed text and the key file's bytes are kept, so the seal can be compared after the next
  // save and the key file restored later.
  const std::string sealed = read_json(*file_bytes(file), true).value->at("openaiKey");
  const std::string key_bytes = *file_bytes(key_file);
  fs::remove(key_file);

  AppSettings loaded = load_settings(file);
  // A seal that no longer opens loads as an empty key with the needs-entry flag set, not as the
  // sealed text.
  EXPECT_EQ(loaded.openai_key, "");
  EXPECT_TRUE(loaded.openai_key_needs_entry);
  const Json shown = settings_to_json(loaded);
  EXPECT_EQ(shown["openaiKey"], "");
  EXPECT_EQ(shown["openaiKeyNeedsEntry"], true);

  // Other settings change, the key is left empty: the seal stays as it was.
  loaded.frame_count = 3;
  ASSERT_EQ(save_settings(loaded, file), std::nullopt);
  const Json stored = *read_json(*file_bytes(file), true).value;
  // An empty key together with the flag keeps the old seal verbatim. Contrast
  // AnEmptyKeyClearsAKeyThatStillOpens, where an empty key clears it.
  EXPECT_EQ(stored["openaiKey"], sealed);
  EXPECT_EQ(stored["frameCount"], 3);
  EXPECT_FALSE(stored.contains("openaiKeyNeedsEntry")) << "the flag is never stored";
  EXPECT_FALSE(fs::exists(key_file)) << "keeping the seal needs no new key";

  // The key file comes back from a backup: the key is there again.
  write_bytes(key_file, key_bytes);
  EXPECT_EQ(load_settings(file).openai_key, "sk-lost-可见");
  EXPECT_FALSE(load_settings(file).openai_key_needs_entry);

  // Lost again, and this time a new key is typed: it replaces the seal.
  fs::remove(key_file);
  AppSettings typed = load_settings(file);
  typed.openai_key = "sk-typed";
  ASSERT_EQ(save_settings(typed, file), std::nullopt);
  // A load after the typed key is stored reports the flag as false, so the expected record is
  // adjusted to match.
  typed.openai_key_needs_entry = false;
  EXPECT_EQ(load_settings(file), typed);
}

// When the seal still opens, an empty key is a deliberate clear and "" is written in its place.
TEST_F(SettingsTest, AnEmptyKeyClearsAKeyThatStillOpens) {
  AppSettings s = sample();
  s.openai_key = "sk-to-clear";
  ASSERT_EQ(save_settings(s, config_file()), std::nullopt);
  s.openai_key.clear();
  ASSERT_EQ(save_settings(s, config_file()), std::nullopt);
  EXPECT_EQ(read_json(*file_bytes(config_file()), true).value->at("openaiKey"), "");
  EXPECT_EQ(load_settings(config_file()), s);
}

TEST_F(SettingsTest, ALinkedSettingsFileIsWrittenThrough) {
  // Settings kept in a synced folder and linked into place.
  const fs::path real = root() / "dotfiles/lumbra.json";
  fs::create_directories(real.parent_path());
  fs::create_directories(config_file().parent_path());
  // The relative target is resolved from the link's folder: root/config/<APP>/ goes up two levels
  // to root, then to dotfiles/lumbra.json.
  fs::create_symlink("../../dotfiles/lumbra.json", config_file());

  AppSettings s = sample();
  s.openai_key = "sk-linked";
  ASSERT_EQ(save_settings(s), std::nullopt);
  s.frame_count = 7;
  ASSERT_EQ(save_settings(s), std::nullopt);
  // After two saves the link still stands, the real file holds the latest record, and neither
  // folder gains a temporary file.
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_EQ(load_settings(real), s);
  EXPECT_EQ(load_settings(), s);
  EXPECT_EQ(names_in(config_file().parent_path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(names_in(real.parent_path()), std::vector<std::string>{"lumbra.json"});
}

TEST_F(SettingsTest, FolderThatCannotBeCreatedIsReported) {
  const fs::path blocker = root() / "blocker";
  write_bytes(blocker, "not a folder");
  // A regular file stands where a folder should be. Both a direct child and a nested one fail at
  // folder creation, with the OS error code in the text.
  for (const fs::path& file : {blocker / "settings.json", blocker / "sub/settings.json"}) {
    const auto error = save_settings(sample(), file);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("创建配置目录失败：", 0), 0u) << *error;
    EXPECT_NE(error->find("(os error "), std::string::npos) << *error;
  }
  // The blocking file is left as it was.
  EXPECT_EQ(file_bytes(blocker), "not a folder");
}

TEST_F(SettingsTest, FailedWriteKeepsTheOldFileWhole) {
  const fs::path file = config_file();
  AppSettings old = sample();
  old.openai_key = "sk-old";
  ASSERT_EQ(save_settings(old, file), std::nullopt);
  const std::string old_bytes = file_bytes(file).value();
  AppSettings next = default_settings();
  // The 4096-character model makes the new record exceed the 1024-byte size limit set below.
  next.ollama_model = std::string(4096, 'm');
  next.openai_key = "sk-new";

  {
    // A file-size limit below the new record makes the write itself fail.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes an over-limit write fail with EFBIG instead of killing the test
    // process.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto error = save_settings(next, file);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "写入设置失败：" + platform::os_error_text(EFBIG));
  }
  {
    // No data folder: the key cannot be sealed, and is not written in clear.
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    const auto error = save_settings(next, file);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("写入设置失败：", 0), 0u) << *error;
  }
  // After both failures the old bytes are intact, still load as the old record, and no temporary
  // file remains.
  EXPECT_EQ(file_bytes(file), old_bytes);
  EXPECT_EQ(load_settings(file), old);
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsTest, FolderInPlaceOfTheFileFailsTheWrite) {
  const fs::path file = root() / "cfg/settings.json";
  // A folder at the file's own path, with content inside, makes the write fail; the folder must
  // survive untouched.
  fs::create_directories(file / "inside");
  const auto error = save_settings(sample(), file);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("写入设置失败：", 0), 0u) << *error;
  EXPECT_NE(error->find("(os error "), std::string::npos) << *error;
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace lumbra
