#include "contract/path_text.h"

#include <algorithm>
#include <optional>

namespace lumbra {

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Components in order of their rank when compared: the root, a leading ".",
// "..", then ordinary names.
enum class Rank { Root = 0, CurDir = 1, ParentDir = 2, Normal = 3 };

struct Component {
  Rank rank;
  std::string_view text;
};

// Walks a path text's components without allocating. A "." after the first
// component says nothing and is skipped.
class Components {
 public:
  explicit Components(std::string_view path) : path_(path) {}

  // Starts at `pos`, just after a separator, as if the components before it
  // had been read already.
  Components(std::string_view path, std::size_t pos) : path_(path), pos_(pos), first_(pos == 0) {}

  std::optional<Component> next() {
    if (pos_ == 0 && !path_.empty() && is_separator(path_[0])) {
      pos_ = 1;
      first_ = false;
      return Component{Rank::Root, path_.substr(0, 1)};
    }
    for (;;) {
      while (pos_ < path_.size() && is_separator(path_[pos_])) ++pos_;
      if (pos_ >= path_.size()) return std::nullopt;
      const std::size_t start = pos_;
      while (pos_ < path_.size() && !is_separator(path_[pos_])) ++pos_;
      const std::string_view name = path_.substr(start, pos_ - start);
      const bool first = first_;
      first_ = false;
      if (name == ".") {
        if (first) return Component{Rank::CurDir, name};
        continue;
      }
      if (name == "..") return Component{Rank::ParentDir, name};
      return Component{Rank::Normal, name};
    }
  }

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool first_ = true;
};

}  // namespace

int compare_path_text(std::string_view a, std::string_view b) {
  // Sorted neighbours share most of their text: skip the common prefix up to
  // the separator that ends its last whole component.
  std::size_t common = 0;
  const std::size_t limit = std::min(a.size(), b.size());
  while (common < limit && a[common] == b[common]) ++common;
  if (common == a.size() && common == b.size()) return 0;
  std::size_t start = common;
  while (start > 0 && !is_separator(a[start - 1])) --start;
  Components ca(a, start), cb(b, start);
  for (;;) {
    const auto x = ca.next();
    const auto y = cb.next();
    if (!x || !y) return x ? 1 : (y ? -1 : 0);
    if (x->rank != y->rank) return x->rank < y->rank ? -1 : 1;
    if (x->rank == Rank::Normal) {
      const int c = x->text.compare(y->text);
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
}

std::string path_identity(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  Components c(path);
  bool need_separator = false;
  while (auto comp = c.next()) {
    if (comp->rank == Rank::Root) {
      key.push_back('/');
      continue;
    }
    if (need_separator) key.push_back('/');
    key.append(comp->text);
    need_separator = true;
  }
  return key;
}

std::string_view parent_path_text(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  if (end == 0) return {};  // empty, or the root alone
  std::size_t sep = end;
  while (sep > 0 && !is_separator(path[sep - 1])) --sep;
  if (sep == 0) return {};  // a single relative name
  std::size_t head = sep - 1;
  while (head > 0 && is_separator(path[head - 1])) --head;
  if (head == 0) return path.substr(0, 1);  // directly below the root
  return path.substr(0, head);
}

}  // namespace lumbra
