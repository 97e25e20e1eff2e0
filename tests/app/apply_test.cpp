#include "app/apply.h"

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

AnalysisResult proposal(const std::string& path, const std::string& name,
                        std::optional<std::string> error = std::nullopt) {
  AnalysisResult r;
  r.path = path;
  r.kind = MediaKind::Photo;
  r.proposed_name = name;
  r.error = std::move(error);
  return r;
}

std::string content_of(const std::string& path) {
  return *platform::read_file(path).bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Apply : public ::testing::Test {
 protected:
  Json run(bool dry_run) { return apply(session, dry_run, files); }

  TempDir home;
  test::EnvVar tmp{"TMPDIR", home.dir("tmp")};
  Session session;
  FileOps files;
};

TEST_F(Apply, ClashesGetACounterAndTheLogMapsNewToOld) {
  const std::string a = home.file("f/a.JPG", "A");
  const std::string b = home.file("f/b.jpg", "B");
  session.store_results({proposal(a, "海边"), proposal(b, "海边")});

  const Json dry = run(true);
  EXPECT_EQ(dry["renamed"][0]["to"], home.str() + "/f/海边.jpg");
  EXPECT_EQ(dry["renamed"][1]["to"], home.str() + "/f/海边.jpg");  // nothing moved yet
  EXPECT_TRUE(dry["logPath"].is_null());
  EXPECT_EQ(names_in(home.path() / "f"), (std::vector<std::string>{"a.JPG", "b.jpg"}));

  const Json real = run(false);
  EXPECT_EQ(dump_compact(real["renamed"]),
            dump_compact(Json::array({Json{{"from", a},
                                           {"to", home.str() + "/f/海边.jpg"},
                                           {"fromName", "a.JPG"},
                                           {"toName", "海边.jpg"}},
                                      Json{{"from", b},
                                           {"to", home.str() + "/f/海边-2.jpg"},
                                           {"fromName", "b.jpg"},
                                           {"toName", "海边-2.jpg"}}})));
  EXPECT_EQ(real["skipped"], Json::array());
  EXPECT_EQ(content_of(home.str() + "/f/海边.jpg"), "A");
  EXPECT_EQ(content_of(home.str() + "/f/海边-2.jpg"), "B");

  const std::string log = real["logPath"];
  EXPECT_EQ(fs::path(log).parent_path(), home.path() / "tmp");
  EXPECT_TRUE(fs::path(log).filename().string().starts_with("lumbra_undo_"));
  EXPECT_EQ(content_of(log), "{\n  \"" + home.str() + "/f/海边-2.jpg\": \"" + b + "\",\n  \"" +
                                 home.str() + "/f/海边.jpg\": \"" + a + "\"\n}");
  // Renames do not change the session: the page clears it itself.
  EXPECT_EQ(session.with_results([](const auto& r) { return r[0].path; }), a);
}

TEST_F(Apply, SkipReasonsInTheirOrder) {
  const std::string same = home.file("s/same.jpg");
  const std::string gone = home.str() + "/s/gone.jpg";
  session.store_results({
      proposal(home.file("s/failed.mp4"), "x", "无法读取视频时长（编码不支持或文件损坏）"),
      proposal(home.file("s/empty.jpg"), ""),
      proposal("/", "root"),
      proposal(home.file("s/forbidden.jpg"), "\"*:?<>|"),
      proposal(same, "same"),
      proposal(gone, "new"),
      proposal(home.file("s/typed.jpg"), " a:b\n"),
  });
  const Json out = run(false);
  std::vector<std::string> reasons;
  for (const Json& s : out["skipped"]) reasons.push_back(s["reason"]);
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"无法读取视频时长（编码不支持或文件损坏）", "无建议名",
                                      "无法确定所在目录", "净化后名字为空", "名字没变",
                                      "重命名失败：No such file or directory (os error 2)"}));
  EXPECT_EQ(out["skipped"][4]["name"], "same.jpg");
  ASSERT_EQ(out["renamed"].size(), 1u);
  EXPECT_EQ(out["renamed"][0]["toName"], "ab.jpg");  // cleaned only now
}

TEST_F(Apply, TheExtensionIsLowerCasedAndLetterCaseIsAChange) {
  const std::string upper = home.file("c/IMG_1.JPG", "1");
  session.store_results({proposal(upper, "IMG_1")});
  const Json out = run(false);
  // On a case-sensitive file system the lower-cased spelling is a free name.
  ASSERT_EQ(out["renamed"].size(), 1u);
  EXPECT_EQ(out["renamed"][0]["toName"], "IMG_1.jpg");
  EXPECT_EQ(names_in(home.path() / "c"), std::vector<std::string>{"IMG_1.jpg"});
}

TEST_F(Apply, TakenNamesAreNeverReplaced) {
  const std::string clip = home.file("t/clip.mp4", "clip");
  home.file("t/海边.mp4", "older");
  fs::create_symlink(home.path() / "t/nowhere", home.path() / "t/海边-2.mp4");
  session.store_results({proposal(clip, "海边")});
  const Json out = run(false);
  EXPECT_EQ(out["renamed"][0]["toName"], "海边-3.mp4");
  EXPECT_EQ(content_of(home.str() + "/t/海边.mp4"), "older");
  EXPECT_TRUE(fs::is_symlink(home.path() / "t/海边-2.mp4"));
}

// A file that appears between our look and the rename.
struct LateArrival : FileOps {
  platform::RenameResult rename(const std::string& from, const std::string& to) override {
    if (!planted) {
      planted = true;
      test::TempDir::write(to, "arrived meanwhile");
    }
    return FileOps::rename(from, to);
  }
  bool planted = false;
};

TEST_F(Apply, AFileThatAppearsMeanwhileIsKeptAndTheNextNameTaken) {
  const std::string clip = home.file("r/clip.mp4", "clip");
  session.store_results({proposal(clip, "海边")});
  LateArrival late;
  const Json out = apply(session, false, late);
  EXPECT_EQ(out["renamed"][0]["toName"], "海边-2.mp4");
  EXPECT_EQ(content_of(home.str() + "/r/海边.mp4"), "arrived meanwhile");
  EXPECT_EQ(content_of(home.str() + "/r/海边-2.mp4"), "clip");
}

TEST_F(Apply, AFolderWeMayNotWriteSkipsItsFilesOnly) {
  const std::string locked = home.file("locked/a.jpg");
  const std::string open = home.file("open/b.jpg");
  session.store_results({proposal(locked, "x"), proposal(open, "y")});
  ::chmod((home.path() / "locked").c_str(), 0555);
  // Root may write anywhere, so the run happens as an ordinary user.
  ::chmod(home.str().c_str(), 0777);
  ::chmod((home.path() / "open").c_str(), 0777);
  ::chmod((home.path() / "tmp").c_str(), 0777);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const std::string out = dump_compact(apply(session, false, files));
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Json out = Json::parse(text);
  ASSERT_EQ(out["skipped"].size(), 1u);
  EXPECT_EQ(out["skipped"][0]["reason"], "重命名失败：Permission denied (os error 13)");
  ASSERT_EQ(out["renamed"].size(), 1u);
  EXPECT_EQ(out["renamed"][0]["toName"], "y.jpg");
}

TEST_F(Apply, UndoRestoresWhatItCanAndNeverReplaces) {
  const std::string a = home.file("u/a.jpg", "A");
  const std::string b = home.file("u/b.jpg", "B");
  const std::string c = home.file("u/c.jpg", "C");
  session.store_results({proposal(a, "一"), proposal(b, "二"), proposal(c, "三")});
  const std::string log = run(false)["logPath"];

  // Since then: 二 was renamed again, and a new file took c's old name.
  fs::rename(home.path() / "u/二.jpg", home.path() / "u/later.jpg");
  home.file("u/c.jpg", "new c");

  const Answer restored = undo(log, files);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored.value(), 1);
  EXPECT_EQ(content_of(a), "A");
  EXPECT_EQ(content_of(home.str() + "/u/later.jpg"), "B");
  EXPECT_EQ(content_of(c), "new c");
  EXPECT_EQ(content_of(home.str() + "/u/三.jpg"), "C");
  EXPECT_FALSE(fs::exists(log));  // read logs are removed
}

TEST_F(Apply, UndoRefusesLogsItCannotRead) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"not json", "撤销日志格式不对："},
      {"[]", "撤销日志格式不对：invalid type: a sequence, expected a map"},
      {R"({"/a": 1})", "撤销日志格式不对：invalid type: integer `1`, expected a string"},
      {"{} trailing", "撤销日志格式不对："},
  };
  for (const auto& c : cases) {
    const std::string log = home.file("bad.json", c.text);
    const Answer a = undo(log, files);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_TRUE(a.error().starts_with(c.error)) << a.error();
    EXPECT_TRUE(fs::exists(log)) << "a log that cannot be read is kept";
  }
  const Answer missing = undo(home.str() + "/none.json", files);
  EXPECT_EQ(missing.error(), "读取撤销日志失败：No such file or directory (os error 2)");
}

TEST_F(Apply, UndoTakesTheLastValueOfARepeatedKey) {
  const std::string now = home.file("d/now.jpg", "N");
  const std::string log =
      home.file("log.json", R"({")" + now + R"(": ")" + home.str() + R"(/d/first.jpg", ")" + now +
                                R"(": ")" + home.str() + R"(/d/second.jpg"})");
  EXPECT_EQ(undo(log, files).value(), 1);
  EXPECT_EQ(content_of(home.str() + "/d/second.jpg"), "N");
}

}  // namespace
}  // namespace lumbra
