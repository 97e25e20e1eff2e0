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

bool is_separator(char c) {
  return c == '/';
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

namespace {

bool well_formed_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto s = unicode::decode_at(bytes, i);
    // U+FFFD itself is three bytes; a replaced sequence is shorter or not EF BF BD.
    if (s.value == 0xFFFD && bytes.substr(i, 3) != "\xEF\xBF\xBD") return false;
    i += s.length;
  }
  return true;
}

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
  if (well_formed_utf8(bytes)) return bytes;  // escaped private-use characters only
  if (auto gb = from_gb18030(bytes)) return std::move(*gb);
  return western(bytes);
}

}  // namespace

std::string readable_path_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.find('\xEF') == std::string_view::npos)
      out.append(name);
    else
      out.append(readable_name(name));
    if (end == path.size()) return out;
    out.push_back('/');
    start = end + 1;
  }
}

}  // namespace lumbra
