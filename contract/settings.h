#pragma once
// The user's settings record. Stored by app/settings; read by the naming rules
// and the analysis.

#include <cstdint>
#include <string>

namespace lumbra {

// The public OpenStreetMap reverse geocoder.
inline constexpr const char* DEFAULT_GEOCODER_URL = "https://nominatim.openstreetmap.org";

struct AppSettings {
  std::string engine = "ollama";  // "ollama" or "openai"
  std::string ollama_endpoint = "http://127.0.0.1:11434";
  std::string ollama_model = "qwen2.5vl:7b";
  std::string openai_model = "qwen-vl-max";
  std::string openai_base_url = "https://api.openai.com/v1";
  std::string openai_key;  // plain text in memory and over the command surface
  std::uint32_t frame_count = 4;
  bool include_date = true;
  bool include_location = true;
  bool include_content = true;
  bool include_original = true;
  std::string separator = "_";
  bool use_path_place = true;
  bool use_gps_geocoding = false;
  // The Nominatim-compatible service asked for places from GPS coordinates.
  std::string geocoder_url = DEFAULT_GEOCODER_URL;
  std::string media_target = "videos";  // kept as given; unknown texts mean videos
  bool auto_check_update = true;
  bool stop_at_containers = false;
  // Model requests in flight at once, 1…8; the model service must allow as many.
  std::uint32_t parallel_requests = 1;
  // Companion files (.xmp, .srt, …) are renamed with their media file.
  bool rename_sidecars = true;
  // A camera raw beside its JPEG/HEIC is named after that picture.
  bool pair_raw_jpeg = true;
  // Not a setting but a fact about the stored key: it is sealed, its seal no
  // longer opens (the key file was lost), and it must be typed in again.
  // Set by loading only; openai_key is then empty.
  bool openai_key_needs_entry = false;

  bool operator==(const AppSettings&) const = default;
};

inline AppSettings default_settings() {
  return AppSettings{};
}

}  // namespace lumbra
