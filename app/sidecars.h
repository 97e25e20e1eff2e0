#pragma once
// The files that belong to a media file and must keep its name when it is
// renamed: editors' sidecars (.xmp, NAME.EXT.xmp/.pp3/.dop), drone telemetry
// and proxies (.srt, .lrf), action-camera proxies and thumbnails (.lrv, .thm),
// phone edits (.aae) and camera clip metadata (STEMM01.XML).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lumbra {

struct Sidecar {
  std::string path;    // path text, in the media file's folder
  std::string ending;  // as written, e.g. ".SRT", ".xmp", "M01.XML"
  // The ending follows the media file's whole name ("A.JPG.xmp"), not its stem.
  bool after_whole_name = false;
};

// The sidecar's name once its media file is called `new_stem` + `new_tail`
// (the tail being "-N" and the extension).
std::string sidecar_name(const Sidecar& sidecar, std::string_view new_stem,
                         std::string_view new_tail);
// The same name added to the end of `out` (a folder, say).
void append_sidecar_name(std::string& out, const Sidecar& sidecar, std::string_view new_stem,
                         std::string_view new_tail);

// Finds sidecars folder by folder, listing each folder once. A file goes with
// the first media file that claims it. A stem sidecar ("IMG_2.xmp") belongs to
// the raw when a raw of that stem lies in the folder: raw editors write it for
// the raw, and the raw keeps it even when the picture beside it is renamed.
class SidecarFinder {
 public:
  SidecarFinder() = default;
  SidecarFinder(const SidecarFinder&) = delete;  // it points into its own maps
  SidecarFinder& operator=(const SidecarFinder&) = delete;
  std::vector<Sidecar> claim(std::string_view media_path);
  // Sidecars claimed for a file that is not renamed after all.
  void release(const std::vector<Sidecar>& sidecars);

 private:
  // Looked up by string views as well, without a key string made for each look.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
  // Names of files claimed in one folder, pointing into its listing.
  using ClaimedNames = std::unordered_set<std::string_view, TextHash>;
  struct Folder {
    // Owner's stem, or owner's whole name → the files that belong to that owner.
    std::unordered_map<std::string, std::vector<Sidecar>, TextHash, std::equal_to<>> by_stem,
        by_whole_name;
    TextSet raw_stems;
    ClaimedNames* claimed = nullptr;  // shared by every spelling of the folder
  };
  Folder& folder(std::string_view folder_text);

  std::map<std::string, Folder, std::less<>> folders_;
  std::map<std::string, Folder, std::less<>>::iterator last_ = folders_.end();
  std::unordered_map<std::string, ClaimedNames> claimed_;  // by the folder's path identity
};

}  // namespace lumbra
