#pragma once
// The end of a program's output, kept while it is read: where a failing tool
// says why, in bounded memory however much it writes.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumbra::platform {

// Within `limit` bytes once taken (twice that while reading). What is kept
// starts at the start of a line unless a single line fills it all.
class OutputTail {
 public:
  explicit OutputTail(std::size_t limit) : limit_(limit) {}
  void add(std::string_view piece) {
    kept_.append(piece);
    if (kept_.size() > 2 * limit_) cut();
  }
  std::string take() {
    if (kept_.size() > limit_) cut();
    return std::move(kept_);
  }

 private:
  void cut() {
    std::size_t from = kept_.size() - limit_;
    if (kept_[from - 1] != '\n')
      if (const auto lf = kept_.find('\n', from); lf != std::string::npos) from = lf + 1;
    kept_.erase(0, from);
  }

  std::size_t limit_;
  std::string kept_;
};

}  // namespace lumbra::platform
