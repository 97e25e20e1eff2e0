#include "app/apply.h"
#include "app/journal.h"
#include "app/undo.h"

#include "app/undo_logs.h"

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <filesystem>
#include <regex>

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

// "old → new" for every rename a batch's log records as made, by name.
std::vector<std::string> logged_moves(const std::string& log) {
  const auto parsed = parse_journal(content_of(log));
  EXPECT_TRUE(parsed.journal) << parsed.error;
  std::vector<std::string> moves;
  if (!parsed.journal) return moves;
  for (const auto& e : parsed.journal->entries)
    moves.push_back(fs::path(e.from).filename().string() + " → " +
                    fs::path(e.to).filename().string());
  return moves;
}

class Apply : public ::testing::Test {
 protected:
  Json run(bool dry_run) { return apply(session, dry_run, files).value(); }

  TempDir home;
  test::EnvVar tmp{"TMPDIR", home.dir("tmp")};
  test::EnvVar state{"XDG_STATE_HOME", home.str() + "/state"};
  Session session;
  FileOps files;
};

TEST_F(Apply, ClashesGetACounterAndTheLogMapsNewToOld) {
  const std::string a = home.file("f/a.JPG", "A");
  const std::string b = home.file("f/b.jpg", "B");
  session.store_results({proposal(a, "海边"), proposal(b, "海边")});

  const Json dry = run(true);
  EXPECT_EQ(dry["renamed"][0]["to"], home.str() + "/f/海边.jpg");
  // Nothing moved yet, but the first file will have taken the name by then.
  EXPECT_EQ(dry["renamed"][1]["to"], home.str() + "/f/海边-2.jpg");
  EXPECT_TRUE(dry["logPath"].is_null());
  EXPECT_EQ(names_in(home.path() / "f"), (std::vector<std::string>{"a.JPG", "b.jpg"}));

  const Json real = run(false);
  EXPECT_EQ(dump_compact(real["renamed"]),
            dump_compact(Json::array({Json{{"from", a},
                                           {"to", home.str() + "/f/海边.jpg"},
                                           {"fromName", "a.JPG"},
                                           {"toName", "海边.jpg"},
                                           {"sidecars", Json::array()}},
                                      Json{{"from", b},
                                           {"to", home.str() + "/f/海边-2.jpg"},
                                           {"fromName", "b.jpg"},
                                           {"toName", "海边-2.jpg"},
                                           {"sidecars", Json::array()}}})));
  EXPECT_EQ(real["skipped"], Json::array());
  EXPECT_EQ(dry["renamed"], real["renamed"]);
  EXPECT_EQ(content_of(home.str() + "/f/海边.jpg"), "A");
  EXPECT_EQ(content_of(home.str() + "/f/海边-2.jpg"), "B");

  const std::string log = real["logPath"];
  EXPECT_EQ(fs::path(log).parent_path(), home.path() / "state/com.corvane.reeltag.win");
  EXPECT_TRUE(fs::path(log).filename().string().starts_with("lumbra_undo_"));
  EXPECT_EQ(logged_moves(log),
            (std::vector<std::string>{"a.JPG → 海边.jpg", "b.jpg → 海边-2.jpg"}));
  // Renames do not change the session: the page clears it itself.
  EXPECT_EQ(session.with_results([](const auto& r) { return r[0].path; }), a);
}

// Results are stored as analyses finish; the list's order decides who of two equal
// names keeps it plain, in the preview and the real run alike.
TEST_F(Apply, FilesAreTakenInTheListsOrderTheOthersAfterThem) {
  const std::string a = home.file("o/a.jpg", "A");
  const std::string b = home.file("o/b.jpg", "B");
  const std::string c = home.file("o/c.jpg", "C");
  const std::string d = home.file("o/d.jpg", "D");
  session.store_results(
      {proposal(d, "海边"), proposal(c, "海边"), proposal(b, "海边"), proposal(a, "海边")});
  const auto names = [](const Json& out) {
    std::vector<std::string> moves;
    for (const Json& r : out["renamed"])
      moves.push_back(r["fromName"].get<std::string>() + " → " + r["toName"].get<std::string>());
    return moves;
  };
  // d is not in the list the page sent: it comes after the listed ones.
  const std::vector<std::string> order = {a, home.str() + "/o/gone.jpg", c, b};
  const std::vector<std::string> want = {"a.jpg → 海边.jpg", "c.jpg → 海边-2.jpg",
                                         "b.jpg → 海边-3.jpg", "d.jpg → 海边-4.jpg"};
  EXPECT_EQ(names(apply(session, true, files, {}, order).value()), want);
  EXPECT_EQ(names(apply(session, false, files, {}, order).value()), want);
  EXPECT_EQ(content_of(home.str() + "/o/海边-2.jpg"), "C");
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
  EXPECT_EQ(reasons, (std::vector<std::string>{"无法读取视频时长（编码不支持或文件损坏）",
                                               "无建议名", "无法确定所在目录", "净化后名字为空",
                                               "名字没变", "文件已不存在"}));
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

// Every way a name can be judged, once in the dry run and once for real: the
// preview must list exactly what then happens.
TEST_F(Apply, TheDryRunPredictsTheRealRun) {
  std::string hai;
  for (int i = 0; i < 100; ++i) hai += "海";
  std::string hai83;
  for (int i = 0; i < 83; ++i) hai83 += "海";
  const std::string ext253(253, 'x');

  const std::string clip = home.file("p/clip.mp4", "clip");
  fs::create_symlink(home.path() / "p/nowhere", home.path() / "p/海边.mp4");
  const std::string a = home.file("p/a.png", "A");
  const std::string b = home.file("p/b.png", "B");
  session.store_results({
      proposal(clip, "海边"),                          // a broken link holds the name
      proposal(home.file("p/long1.JPG", "L1"), hai),   // 300 bytes: cut to fit
      proposal(home.file("p/long2.jpg", "L2"), hai),   // the cut name, then "-2"
      proposal(home.str() + "/p/gone.jpg", "不在了"),  // vanished since the analysis
      proposal(a, "b"),                                // b.png is still there
      proposal(b, "a"),                                // a.png was freed just before
      proposal(home.file("p/nul.jpg", "N"), std::string("ab\0cd", 5)),
      proposal(home.file("p/e." + ext253, "E"), "扩展"),  // no room left for a name
  });

  const Json dry = run(true);
  ASSERT_TRUE(dry["logPath"].is_null());
  const Json real = run(false);
  EXPECT_EQ(dump_compact(dry["renamed"]), dump_compact(real["renamed"]));
  EXPECT_EQ(dump_compact(dry["skipped"]), dump_compact(real["skipped"]));

  std::vector<std::string> to_names;
  for (const Json& r : real["renamed"]) to_names.push_back(r["toName"]);
  EXPECT_EQ(to_names, (std::vector<std::string>{"海边-2.mp4", hai83 + ".jpg", hai83 + "-2.jpg",
                                                "b-2.png", "a.png", "abcd.jpg"}));
  std::vector<std::string> skipped;
  for (const Json& r : real["skipped"])
    skipped.push_back(r["name"].get<std::string>() + ": " + r["reason"].get<std::string>());
  EXPECT_EQ(skipped, (std::vector<std::string>{"gone.jpg: 文件已不存在",
                                               "e." + ext253 + ": 扩展名太长，放不下新名字"}));
  EXPECT_EQ(content_of(home.str() + "/p/" + hai83 + "-2.jpg"), "L2");
  EXPECT_EQ(content_of(home.str() + "/p/a.png"), "B");
  EXPECT_EQ(content_of(home.str() + "/p/abcd.jpg"), "N");
  EXPECT_TRUE(fs::is_symlink(home.path() / "p/海边.mp4"));
}

// "\\" is an ordinary character of a Linux file name, never a separator.
TEST_F(Apply, ABackslashIsPartOfTheName) {
  const std::string slashed = home.file("b/x\\y.JPG", "XY");
  const std::string odd_ext = home.file("b/m.R\\AW", "M");
  const std::string in_folder = home.file("b/c\\d/e.jpg", "E");
  session.store_results(
      {proposal(slashed, "新"), proposal(odd_ext, "片"), proposal(in_folder, "夹")});
  const Json dry = run(true);
  const Json real = run(false);
  EXPECT_EQ(dump_compact(dry["renamed"]), dump_compact(real["renamed"]));
  ASSERT_EQ(real["skipped"], Json::array()) << real;
  EXPECT_EQ(real["renamed"][0]["fromName"], "x\\y.JPG");
  EXPECT_EQ(real["renamed"][0]["to"], home.str() + "/b/新.jpg");
  EXPECT_EQ(real["renamed"][1]["to"], home.str() + "/b/片.r\\aw");
  EXPECT_EQ(real["renamed"][2]["to"], home.str() + "/b/c\\d/夹.jpg");
  EXPECT_EQ(names_in(home.path() / "b"), (std::vector<std::string>{"c\\d", "新.jpg", "片.r\\aw"}));

  EXPECT_EQ(undo(real["logPath"], files).value(), 3);
  EXPECT_EQ(content_of(slashed), "XY");
  EXPECT_EQ(content_of(odd_ext), "M");
  EXPECT_EQ(content_of(in_folder), "E");
}

// The system would end a name at a NUL and act on another file.
TEST_F(Apply, NoPathWithANulReachesTheFileSystem) {
  const std::string kept = home.file("n/ab", "kept");
  const std::string nul_path = kept + std::string(1, '\0') + "cd.jpg";
  session.store_results({proposal(nul_path, "新")});
  for (const bool dry_run : {true, false}) {
    const Json out = run(dry_run);
    ASSERT_EQ(out["skipped"].size(), 1u);
    EXPECT_EQ(out["skipped"][0]["reason"], "路径含有空字符，无法交给文件系统");
  }
  EXPECT_EQ(names_in(home.path() / "n"), std::vector<std::string>{"ab"});

  // A log edited by hand: the entries with a NUL are left alone.
  const std::string moved = home.file("n/moved.jpg", "M");
  const std::string log =
      home.file("nul-log.json", "{\"" + moved + "\": \"" + home.str() + "/n/fresh\\u0000x\", \"" +
                                    kept + "\\u0000y\": \"" + home.str() + "/n/back.jpg\"}");
  EXPECT_EQ(undo(log, files).value(), 0);
  EXPECT_EQ(names_in(home.path() / "n"), (std::vector<std::string>{"ab", "moved.jpg"}));
  EXPECT_EQ(content_of(kept), "kept");
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Logs outlive a reboot: they are kept under the state home, not in /tmp.
TEST_F(Apply, UndoLogsAreKeptInThePrivateStateFolder) {
  const fs::path own = home.path() / "state/com.corvane.reeltag.win";
  std::vector<std::string> logs;
  for (const char* name : {"one", "two"}) {
    session.clear();  // stored results add up
    session.store_results(
        {proposal(home.file(std::string("l/") + name + ".jpg", name), std::string(name) + "-new")});
    logs.push_back(run(false)["logPath"]);
  }
  // Two runs in the same second keep a log each.
  ASSERT_NE(logs[0], logs[1]);
  for (const auto& log : logs) {
    EXPECT_EQ(fs::path(log).parent_path(), own);
    EXPECT_EQ(mode_of(log), 0600u);
  }
  EXPECT_EQ(mode_of(own), 0700u);
  EXPECT_EQ(names_in(own).size(), 2u) << "nothing staged is left behind";
  EXPECT_EQ(undo(logs[1], files).value(), 1);
  EXPECT_EQ(undo(logs[0], files).value(), 1);
  EXPECT_EQ(names_in(home.path() / "l"), (std::vector<std::string>{"one.jpg", "two.jpg"}));

  {
    // Without XDG_STATE_HOME the state home is below HOME.
    test::EnvVar no_state("XDG_STATE_HOME", std::nullopt);
    test::EnvVar user_home("HOME", home.str() + "/user");
    session.clear();
    session.store_results({proposal(home.str() + "/l/one.jpg", "三")});
    const std::string log = run(false)["logPath"];
    EXPECT_EQ(fs::path(log).parent_path(),
              home.path() / "user/.local/state/com.corvane.reeltag.win");
    EXPECT_EQ(undo(log, files).value(), 1);
  }
  {
    // No home at all: the temporary folder is the last resort.
    test::EnvVar no_state("XDG_STATE_HOME", std::nullopt);
    test::EnvVar no_home("HOME", std::nullopt);
    session.clear();
    session.store_results({proposal(home.str() + "/l/one.jpg", "四")});
    const std::string log = run(false)["logPath"];
    EXPECT_EQ(fs::path(log).parent_path(), home.path() / "tmp");
    EXPECT_EQ(undo(log, files).value(), 1);
  }
  // A log remembered from the old place still undoes.
  const std::string old_place =
      home.file("tmp/lumbra_undo_1700000000.json",
                "{\"" + home.str() + "/l/two.jpg\": \"" + home.str() + "/l/二.jpg\"}");
  EXPECT_EQ(undo(old_place, files).value(), 1);
  EXPECT_EQ(names_in(home.path() / "l"), (std::vector<std::string>{"one.jpg", "二.jpg"}));
}

TEST_F(Apply, TheHistoryListsBatchesNotUndoneNewestFirstAndKeepsFifty) {
  EXPECT_TRUE(undo_history().empty());
  std::vector<std::string> logs;
  for (const char* folder : {"h/一", "h/二/深", "h/三"}) {
    session.clear();
    session.store_results({proposal(home.file(std::string(folder) + "/a.jpg"), "甲"),
                           proposal(home.file(std::string(folder) + "/b/c.jpg"), "乙")});
    logs.push_back(run(false)["logPath"]);
  }
  auto batches = undo_history();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].log_path, logs[2]);  // the same second: by the log's own counter
  EXPECT_EQ(batches[2].log_path, logs[0]);
  EXPECT_EQ(batches[0].folder, home.str() + "/h/三");
  EXPECT_EQ(batches[1].folder, home.str() + "/h/二/深");
  EXPECT_EQ(batches[0].count, 2u);
  EXPECT_TRUE(std::regex_match(batches[0].time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")))
      << batches[0].time;
  const Json listed = undo_history_json(batches);
  EXPECT_EQ(listed[0]["logPath"], logs[2]);
  EXPECT_EQ(listed[0]["count"], 2);

  // An older batch undone: it leaves the history, the others stay.
  EXPECT_EQ(undo(logs[0], files).value(), 2);
  EXPECT_EQ(names_in(home.path() / "h/一"), (std::vector<std::string>{"a.jpg", "b"}));
  batches = undo_history();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].log_path, logs[1]);

  // Logs planted by someone else, or that others may change, are never offered; nor is
  // a log that is not one.
  const fs::path own = home.path() / "state/com.corvane.reeltag.win";
  // Each would undo a real file, were it read.
  const std::string real_log = "{\"" + home.file("h/real.jpg") + "\": \"/y\"}";
  TempDir::write((own / "lumbra_undo_1.json").string(), real_log);
  ::chmod((own / "lumbra_undo_1.json").c_str(), 0666);
  TempDir::write((home.path() / "tmp/lumbra_undo_2.json").string(), "[1]");
  EXPECT_EQ(undo_history().size(), 2u);

  // Beyond fifty batches the oldest logs go.
  for (int i = 0; i < 60; ++i)
    TempDir::write((own / fmt::format("lumbra_undo_{}.json", 1000 + i)).string(), real_log);
  session.clear();
  session.store_results({proposal(home.file("h/last.jpg"), "丙")});
  const std::string newest = run(false)["logPath"];
  batches = undo_history();
  ASSERT_EQ(batches.size(), 50u);
  EXPECT_EQ(batches[0].log_path, newest);
  EXPECT_TRUE(fs::exists(logs[2])) << "the newest logs stay";
  EXPECT_FALSE(fs::exists(own / "lumbra_undo_1000.json"));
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
  const Json out = apply(session, false, late).value();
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
    // The preview first: it must foresee the refusal.
    const std::string out = dump_compact(
        Json::array({apply(session, true, files).value(), apply(session, false, files).value()}));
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
  const Json both = Json::parse(text);
  EXPECT_EQ(both[0]["skipped"], both[1]["skipped"]);
  EXPECT_EQ(both[0]["renamed"], both[1]["renamed"]);
  const Json& out = both[1];
  ASSERT_EQ(out["skipped"].size(), 1u);
  EXPECT_EQ(out["skipped"][0]["reason"], "重命名失败：Permission denied (os error 13)");
  ASSERT_EQ(out["renamed"].size(), 1u);
  EXPECT_EQ(out["renamed"][0]["toName"], "y.jpg");
}

// "from → to" for each companion of each renamed item, by name.
std::vector<std::string> sidecar_moves(const Json& out) {
  std::vector<std::string> moves;
  for (const Json& item : out["renamed"])
    for (const Json& s : item["sidecars"])
      moves.push_back(s["fromName"].get<std::string>() + " → " + s["toName"].get<std::string>());
  return moves;
}

TEST_F(Apply, CompanionFilesFollowTheirFileAndUndoBringsThemBack) {
  const std::string drone = home.file("s/DJI_0001.MP4", "video");
  home.file("s/DJI_0001.SRT", "telemetry");
  home.file("s/DJI_0001.LRF", "proxy");
  const std::string photo = home.file("s/IMG_2.JPG", "photo");
  home.file("s/IMG_2.xmp", "lightroom");
  home.file("s/IMG_2.JPG.xmp", "darktable");
  home.file("s/IMG_2.JPG.pp3", "rawtherapee");
  const std::string clip = home.file("s/C0001.MP4", "clip");
  home.file("s/C0001M01.XML", "camera");
  const std::string action = home.file("s/GX010001.mp4", "action");
  home.file("s/GX010001.lrv", "low-res");
  home.file("s/GX010001.THM", "thumb");
  // Look-alikes that belong to no file.
  home.file("s/DJI_0001_notes.txt", "notes");
  home.file("s/IMG_2.txt", "text");
  home.file("s/.xmp", "hidden");
  session.store_results({proposal(drone, "航拍"), proposal(photo, "海边"), proposal(clip, "古镇"),
                         proposal(action, "冲浪")});
  const auto before = names_in(home.path() / "s");

  const Json dry = run(true);
  EXPECT_EQ(names_in(home.path() / "s"), before);
  const Json real = run(false);
  EXPECT_EQ(dry["renamed"], real["renamed"]);
  EXPECT_EQ(real["skipped"], Json::array());
  EXPECT_EQ(sidecar_moves(real), (std::vector<std::string>{
                                     "DJI_0001.LRF → 航拍.LRF",
                                     "DJI_0001.SRT → 航拍.SRT",
                                     "IMG_2.JPG.pp3 → 海边.jpg.pp3",
                                     "IMG_2.JPG.xmp → 海边.jpg.xmp",
                                     "IMG_2.xmp → 海边.xmp",
                                     "C0001M01.XML → 古镇M01.XML",
                                     "GX010001.THM → 冲浪.THM",
                                     "GX010001.lrv → 冲浪.lrv",
                                 }));
  const auto& item = real["renamed"][0]["sidecars"][0];
  EXPECT_EQ(item["from"], home.str() + "/s/DJI_0001.LRF");
  EXPECT_EQ(item["to"], home.str() + "/s/航拍.LRF");
  EXPECT_EQ(content_of(home.str() + "/s/航拍.SRT"), "telemetry");
  EXPECT_EQ(content_of(home.str() + "/s/海边.jpg.xmp"), "darktable");
  EXPECT_EQ(content_of(home.str() + "/s/古镇M01.XML"), "camera");
  EXPECT_EQ(content_of(home.str() + "/s/IMG_2.txt"), "text");

  // The log lists every file renamed, companions too: undo restores the folder.
  const Answer undone = undo(real["logPath"], files);
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(undone.value(), 4 + 8);
  EXPECT_EQ(names_in(home.path() / "s"), before);
}

TEST_F(Apply, AGroupTakesTheFirstCounterFreeForAllItsNames) {
  const std::string photo = home.file("g/IMG_1.JPG", "photo");
  home.file("g/IMG_1.xmp", "edits");
  home.file("g/海边.xmp", "someone else's");  // 海边.jpg is free, its companion's name is not
  home.file("g/海边-2.jpg", "older");
  // Only the extension's case changes: the stem's companion keeps its name.
  const std::string same = home.file("g/DSC_9.JPG", "same");
  home.file("g/DSC_9.xmp", "kept");
  session.store_results({proposal(photo, "海边"), proposal(same, "DSC_9")});
  const Json dry = run(true);
  const Json real = run(false);
  EXPECT_EQ(dry["renamed"], real["renamed"]);
  EXPECT_EQ(real["renamed"][0]["toName"], "海边-3.jpg");
  EXPECT_EQ(sidecar_moves(real), std::vector<std::string>{"IMG_1.xmp → 海边-3.xmp"});
  EXPECT_EQ(real["renamed"][1]["toName"], "DSC_9.jpg");
  EXPECT_EQ(content_of(home.str() + "/g/海边.xmp"), "someone else's");
  EXPECT_EQ(content_of(home.str() + "/g/海边-3.xmp"), "edits");
  EXPECT_EQ(content_of(home.str() + "/g/DSC_9.xmp"), "kept");
}

// Refuses to rename the named companions, as a read-only entry would.
struct StuckCompanion : FileOps {
  std::string stuck;
  platform::RenameResult rename(const std::string& from, const std::string& to) override {
    if (from == stuck) return {platform::RenameStatus::Failed, EACCES};
    return FileOps::rename(from, to);
  }
};

TEST_F(Apply, ACompanionThatCannotMoveTakesItsGroupBackAndTheOthersGoOn) {
  const std::string drone = home.file("k/DJI_0001.MP4", "video");
  home.file("k/DJI_0001.LRF", "proxy");
  const std::string srt = home.file("k/DJI_0001.SRT", "telemetry");
  const std::string other = home.file("k/DJI_0002.MP4", "second");
  home.file("k/DJI_0002.SRT", "second telemetry");
  session.store_results({proposal(drone, "航拍"), proposal(other, "日落")});
  StuckCompanion ops;
  ops.stuck = srt;
  const Json out = apply(session, false, ops).value();
  ASSERT_EQ(out["skipped"].size(), 1u);
  EXPECT_EQ(out["skipped"][0]["path"], drone);
  EXPECT_EQ(out["skipped"][0]["reason"],
            "附属文件 DJI_0001.SRT 改名失败：Permission denied (os error 13)");
  ASSERT_EQ(out["renamed"].size(), 1u);
  EXPECT_EQ(out["renamed"][0]["toName"], "日落.mp4");
  // The group is as it was; the log holds only what stayed renamed.
  EXPECT_EQ(names_in(home.path() / "k"),
            (std::vector<std::string>{"DJI_0001.LRF", "DJI_0001.MP4", "DJI_0001.SRT", "日落.SRT",
                                      "日落.mp4"}));
  EXPECT_EQ(logged_moves(out["logPath"]),
            (std::vector<std::string>{"DJI_0002.MP4 → 日落.mp4", "DJI_0002.SRT → 日落.SRT"}));
}

TEST_F(Apply, ARawAndItsPictureKeepOneStemWithTheirCompanions) {
  const std::string jpg = home.file("p/IMG_1.JPG", "jpeg");
  const std::string raw = home.file("p/IMG_1.CR2", "raw");
  home.file("p/IMG_1.xmp", "edits");
  home.file("p/IMG_1.CR2.xmp", "darktable");
  home.file("p/海边.cr2", "older");  // the raw's name is taken: the pair moves on together
  AnalysisResult follower = proposal(raw, "海边");
  follower.follows = jpg;
  // A raw given another name by hand goes on its own.
  const std::string other_jpg = home.file("p/IMG_2.JPG", "jpeg 2");
  const std::string other_raw = home.file("p/IMG_2.CR2", "raw 2");
  AnalysisResult renamed_apart = proposal(other_raw, "自己的名字");
  renamed_apart.follows = other_jpg;
  // Stored in name order, the raw before its picture.
  session.store_results(
      {follower, proposal(jpg, "海边"), renamed_apart, proposal(other_jpg, "日落")});

  const Json dry = run(true);
  const Json real = run(false);
  EXPECT_EQ(dry["renamed"], real["renamed"]);
  EXPECT_EQ(real["skipped"], Json::array());
  std::vector<std::string> names;
  for (const Json& item : real["renamed"])
    names.push_back(item["fromName"].get<std::string>() + " → " +
                    item["toName"].get<std::string>());
  EXPECT_EQ(names,
            (std::vector<std::string>{"IMG_1.JPG → 海边-2.jpg", "IMG_1.CR2 → 海边-2.cr2",
                                      "IMG_2.JPG → 日落.jpg", "IMG_2.CR2 → 自己的名字.cr2"}));
  // The stem's sidecar is the raw's: raw editors write it.
  EXPECT_EQ(sidecar_moves(real),
            (std::vector<std::string>{"IMG_1.CR2.xmp → 海边-2.cr2.xmp", "IMG_1.xmp → 海边-2.xmp"}));
  EXPECT_EQ(content_of(home.str() + "/p/海边.cr2"), "older");
  EXPECT_EQ(content_of(home.str() + "/p/海边-2.cr2"), "raw");
  EXPECT_EQ(undo(real["logPath"], files).value(), 6);
}

// Refuses to rename the named raw, as a read-only entry would.
TEST_F(Apply, ARawThatCannotMoveTakesItsPictureBack) {
  const std::string jpg = home.file("b/IMG_1.JPG", "jpeg");
  const std::string raw = home.file("b/IMG_1.CR2", "raw");
  AnalysisResult follower = proposal(raw, "海边");
  follower.follows = jpg;
  session.store_results({proposal(jpg, "海边"), follower});
  StuckCompanion ops;
  ops.stuck = raw;
  const Json out = apply(session, false, ops).value();
  EXPECT_EQ(out["renamed"], Json::array());
  ASSERT_EQ(out["skipped"].size(), 2u);
  EXPECT_EQ(out["skipped"][0]["reason"], "IMG_1.CR2 改名失败：Permission denied (os error 13)");
  EXPECT_EQ(names_in(home.path() / "b"), (std::vector<std::string>{"IMG_1.CR2", "IMG_1.JPG"}));
}

TEST_F(Apply, WithTheSettingOffCompanionsStay) {
  const std::string photo = home.file("o/IMG_1.JPG", "photo");
  home.file("o/IMG_1.xmp", "edits");
  session.store_results({proposal(photo, "海边")});
  const Json out = apply(session, false, files, ApplyOptions{false}).value();
  EXPECT_EQ(out["renamed"][0]["sidecars"], Json::array());
  EXPECT_EQ(names_in(home.path() / "o"), (std::vector<std::string>{"IMG_1.xmp", "海边.jpg"}));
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
  // C can still go back once its old name is free: that stays in the log.
  EXPECT_EQ(logged_moves(log), std::vector<std::string>{"c.jpg → 三.jpg"});
  ASSERT_EQ(undo_history().size(), 1u);
  EXPECT_EQ(undo_history()[0].count, 1u);
  fs::rename(c, home.path() / "u/new-c.jpg");
  EXPECT_EQ(undo(log, files).value(), 1);
  EXPECT_EQ(content_of(c), "C");
  EXPECT_FALSE(fs::exists(log)) << "nothing left to restore: the log goes";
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

// Undo moves back only the very file a batch renamed, newest rename first and
// in passes, so reused names, chains and a name freed later all come out right.
TEST_F(Apply, UndoFollowsTheFilesNotTheNames) {
  const std::string a = home.file("o/a.jpg", "A");
  const std::string b = home.file("o/b.jpg", "B");
  const auto batch = [&](std::vector<AnalysisResult> results) {
    session.clear();
    session.store_results(std::move(results));
    return run(false)["logPath"].get<std::string>();
  };
  // An older batch whose new name was taken by another file since.
  const std::string first = batch({proposal(a, "海边")});
  const std::string second = batch({proposal(home.str() + "/o/海边.jpg", "日落")});
  batch({proposal(b, "海边")});
  EXPECT_EQ(undo(first, files).value(), 0);
  EXPECT_EQ(content_of(home.str() + "/o/海边.jpg"), "B") << "b's photo stays where it is";
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(undo(second, files).value(), 0);
  EXPECT_EQ(content_of(home.str() + "/o/海边.jpg"), "B");
  EXPECT_EQ(content_of(home.str() + "/o/日落.jpg"), "A") << "its old name is taken: stays";

  // One batch that renames w→v and then x→w: a chain comes back whole.
  const std::string w = home.file("c/w.jpg", "W");
  const std::string x = home.file("c/x.jpg", "X");
  const std::string chain = batch({proposal(w, "v"), proposal(x, "w")});
  EXPECT_EQ(content_of(home.str() + "/c/v.jpg"), "W");
  EXPECT_EQ(content_of(w), "X");
  EXPECT_EQ(undo(chain, files).value(), 2);
  EXPECT_EQ(content_of(w), "W");
  EXPECT_EQ(content_of(x), "X");
  EXPECT_EQ(names_in(home.path() / "c"), (std::vector<std::string>{"w.jpg", "x.jpg"}));
  EXPECT_FALSE(fs::exists(chain));

  // A log of an earlier version (names only) still undoes a chain, never replacing.
  const std::string legacy = home.file(
      "state/com.corvane.reeltag.win/lumbra_undo_1700000000.json",
      "{\n  \"" + home.str() + "/c/v.jpg\": \"" + w + "\",\n  \"" + w + "\": \"" + x + "\"\n}");
  ::chmod(legacy.c_str(), 0600);
  fs::rename(w, home.path() / "c/v.jpg");
  fs::rename(x, w);
  EXPECT_EQ(undo(legacy, files).value(), 2);
  EXPECT_EQ(content_of(w), "W");
  EXPECT_EQ(content_of(x), "X");
}

// A file deleted after the batch and a new one made at its name can get the
// same inode number (ext4 hands freed ones out again at once): its birth time
// tells them apart, and undo leaves the new file where it is.
TEST_F(Apply, UndoLeavesANewFileWithAReusedInodeNumber) {
  const std::string a = home.file("n/a.jpg", "A");
  session.store_results({proposal(a, "海边")});
  const std::string log = run(false)["logPath"];
  const std::string renamed = home.str() + "/n/海边.jpg";
  const auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t batch_inode = inode(renamed);
  bool reused = false;
  for (int attempt = 0; attempt < 200 && !reused; ++attempt) {
    fs::remove(renamed);
    home.file("n/海边.jpg", "an edit saved over it");
    reused = inode(renamed) == batch_inode;
  }
  if (!reused) GTEST_SKIP() << "this file system gave no freed inode number out again";

  const Answer restored = undo(log, files);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored.value(), 0);
  EXPECT_EQ(content_of(renamed), "an edit saved over it");
  EXPECT_FALSE(fs::exists(a));
}

TEST_F(Apply, NamesInAGroupNeverCollide) {
  // Two raws whose names differ only in letter case would get one name.
  const std::string jpg = home.file("r/A.JPG", "jpeg");
  const std::string upper = home.file("r/A.CR2", "raw upper");
  const std::string lower = home.file("r/A.cr2", "raw lower");
  AnalysisResult r1 = proposal(upper, "海边"), r2 = proposal(lower, "海边");
  r1.follows = jpg;
  r2.follows = jpg;
  session.store_results({proposal(jpg, "海边"), r1, r2});
  const Json dry = run(true);
  const Json real = run(false);
  EXPECT_EQ(dry["renamed"], real["renamed"]);
  std::vector<std::string> names;
  for (const Json& item : real["renamed"]) names.push_back(item["toName"]);
  EXPECT_EQ(names, (std::vector<std::string>{"海边.jpg", "海边.cr2", "海边-2.cr2"}));
  EXPECT_EQ(content_of(home.str() + "/r/海边-2.cr2"), "raw lower");
}

// Answers every rename with "taken", as a file system gone strange could.
struct AlwaysTaken : FileOps {
  platform::RenameResult rename(const std::string&, const std::string&) override {
    return {platform::RenameStatus::TargetExists, EEXIST};
  }
};

TEST_F(Apply, ARenameThatAlwaysFailsEnds) {
  const std::string a = home.file("e/a.jpg", "A");
  session.store_results({proposal(a, "海边")});
  AlwaysTaken ops;
  const Answer out = apply(session, false, ops);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out.value()["skipped"].size(), 1u);
  EXPECT_EQ(out.value()["skipped"][0]["reason"], "找不到空着的新名字，没有改名");
  EXPECT_TRUE(out.value()["logPath"].is_null());
  EXPECT_EQ(content_of(a), "A");
}

// Moves the planned file away and puts another in its place right when the
// first try finds its new name taken.
struct SwappedMeanwhile : FileOps {
  std::string source;
  platform::RenameResult rename(const std::string& from, const std::string& to) override {
    if (from == source && !swapped) {
      swapped = true;
      fs::rename(from, from + ".moved");
      test::TempDir::write(from, "another file");
      test::TempDir::write(to, "arrived meanwhile");
      return {platform::RenameStatus::TargetExists, EEXIST};
    }
    return FileOps::rename(from, to);
  }
  bool swapped = false;
};

TEST_F(Apply, OnlyThePlannedFileIsRenamed) {
  const std::string a = home.file("i/a.jpg", "A");
  session.store_results({proposal(a, "海边")});
  SwappedMeanwhile ops;
  ops.source = a;
  const Json out = apply(session, false, ops).value();
  EXPECT_EQ(out["renamed"], Json::array());
  ASSERT_EQ(out["skipped"].size(), 1u);
  EXPECT_EQ(out["skipped"][0]["reason"], "改名前一刻这个文件被换成了另一个，没有动它");
  EXPECT_EQ(content_of(a), "another file");
  EXPECT_EQ(names_in(home.path() / "i"),
            (std::vector<std::string>{"a.jpg", "a.jpg.moved", "海边.jpg"}));
}

// A companion that will not move, and a group that then cannot all go back.
struct StuckAndBlocked : FileOps {
  std::string stuck;            // refuses to move: read-only
  std::string recreate;         // a sync tool puts a new file here when `stuck` fails
  std::string plant_at_target;  // or: a file appears at the companion's new name
  platform::RenameResult rename(const std::string& from, const std::string& to) override {
    if (from == stuck) {
      if (!recreate.empty()) test::TempDir::write(recreate, "re-created by a sync tool");
      if (!plant_at_target.empty()) {
        test::TempDir::write(to, "arrived meanwhile");
        return FileOps::rename(from, to);
      }
      return {platform::RenameStatus::Failed, EROFS};
    }
    return FileOps::rename(from, to);
  }
};

TEST_F(Apply, AGroupThatCannotGoBackIsReportedAsItIsOnDisk) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "the companion's name was taken" : "the companion is read-only");
    const std::string dir = taken ? "t" : "ro";
    const std::string video = home.file(dir + "/DJI_0001.MP4", "video");
    const std::string srt = home.file(dir + "/DJI_0001.SRT", "telemetry");
    session.clear();
    session.store_results({proposal(video, "航拍")});
    StuckAndBlocked ops;
    ops.stuck = srt;
    ops.recreate = video;  // the video's old name is in use again: it cannot go back
    if (taken) ops.plant_at_target = "yes";
    const Json out = apply(session, false, ops).value();
    // The video stands renamed and is reported so; the companion did not move.
    ASSERT_EQ(out["renamed"].size(), 1u) << out;
    EXPECT_EQ(out["renamed"][0]["toName"], "航拍.mp4");
    EXPECT_EQ(out["renamed"][0]["sidecars"], Json::array());
    ASSERT_EQ(out["skipped"].size(), 1u);
    EXPECT_EQ(out["skipped"][0]["path"], srt);
    const std::string reason = out["skipped"][0]["reason"];
    EXPECT_NE(reason.find("DJI_0001.MP4 → 航拍.mp4"), std::string::npos) << reason;
    EXPECT_EQ(content_of(home.str() + "/" + dir + "/航拍.mp4"), "video");
    EXPECT_EQ(content_of(video), "re-created by a sync tool")
        << "never renamed on the video's behalf";
    EXPECT_EQ(content_of(srt), "telemetry");
    // The log maps the one rename that stands, once.
    EXPECT_EQ(logged_moves(out["logPath"]), std::vector<std::string>{"DJI_0001.MP4 → 航拍.mp4"});
  }
}

// Stem sidecars such as "IMG_2.xmp" are written for the raw by raw editors.
TEST_F(Apply, AStemSidecarStaysWithItsRaw) {
  struct Case {
    const char* what;
    bool raw_in_list, raw_failed, raw_apart, picture_gone;
    std::vector<std::string> after;
  } cases[] = {
      {"raw not in the list",
       false,
       false,
       false,
       false,
       {"IMG_2.CR2", "IMG_2.xmp", "海边.jpg", "海边.jpg.xmp"}},
      {"raw failed",
       true,
       true,
       false,
       false,
       {"IMG_2.CR2", "IMG_2.xmp", "海边.jpg", "海边.jpg.xmp"}},
      {"pair named apart",
       true,
       false,
       true,
       false,
       {"海边.jpg", "海边.jpg.xmp", "自己的.cr2", "自己的.xmp"}},
      {"picture gone, raw present", true, false, false, true, {"海边.cr2", "海边.xmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = home.dir(std::string("x/") + c.what);
    const std::string jpg = home.file(std::string("x/") + c.what + "/IMG_2.JPG", "jpeg");
    const std::string raw = home.file(std::string("x/") + c.what + "/IMG_2.CR2", "raw");
    home.file(std::string("x/") + c.what + "/IMG_2.xmp", "raw edits");
    home.file(std::string("x/") + c.what + "/IMG_2.JPG.xmp", "jpeg edits");
    std::vector<AnalysisResult> results = {proposal(jpg, "海边")};
    if (c.raw_in_list) {
      AnalysisResult r = proposal(raw, c.raw_apart ? "自己的" : "海边",
                                  c.raw_failed ? std::optional<std::string>("坏了") : std::nullopt);
      r.follows = jpg;
      results.push_back(r);
    }
    if (c.picture_gone) fs::remove(jpg);
    session.clear();
    session.store_results(std::move(results));
    const Json dry = run(true);
    const Json real = run(false);
    EXPECT_EQ(dry["renamed"], real["renamed"]);
    EXPECT_EQ(dry["skipped"], real["skipped"]);
    std::vector<std::string> after = names_in(dir);
    std::erase(after, "IMG_2.JPG.xmp");  // left when the picture is gone
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(Apply, AMemberGoneBeforeTheRunIsReportedAndItsCompanionsStay) {
  const std::string jpg = home.file("v/IMG_1.JPG", "jpeg");
  const std::string raw = home.file("v/IMG_1.CR2", "raw");
  home.file("v/IMG_1.CR2.xmp", "raw edits");
  AnalysisResult follower = proposal(raw, "海边");
  follower.follows = jpg;
  session.store_results({proposal(jpg, "海边"), follower});
  fs::remove(raw);
  const Json dry = run(true);
  const Json real = run(false);
  EXPECT_EQ(dry["renamed"], real["renamed"]);
  EXPECT_EQ(dry["skipped"], real["skipped"]);
  ASSERT_EQ(real["skipped"].size(), 1u);
  EXPECT_EQ(real["skipped"][0]["path"], raw);
  EXPECT_EQ(real["skipped"][0]["reason"], "文件已不存在");
  EXPECT_EQ(names_in(home.path() / "v"), (std::vector<std::string>{"IMG_1.CR2.xmp", "海边.jpg"}));
}

// Records refused by the disk after `allowed` writes.
struct JournalFills : FileOps {
  int allowed = 0;
  bool append(platform::LogFile& log, std::string_view bytes, int* error) override {
    if (allowed-- <= 0) {
      *error = ENOSPC;
      return false;
    }
    return FileOps::append(log, bytes, error);
  }
};

TEST_F(Apply, NoLogNoRename) {
  const std::string a = home.file("n/a.jpg", "A");
  const std::string b = home.file("n/b.jpg", "B");
  session.store_results({proposal(a, "一"), proposal(b, "二")});
  {
    // Neither the state folder nor the temporary folder takes a log.
    test::EnvVar no_state("XDG_STATE_HOME", home.file("not-a-folder"));
    test::EnvVar no_tmp("TMPDIR", home.str() + "/missing");
    const Answer out = apply(session, false, files);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().starts_with("没有改任何文件名：撤销日志写不进去（")) << out.error();
    EXPECT_EQ(names_in(home.path() / "n"), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  }
  // The disk fills after the first file's record: the second stays, the first undoes.
  JournalFills ops;
  ops.allowed = 2;  // the batch line and one rename
  const Json out = apply(session, false, ops).value();
  ASSERT_EQ(out["renamed"].size(), 1u);
  ASSERT_EQ(out["skipped"].size(), 1u);
  EXPECT_EQ(out["skipped"][0]["reason"],
            "撤销日志写不进去（No space left on device (os error 28)），为了能撤销，没有改名");
  EXPECT_EQ(names_in(home.path() / "n"), (std::vector<std::string>{"b.jpg", "一.jpg"}));
  EXPECT_EQ(undo(out["logPath"], files).value(), 1);
  EXPECT_EQ(names_in(home.path() / "n"), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

}  // namespace
}  // namespace lumbra
