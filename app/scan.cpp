#include "app/scan.h"

#include "contract/path_text.h"
#include "platform/dirlist.h"
#include "platform/paths.h"

#include <algorithm>
#include <unordered_set>

namespace lumbra {

namespace {

struct FolderIdHash {
  std::size_t operator()(const platform::FolderId& id) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.device) * 1000003u ^
                                      static_cast<std::uint64_t>(id.inode));
  }
};

class MediaWalk {
 public:
  explicit MediaWalk(MediaTarget target) : target_(target) {}

  void add_given(const std::string& path) {
    const std::string native = platform::text_to_native(path);
    switch (platform::path_kind(native)) {
      case platform::PathKind::Folder:
        return walk(native, path);
      case platform::PathKind::Other:
        return;  // a pipe or a device named like a photo would hang the analysis
      case platform::PathKind::Missing:
      case platform::PathKind::RegularFile:
        // A given file is kept as named: no existence check, no hidden-name rule.
        return take(path);
    }
  }

  // Sorted by path and without duplicates; of several spellings of one path
  // the first one met is kept.
  std::vector<MediaFile> finish() && {
    // A walk already yields its files in path order (entries are visited in
    // name order, depth first), so one pass over neighbours usually settles
    // both order and duplicates; only several given paths need a real sort.
    bool sorted = true, duplicates = false;
    for (std::size_t i = 1; i < items_.size() && sorted; ++i) {
      const int c = compare_path_text(items_[i - 1].path, items_[i].path);
      sorted = c <= 0;
      duplicates = duplicates || c == 0;
    }
    if (!sorted) {
      std::stable_sort(items_.begin(), items_.end(), [](const auto& a, const auto& b) {
        return compare_path_text(a.path, b.path) < 0;
      });
      duplicates = true;
    }
    if (duplicates) {
      const auto same = [](const auto& a, const auto& b) { return same_path_text(a.path, b.path); };
      items_.erase(std::unique(items_.begin(), items_.end(), same), items_.end());
    }
    return std::move(items_);
  }

 private:
  void take(std::string text) {
    if (const auto kind = classify_media(text, target_))
      items_.push_back(MediaFile{std::move(text), *kind});
  }

  // `native` is the path as bytes for the file system, `text` the same path as
  // UTF-8 text for the records; they differ only where a name is ill-formed.
  void walk(const std::string& native, const std::string& text) {
    auto listing = platform::list_folder(native);
    if (!listing) return;
    // A link back into the tree would otherwise walk forever.
    if (!visited_.insert(listing->id).second) return;

    struct Child {
      std::string name;  // as text
      const platform::FolderEntry* entry;
    };
    std::vector<Child> children;
    children.reserve(listing->entries.size());
    for (const auto& entry : listing->entries)
      if (entry.name[0] != '.') children.push_back({platform::path_to_text(entry.name), &entry});
    // In the order of the texts, as finish() compares them; escaped bytes sort
    // differently from the raw ones.
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    for (auto& child : children) {
      std::string child_text = join(text, child.name);
      if (child.entry->is_folder)
        walk(join(native, child.entry->name), child_text);
      else
        take(std::move(child_text));
    }
  }

  static std::string join(const std::string& folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out.append(folder);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
  }

  MediaTarget target_;
  std::vector<MediaFile> items_;
  std::unordered_set<platform::FolderId, FolderIdHash> visited_;
};

}  // namespace

std::vector<MediaFile> scan_media(const std::vector<std::string>& paths, MediaTarget target) {
  MediaWalk walk(target);
  for (const auto& path : paths) walk.add_given(path);
  return std::move(walk).finish();
}

Json media_entry_json(const MediaFile& item) {
  Json j = json_object(5);
  j["path"] = item.path;
  // Shown to people; `path` stays the exact identity.
  j["fileName"] = readable_path_text(last_segment(item.path));
  j["dir"] = readable_path_text(parent_path_text(item.path));
  j["kind"] = kind_name(item.kind);
  j["kindLabel"] = kind_label(item.kind);
  return j;
}

Json scan(const std::vector<std::string>& paths, std::string_view media_target) {
  Json out = Json::array();
  for (const auto& item : scan_media(paths, parse_media_target(media_target)))
    out.push_back(media_entry_json(item));
  return out;
}

}  // namespace lumbra
