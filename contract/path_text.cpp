#include "contract/path_text.h"

#include "contract/unicode.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

namespace lumbra {

namespace {

// What a Windows path may begin with, in the order such beginnings sort.
enum class PrefixKind { None, Verbatim, VerbatimUnc, VerbatimDisk, Device, Unc, Disk };

struct Prefix {
  PrefixKind kind = PrefixKind::None;
  std::size_t length = 0;   // bytes of the path it takes
  std::string_view first;   // the drive letter, server, or verbatim or device name
  std::string_view second;  // the share

  // Only "\" separates the names of a verbatim path ("\\?\…"): the system
  // hands it on as it is.
  bool verbatim() const {
    return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc ||
           kind == PrefixKind::VerbatimDisk;
  }
  // A share or device path is rooted whether or not a separator follows.
  bool implies_root() const { return kind != PrefixKind::None && kind != PrefixKind::Disk; }
};

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper_ascii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text up to the first of `separators` from `pos`.
std::string_view piece(std::string_view path, std::size_t pos, std::string_view separators) {
  if (pos >= path.size()) return {};
  const std::size_t end = std::min(path.find_first_of(separators, pos), path.size());
  return path.substr(pos, end - pos);
}

Prefix windows_prefix(std::string_view path) {
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':')
    return {PrefixKind::Disk, 2, path.substr(0, 1), {}};
  if (path.size() < 2 || !is_path_separator(path[0], PathStyle::windows) ||
      !is_path_separator(path[1], PathStyle::windows))
    return {};
  if (path.starts_with("\\\\?\\")) {
    const std::size_t at = 4;
    if (path.substr(at).starts_with("UNC\\")) {
      const std::string_view server = piece(path, at + 4, "\\");
      const std::size_t share_at = at + 4 + server.size() + 1;
      const std::string_view share = piece(path, share_at, "\\");
      return {PrefixKind::VerbatimUnc, std::min(share_at + share.size(), path.size()), server,
              share};
    }
    if (path.size() >= at + 2 && is_ascii_letter(path[at]) && path[at + 1] == ':')
      return {PrefixKind::VerbatimDisk, at + 2, path.substr(at, 1), {}};
    const std::string_view name = piece(path, at, "\\");
    return {PrefixKind::Verbatim, at + name.size(), name, {}};
  }
  if (path.size() >= 4 && path[2] == '.' && is_path_separator(path[3], PathStyle::windows)) {
    const std::string_view name = piece(path, 4, "/\\");
    return {PrefixKind::Device, 4 + name.size(), name, {}};
  }
  // "\\server\share"; without both names it is a rooted path like any other.
  const std::string_view server = piece(path, 2, "/\\");
  const std::string_view share = piece(path, 2 + server.size() + 1, "/\\");
  if (server.empty() || share.empty()) return {};
  return {PrefixKind::Unc, 2 + server.size() + 1 + share.size(), server, share};
}

// <0, 0, >0 for two prefixes of one kind.
int compare_prefix(const Prefix& x, const Prefix& y) {
  if (x.kind != y.kind) return x.kind < y.kind ? -1 : 1;
  if (x.kind == PrefixKind::Disk || x.kind == PrefixKind::VerbatimDisk) {
    const char a = upper_ascii(x.first[0]), b = upper_ascii(y.first[0]);
    return a == b ? 0 : (a < b ? -1 : 1);
  }
  if (const int c = x.first.compare(y.first); c != 0) return c;
  return x.second.compare(y.second);
}

// The prefix's own text for identities: one spelling per prefix.
void append_prefix_identity(std::string& out, const Prefix& p) {
  switch (p.kind) {
    case PrefixKind::None:
      return;
    case PrefixKind::Verbatim:
      out.append("\\\\?\\").append(p.first);
      return;
    case PrefixKind::VerbatimUnc:
      out.append("\\\\?\\UNC\\").append(p.first).append("\\").append(p.second);
      return;
    case PrefixKind::VerbatimDisk:
      out.append("\\\\?\\").push_back(upper_ascii(p.first[0]));
      out.push_back(':');
      return;
    case PrefixKind::Device:
      out.append("\\\\.\\").append(p.first);
      return;
    case PrefixKind::Unc:
      out.append("\\\\").append(p.first).append("\\").append(p.second);
      return;
    case PrefixKind::Disk:
      out.push_back(upper_ascii(p.first[0]));
      out.push_back(':');
      return;
  }
}

// How one path text is read: its prefix, whether it is rooted, where its
// names start and what separates them.
struct Layout {
  Prefix prefix;
  bool rooted = false;
  std::size_t body = 0;  // where the names start
  // Which of "/" and "\\" separate names: asked for every byte of a path walked.
  bool slash_separates = true;
  bool backslash_separates = false;

  Layout(std::string_view path, PathStyle style) {
    if (style == PathStyle::windows) {
      prefix = windows_prefix(path);
      slash_separates = !prefix.verbatim();
      backslash_separates = true;
    }
    body = prefix.length;
    const bool separator_follows = body < path.size() && is_separator(path[body]);
    rooted = separator_follows || prefix.implies_root();
    if (separator_follows) ++body;
  }

  bool is_separator(char c) const {
    return (c == '/' && slash_separates) || (c == '\\' && backslash_separates);
  }

  // Where the name starting at `pos` ends: with one kind of separator, a search for it.
  std::size_t name_end(std::string_view path, std::size_t pos) const {
    if (slash_separates != backslash_separates)
      return std::min(path.find(slash_separates ? '/' : '\\', pos), path.size());
    while (pos < path.size() && !is_separator(path[pos])) ++pos;
    return pos;
  }
};

// Components in order of their rank when compared: the prefix, the root, a
// leading ".", "..", then ordinary names.
enum class Rank { Prefix = 0, Root = 1, CurDir = 2, ParentDir = 3, Normal = 4 };

struct Component {
  Rank rank;
  std::string_view text;
};

// Walks a path text's names without allocating. A "." anywhere but at the
// start of a relative path says nothing and is skipped.
class Names {
 public:
  // Starts at `pos`, at or after the layout's body, as if the names before it
  // had been read already. Only a relative path can begin with ".".
  Names(std::string_view path, const Layout& layout, std::size_t pos)
      : path_(path), layout_(layout), pos_(pos), first_(pos == layout.body && !layout.rooted) {}

  std::optional<Component> next() {
    for (;;) {
      while (pos_ < path_.size() && layout_.is_separator(path_[pos_])) ++pos_;
      if (pos_ >= path_.size()) return std::nullopt;
      const std::size_t start = pos_;
      pos_ = layout_.name_end(path_, pos_);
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
  const Layout& layout_;
  std::size_t pos_;
  bool first_;
};

int compare_names(Names& ca, Names& cb) {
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

}  // namespace

int compare_path_text(std::string_view a, std::string_view b, PathStyle style) {
  std::size_t common = 0;
  const std::size_t limit = std::min(a.size(), b.size());
  while (common < limit && a[common] == b[common]) ++common;
  if (common == a.size() && common == b.size()) return 0;
  const Layout la(a, style), lb(b, style);
  // Sorted neighbours share most of their text: past a shared beginning, skip
  // to the separator that ends its last whole name.
  if (common > la.body && la.body == lb.body && la.rooted == lb.rooted) {
    std::size_t start = common;
    while (start > la.body && !la.is_separator(a[start - 1])) --start;
    Names ca(a, la, start), cb(b, lb, start);
    return compare_names(ca, cb);
  }
  if (la.prefix.kind != PrefixKind::None || lb.prefix.kind != PrefixKind::None) {
    // A path with a prefix before one without, as the prefix ranks first.
    if (la.prefix.kind == PrefixKind::None) return 1;
    if (lb.prefix.kind == PrefixKind::None) return -1;
    if (const int c = compare_prefix(la.prefix, lb.prefix); c != 0) return c < 0 ? -1 : 1;
  }
  if (la.rooted != lb.rooted) return la.rooted ? -1 : 1;
  Names ca(a, la, la.body), cb(b, lb, lb.body);
  return compare_names(ca, cb);
}

std::string path_identity(std::string_view path, PathStyle style) {
  const Layout layout(path, style);
  const char separator = style == PathStyle::windows ? '\\' : '/';
  std::string key;
  key.reserve(path.size());
  append_prefix_identity(key, layout.prefix);
  if (layout.rooted) key.push_back(separator);
  Names names(path, layout, layout.body);
  bool need_separator = false;
  while (auto name = names.next()) {
    if (need_separator) key.push_back(separator);
    key.append(name->text);
    need_separator = true;
  }
  return key;
}

std::string_view parent_path_text(std::string_view path, PathStyle style) {
  const Layout layout(path, style);
  std::size_t end = path.size();
  while (end > layout.body && layout.is_separator(path[end - 1])) --end;
  if (end <= layout.body) return {};  // empty, or a root, drive or share alone
  std::size_t sep = end;
  while (sep > layout.body && !layout.is_separator(path[sep - 1])) --sep;
  if (sep == layout.body) return path.substr(0, layout.body);  // the first name: its root
  std::size_t head = sep - 1;
  while (head > layout.body && layout.is_separator(path[head - 1])) --head;
  if (head == layout.body) return path.substr(0, layout.body);
  return path.substr(0, head);
}

namespace {

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// The bytes as GB18030 in UTF-8, or none when they are not exactly that.
std::optional<std::string> from_gb18030(std::string_view bytes) {
  if (bytes.size() > INT32_MAX) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open("GB18030", &status));
  if (U_FAILURE(status)) return std::nullopt;
  // Stop at the first byte that is not GB18030 instead of substituting.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                      &status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString text(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                converter.get(), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

// What Windows-1252 shows for 0x80..0x9F; zero where it has nothing (then Latin-1).
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Well-formed UTF-8 kept, every other byte read as Western (Windows-1252 over Latin-1).
std::string western(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto s = unicode::decode_at(bytes, i);
    if (s.value != 0xFFFD || bytes.substr(i, 3) == "\xEF\xBF\xBD") {
      out.append(bytes.substr(i, s.length));
      i += s.length;
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[i++]);
    const char32_t c = b < 0xA0 && CP1252_HIGH[b - 0x80] != 0 ? CP1252_HIGH[b - 0x80] : b;
    unicode::append_utf8(out, c);
  }
  return out;
}

std::string readable_name(std::string_view name) {
  const std::string bytes = path_text_bytes(name);
  if (unicode::is_well_formed(bytes)) return bytes;  // escaped private-use characters only
  if (auto gb = from_gb18030(bytes)) return std::move(*gb);
  return western(bytes);
}

}  // namespace

std::string readable_name_text(std::string_view name) {
  if (name.find('\xEF') == std::string_view::npos) return std::string(name);
  return readable_name(name);
}

std::string readable_path_text(std::string_view path, PathStyle style) {
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !is_path_separator(path[end], style)) ++end;
    const std::string_view name = path.substr(start, end - start);
    if (name.find('\xEF') == std::string_view::npos)
      out.append(name);
    else
      out.append(readable_name(name));
    if (end == path.size()) return out;
    out.push_back(path[end]);
    start = end + 1;
  }
}

}  // namespace lumbra
