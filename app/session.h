#pragma once
// The analysis results of this run of the program, and the montage images sent
// to the model, keyed by path. Nothing of it is written to disk.

#include "contract/json.h"
#include "media/result.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace lumbra {

class Session {
 public:
  // Stores one analysis run's results: a result for a path already stored
  // replaces it in place, others are appended. Answers each result's view
  // with its position.
  std::vector<Json> store_results(std::vector<AnalysisResult> results);

  // Removes results whose path equals one given (component rule) and the
  // montages stored under exactly the given texts.
  void remove_entries(const std::vector<std::string>& paths);

  void clear();

  // The updated view, or the error text when no result has exactly this path text.
  std::variant<Json, std::string> set_proposed_name(std::string_view path, std::string name);

  // Whether a result is stored for this path (component rule).
  bool contains(std::string_view path) const;

  // "data:image/jpeg;base64,…" for the montage stored under exactly this text.
  std::optional<std::string> preview_montage(std::string_view path) const;

  // Runs `f` over the stored results with the results lock held throughout,
  // so that a rename run sees one consistent list.
  template <class F>
  decltype(auto) with_results(F&& f) const {
    std::lock_guard lock(results_mutex_);
    return std::forward<F>(f)(results_);
  }

  std::size_t size() const;

 private:
  // The two locks are never held together: every operation that needs both
  // takes one, releases it and then takes the other.
  mutable std::mutex results_mutex_;
  std::vector<AnalysisResult> results_;
  std::unordered_map<std::string, std::size_t> positions_;  // path_identity -> index

  mutable std::mutex montages_mutex_;
  std::unordered_map<std::string, std::vector<std::uint8_t>> montages_;
};

}  // namespace lumbra
