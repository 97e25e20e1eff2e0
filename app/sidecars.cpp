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

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Cameras and tools write endings in either case: compared as ASCII letters.
bool ends_with_folded(std::string_view name, std::string_view ending) {
  if (name.size() <= ending.size()) return false;  // an ending alone names no owner
  const std::string_view tail = name.substr(name.size() - ending.size());
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (lower_ascii(tail[i]) != lower_ascii(ending[i])) return false;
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
  std::string out;
  append_sidecar_name(out, sidecar, new_stem, new_tail);
  return out;
}

void append_sidecar_name(std::string& out, const Sidecar& sidecar, std::string_view new_stem,
                         std::string_view new_tail) {
  out += new_stem;
  if (sidecar.after_whole_name) {
    out += new_tail;
  } else {
    // Only the counter of the tail: the sidecar keeps its own ending.
    const std::size_t dot = new_tail.find('.');
    out += new_tail.substr(0, dot);
  }
  out += sidecar.ending;
}

SidecarFinder::Folder& SidecarFinder::folder(std::string_view folder_text) {
  // Files come folder by folder: the last one asked for is most often the next.
  if (last_ != folders_.end() && last_->first == folder_text) return last_->second;
  auto it = folders_.find(folder_text);
  if (it != folders_.end()) {
    last_ = it;
    return it->second;
  }
  const std::string key(folder_text);
  Folder found;
  const std::string native = platform::text_to_native(key.empty() ? "." : key);
  if (auto listing = platform::list_folder(native)) {
    std::string name;
    for (const auto& entry : listing->entries) {
      if (entry.is_folder) continue;
      name.clear();
      platform::append_path_text(name, entry.name);
      if (is_camera_raw(name)) found.raw_stems.insert(file_stem(name));
      // Every ending ends in a dot and three letters, with an owner's name before it:
      // those four are lowered once instead of at every comparison.
      if (name.size() < 5) continue;
      std::string last_four(name.substr(name.size() - 4));
      for (char& c : last_four) c = lower_ascii(c);
      const auto add = [&](std::string_view ending, bool whole) {
        const std::string_view owner =
            std::string_view(name).substr(0, name.size() - ending.size());
        (whole ? found.by_whole_name : found.by_stem)[std::string(owner)].push_back(
            Sidecar{join(key, name), name.substr(owner.size()), whole});
      };
      for (std::string_view ending : STEM_ENDINGS)
        if (last_four == ending) add(ending, false);
      for (std::string_view ending : WHOLE_NAME_ENDINGS)
        if (last_four == ending) add(ending, true);
      if (last_four == ".xml" && ends_with_folded(name, CLIP_XML_ENDING))
        add(CLIP_XML_ENDING, false);
    }
  }
  found.claimed = &claimed_[path_identity(key)];
  last_ = folders_.emplace(key, std::move(found)).first;
  return last_->second;
}

std::vector<Sidecar> SidecarFinder::claim(std::string_view media_path) {
  const std::string_view name = last_segment(media_path);
  Folder& here = folder(parent_path_text(media_path));
  std::vector<Sidecar> mine;
  // Most folders hold no companion at all.
  if (here.by_stem.empty() && here.by_whole_name.empty()) return mine;
  const std::string stem = file_stem(name);
  const bool stem_is_mine = is_camera_raw(name) || !here.raw_stems.contains(stem);
  const auto take = [&](const auto& owners, std::string_view owner) {
    const auto it = owners.find(owner);
    if (it == owners.end()) return;
    for (const Sidecar& s : it->second) {
      // "A.JPG.xmp" is listed for owner "A.JPG" twice over (stem and whole name).
      if (!here.claimed->insert(last_segment(s.path)).second) continue;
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
  for (const Sidecar& s : sidecars)
    folder(parent_path_text(s.path)).claimed->erase(last_segment(s.path));
}

}  // namespace lumbra
