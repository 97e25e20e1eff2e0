/*
 * Holds analysis results in a vector, with a path_identity-to-index map, under one lock, and
 * montage JPEG bytes keyed by exact path text under another. Storing moves each montage out of its
 * result first, then inserts or replaces the results; removal rebuilds the index map.
 */
#include "app/session.h"

#include "contract/base64.h"
#include "contract/path_text.h"

#include <algorithm>
#include <unordered_set>

namespace lumbra {

std::vector<Json> Session::store_results(std::vector<AnalysisResult> results) {
  {
    std::lock_guard lock(montages_mutex_);
    for (auto& r : results) {
      if (r.montage_jpeg) {
        // The bytes move into montages_, so the stored result keeps no image; a later result for
        // the same path overwrites the earlier montage.
        montages_[r.path] = std::move(*r.montage_jpeg);
        r.montage_jpeg.reset();
      }
    }
  }
  std::vector<Json> views;
  views.reserve(results.size());
  std::lock_guard lock(results_mutex_);
  for (auto& r : results) {
    // A new identity is given results_.size(), the index it gets once pushed back: with 3 stored,
    // it becomes index 3.
    const auto [slot, added] = positions_.try_emplace(path_identity(r.path), results_.size());
    const std::size_t index = slot->second;
    if (added)
      results_.push_back(std::move(r));
    else
      results_[index] = std::move(r);
    views.push_back(result_view(results_[index], index));
  }
  return views;
}

void Session::remove_entries(const std::vector<std::string>& paths) {
  {
    std::unordered_set<std::string> gone;
    for (const auto& p : paths) gone.insert(path_identity(p));
    std::lock_guard lock(results_mutex_);
    std::erase_if(results_,
                  [&](const AnalysisResult& r) { return gone.count(path_identity(r.path)); });
    // Positions after a removed item have moved.
    positions_.clear();
    // Erasing shifts every later result down, so every index is rebuilt from scratch.
    for (std::size_t i = 0; i < results_.size(); ++i)
      positions_.emplace(path_identity(results_[i].path), i);
  }
  std::lock_guard lock(montages_mutex_);
  for (const auto& p : paths) montages_.erase(p);
}

void Session::clear() {
  {
    std::lock_guard lock(results_mutex_);
    results_.clear();
    positions_.clear();
  }
  std::lock_guard lock(montages_mutex_);
  montages_.clear();
}

std::variant<Json, std::string> Session::set_proposed_name(std::string_view path,
                                                           std::string name) {
  std::lock_guard lock(results_mutex_);
  for (std::size_t i = 0; i < results_.size(); ++i) {
    // Exact text comparison here, unlike contains(), which compares path_identity.
    if (results_[i].path == path) {
      results_[i].proposed_name = std::move(name);
      return result_view(results_[i], i);
    }
  }
  return "这条素材已不在会话里：" + std::string(path);
}

bool Session::contains(std::string_view path) const {
  std::lock_guard lock(results_mutex_);
  return positions_.contains(path_identity(path));
}

std::optional<std::string> Session::preview_montage(std::string_view path) const {
  std::lock_guard lock(montages_mutex_);
  const auto found = montages_.find(std::string(path));
  if (found == montages_.end()) return std::nullopt;
  return "data:image/jpeg;base64," + base64_encode(found->second);
}

std::size_t Session::size() const {
  std::lock_guard lock(results_mutex_);
  return results_.size();
}

}  // namespace lumbra
