#include "app/sidecars.h"

#include "contract/media.h"
#include "contract/path_text.h"
#include "contract/text.h"
#include "platform/dirlist.h"
#include "platform/paths.h"

#include <algorithm>
#include <array>

namespace lumbra {

namespace {

constexpr std::array<std::string_view, 6> STEM_ENDINGS = {".xmp", ".srt", ".lrf",
                                                          ".lrv", ".thm", ".aae"};
constexpr std::array<std::string_view, 3> WHOLE_NAME_ENDINGS = {".xmp", ".pp3", ".dop"};
constexpr std::string_view CLIP_XML_ENDING = "M01.XML";

// Cameras and tools write endings in either case: compared as ASCII letters.
bool ends_with_folded(std::string_view name, std::string_view ending) {
  if (name.size() <= ending.size()) return false;  // an ending alone names no owner
  const std::string_view tail = name.substr(name.size() - ending.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char a = tail[i], b = ending[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

}  // namespace

std::string sidecar_name(const Sidecar& sidecar, std::string_view new_stem,
                         std::string_view new_tail) {
  std::string out(new_stem);
  if (sidecar.after_whole_name) {
    out += new_tail;
  } else {
    // Only the counter of the tail: the sidecar keeps its own ending.
    const std::size_t dot = new_tail.find('.');
    out += new_tail.substr(0, dot);
  }
  out += sidecar.ending;
  return out;
}

const SidecarFinder::Folder& SidecarFinder::folder(std::string_view folder_text) {
  // Files come folder by folder: the last one asked for is most often the next.
  if (last_ != folders_.end() && last_->first == folder_text) return last_->second;
  const std::string key(folder_text);
  auto it = folders_.find(key);
  if (it != folders_.end()) {
    last_ = it;
    return it->second;
  }
  Folder found;
  const std::string native = platform::text_to_native(key.empty() ? "." : key);
  if (auto listing = platform::list_folder(native)) {
    for (const auto& entry : listing->entries) {
      if (entry.is_folder) continue;
      const std::string name = platform::path_to_text(entry.name);
      if (is_camera_raw(name)) found.raw_stems.insert(file_stem(name));
      const auto add = [&](std::string_view ending, bool whole) {
        const std::string owner = name.substr(0, name.size() - ending.size());
        (whole ? found.by_whole_name : found.by_stem)[owner].push_back(
            Sidecar{join(key, name), name.substr(owner.size()), whole});
      };
      for (std::string_view ending : STEM_ENDINGS)
        if (ends_with_folded(name, ending)) add(ending, false);
      for (std::string_view ending : WHOLE_NAME_ENDINGS)
        if (ends_with_folded(name, ending)) add(ending, true);
      if (ends_with_folded(name, CLIP_XML_ENDING)) add(CLIP_XML_ENDING, false);
    }
  }
  last_ = folders_.emplace(key, std::move(found)).first;
  return last_->second;
}

std::vector<Sidecar> SidecarFinder::claim(std::string_view media_path) {
  const std::string_view name = last_segment(media_path);
  const Folder& here = folder(parent_path_text(media_path));
  std::vector<Sidecar> mine;
  if (here.by_stem.empty() && here.by_whole_name.empty()) return mine;
  const std::string stem = file_stem(name);
  const bool stem_is_mine = is_camera_raw(name) || !here.raw_stems.contains(stem);
  const auto take = [&](const auto& owners, std::string_view owner) {
    const auto it = owners.find(owner);
    if (it == owners.end()) return;
    for (const Sidecar& s : it->second) {
      // "A.JPG.xmp" is listed for owner "A.JPG" twice over (stem and whole name).
      if (!claimed_.insert(path_identity(s.path)).second) continue;
      mine.push_back(s);
    }
  };
  take(here.by_whole_name, name);
  if (stem_is_mine) take(here.by_stem, stem);
  std::sort(mine.begin(), mine.end(),
            [](const Sidecar& a, const Sidecar& b) { return a.path < b.path; });
  return mine;
}

void SidecarFinder::release(const std::vector<Sidecar>& sidecars) {
  for (const Sidecar& s : sidecars) claimed_.erase(path_identity(s.path));
}

}  // namespace lumbra
