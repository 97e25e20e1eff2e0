/*
 * Exercises Session, which keeps analysis results in order beside a separate store of montage
 * JPEGs. store_results replaces a result whose path matches by components, and remove_entries
 * drops results the same way. set_proposed_name looks paths up by exact bytes, and preview_montage
 * serves stored bytes as a base64 data URI. The last test holds the results lock through
 * with_results to show the montage half of a store does not wait on it.
 */
#include "app/session.h"

#include "tests/support/barriers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lumbra {
namespace {

// Builds a video result with an optional proposed name and montage; other members keep their
// defaults.
AnalysisResult result(std::string path, std::string proposed = "",
                      std::optional<std::vector<std::uint8_t>> montage = std::nullopt) {
  AnalysisResult r;
  r.path = std::move(path);
  r.kind = MediaKind::Video;
  r.proposed_name = std::move(proposed);
  r.montage_jpeg = std::move(montage);
  return r;
}

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Session, ReanalysisReplacesInPlaceAndKeepsTheOldMontageWhenNoneIsNew) {
  Session s;
  s.store_results({result("/c/a.mp4", "one", bytes("first")), result("/c/b.mp4", "b")});
  // The doubled slash still matches "/c/a.mp4", so the entry at index 0 is replaced and the count
  // stays at two.
  const auto views = s.store_results({result("/c//a.mp4", "two")});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["index"], 0);
  EXPECT_EQ(views[0]["proposedName"], "two");
  EXPECT_EQ(s.size(), 2u);
  // The new result carried no montage, so the one stored earlier ("first") is still served.
  EXPECT_EQ(s.preview_montage("/c/a.mp4"), "data:image/jpeg;base64,Zmlyc3Q=");

  s.store_results({result("/c/a.mp4", "three", bytes("second"))});
  EXPECT_EQ(s.preview_montage("/c/a.mp4"), "data:image/jpeg;base64,c2Vjb25k");
}

TEST(Session, IndexFollowsRemovalAndRemovalComparesComponents) {
  Session s;
  s.store_results({result("/c/1.mp4", "", bytes("m")), result("/c/2.mp4"), result("/c/3.mp4")});
  s.remove_entries({"/c//1.mp4", "/not/stored.mp4"});
  EXPECT_EQ(s.size(), 2u);
  // Component spelling removed the result but not the montage stored under the other text.
  EXPECT_TRUE(s.preview_montage("/c/1.mp4").has_value());
  // With entry 1 gone, "/c/3.mp4" moves up from index 2 to 1.
  auto updated = s.set_proposed_name("/c/3.mp4", "x");
  ASSERT_TRUE(std::holds_alternative<Json>(updated));
  EXPECT_EQ(std::get<Json>(updated)["index"], 1);

  s.remove_entries({"/c/1.mp4"});
  EXPECT_FALSE(s.preview_montage("/c/1.mp4").has_value());
}

TEST(Session, SetProposedNameMatchesBytesAndStoresTheNameAsTyped) {
  Session s;
  AnalysisResult r = result("/c/A001.MOV", "old");
  s.store_results({r});

  // Backslashes are not read as separators here, so this path is not found and the error text
  // names it.
  auto missing = s.set_proposed_name("\\c\\A001.MOV", "x");
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "这条素材已不在会话里：\\c\\A001.MOV");

  const Json typed = std::get<Json>(s.set_proposed_name("/c/A001.MOV", " a:b? "));
  EXPECT_EQ(typed["proposedName"], " a:b? ");
  EXPECT_EQ(typed["proposedFileName"], " a:b? .mov");
  EXPECT_EQ(typed["changed"], true);

  // An empty name leaves just the extension and counts as no change.
  const Json empty = std::get<Json>(s.set_proposed_name("/c/A001.MOV", ""));
  EXPECT_EQ(empty["proposedFileName"], ".mov");
  EXPECT_EQ(empty["changed"], false);
}

TEST(Session, ClearEmptiesResultsAndMontages) {
  Session s;
  s.store_results({result("/c/a.mp4", "a", bytes("m"))});
  s.clear();
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.preview_montage("/c/a.mp4").has_value());
  EXPECT_TRUE(std::holds_alternative<std::string>(s.set_proposed_name("/c/a.mp4", "b")));
}

TEST(Session, MontageIsServedAsStandardBase64) {
  Session s;
  s.store_results({result("/c/a.mp4", "", std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF, 0x00})});
  // Bytes FB FF BF 00 encode with the standard '+' and '/' and with '=' padding.
  EXPECT_EQ(s.preview_montage("/c/a.mp4"), "data:image/jpeg;base64,+/+/AA==");
  EXPECT_FALSE(s.preview_montage("/c/b.mp4").has_value());
}

TEST(Session, AStoreWaitsForAHeldResultsLockButMontagesStayReadable) {
  Session s;
  s.store_results({result("/c/a.mp4", "", bytes("m"))});
  std::atomic<bool> stored{false};
  std::thread writer;
  s.with_results([&](const std::vector<AnalysisResult>&) {
    writer = std::thread([&] {
      s.store_results({result("/c/b.mp4", "", bytes("n"))});
      stored = true;
    });
    // The montage half of the store does not need the results lock: the new
    // montage shows while the results half still waits for it.
    EXPECT_TRUE(test::eventually([&] { return s.preview_montage("/c/b.mp4").has_value(); }));
    EXPECT_TRUE(s.preview_montage("/c/a.mp4").has_value());
    // The writer is still blocked on the results lock that this callback holds.
    EXPECT_FALSE(stored);
  });
  writer.join();
  EXPECT_TRUE(stored);
  EXPECT_EQ(s.size(), 2u);
}

}  // namespace
}  // namespace lumbra
