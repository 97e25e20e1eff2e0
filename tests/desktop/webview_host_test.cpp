// The window host with the real WebKit view, the embedded page and the full
// command table: what the page's script sees of invoke, listen and the
// window's file drags, and what the host refuses.

#include "platform/gtk/webview_host.h"
#include "app/commands.h"
#include "app/scan.h"
#include "app/version.h"
#include "media/result.h"
#include "platform/gtk/desktop_shell.h"
#include "platform/gtk/page_driver.h"
#include "tests/desktop/main_loop.h"
#include "tests/desktop/mounted_scheme.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace lumbra {
namespace {

using namespace std::chrono_literals;
using test::pump_for;
using test::pump_until;

constexpr char PAGE_URI[] = "lumbra://app/index.html";

std::string js(const Json& value) {
  return value.dump();
}

class DesktopHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display";
  }

  DesktopHost() : config_home_("XDG_CONFIG_HOME", home_.dir("config")) {
    register_commands(dispatcher_, context_);
    gtk::WindowConfig config;
    config.title = WINDOW_TITLE;
    config.width = 1180;
    config.height = 760;
    config.min_width = 940;
    config.min_height = 600;
    config.start_page = "index.html";
    config.content_security_policy = CONTENT_SECURITY_POLICY;
    host_ = std::make_unique<gtk::WebViewHost>(
        config,
        [this](std::string_view command, const Json& arguments, Responder respond) {
          dispatcher_.dispatch(command, arguments, std::move(respond));
        },
        [](const std::string& description) { ADD_FAILURE() << description; },
        [this](const std::string& description, bool reloading) {
          lost_.push_back({description, reloading});
        });
    shell_.attach(host_->window());
    events_.attach(host_.get());
    host_->show();
    EXPECT_TRUE(pump_until([this] { return !webkit_web_view_is_loading(host_->view()); }));
    EXPECT_EQ(run("return typeof window.__LUMBRA_HOST__;"), "object");
  }

  ~DesktopHost() override {
    events_.attach(nullptr);
    host_.reset();
    // Answers and events still queued hold on to the objects below.
    tasks_.wait_idle();
    pump_for(100ms);
  }

  // Runs an async function body in the page and answers its JSON result.
  Json run(const std::string& body) {
    std::string error;
    const auto value = evaluate(body, &error);
    EXPECT_TRUE(value.has_value()) << error << "\n" << body;
    return value.value_or(nullptr);
  }

  // As run, but none when the page is not there to answer.
  std::optional<Json> evaluate(const std::string& body, std::string* error = nullptr) {
    struct Result {
      bool done = false;
      std::optional<Json> value;
      std::string error;
    };
    auto result = std::make_shared<Result>();
    webkit_web_view_call_async_javascript_function(
        host_->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* async, gpointer data) {
          std::unique_ptr<std::shared_ptr<Result>> owned(
              static_cast<std::shared_ptr<Result>*>(data));
          Result& r = **owned;
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), async, &error);
          if (value != nullptr) {
            char* text = jsc_value_to_json(value, 0);
            r.value = text != nullptr ? *read_json(text, false).value : Json(nullptr);
            g_free(text);
            g_object_unref(value);
          } else {
            r.error = error->message;
            g_error_free(error);
          }
          r.done = true;
        },
        std::make_unique<std::shared_ptr<Result>>(result).release());
    if (!pump_until([&] { return result->done; })) result->error = "no answer in time";
    if (error != nullptr) *error = result->error;
    return result->value;
  }

  // Runs xdotool with `arguments` against the real X server while this
  // thread's main loop answers the view. (A --sync move to where the pointer
  // already is never ends.)
  void xdotool(const std::string& arguments) {
    bool done = false;
    int status = -1;
    std::thread pointer([&] {
      status = std::system(("xdotool " + arguments).c_str());
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done; }));
    pointer.join();
    EXPECT_EQ(status, 0) << arguments;
  }

  // Drags `items` (paths, or URIs as they are) from another program's window
  // at (0, 800) into the view; `back_out` ends the drag over the source again
  // instead of dropping.
  void drag(const std::vector<std::string>& items, bool back_out) {
    const char* helper = std::getenv("LUMBRA_DESKTOP_HELPER");
    ASSERT_NE(helper, nullptr) << "LUMBRA_DESKTOP_HELPER names the drag source";
    gtk_window_move(host_->window(), 0, 0);
    std::vector<std::string> argv = {helper, "drag-source"};
    argv.insert(argv.end(), items.begin(), items.end());
    test::ChildProcess source(argv);
    ASSERT_EQ(source.read_line(), "ready");
    // No --sync on the first move: the pointer may already be there.
    std::string moves = "mousemove 100 870 sleep 0.2 mousedown 1";
    for (const char* p : {"110 860", "130 840", "200 700", "400 400", "500 300", "510 300"})
      moves += std::string(" sleep 0.1 mousemove --sync ") + p;
    if (back_out)
      for (const char* p : {"300 600", "120 850", "100 870"})
        moves += std::string(" sleep 0.1 mousemove --sync ") + p;
    moves += " sleep 0.3 mouseup 1";
    // The view answers the drag protocol from this thread's main loop.
    xdotool(moves);
    pump_for(500ms);
  }

  // Records the page's drag events in __drags as [kind, payload].
  void record_drags() {
    run("const h = window.__LUMBRA_HOST__; window.__drags = [];"
        "for (const n of ['lumbra://drag-enter', 'lumbra://drag-leave', 'lumbra://drag-drop'])"
        "  await h.listen(n, (e) => __drags.push([e.event.slice(14), e.payload]));"
        "return true;");
  }

  test::TempDir home_;
  test::EnvVar config_home_;
  TaskRunner tasks_;
  Session session_;
  AnalysisControl analyses_;
  gtk::PageEvents events_;
  gtk::DesktopShell shell_;
  Dispatcher dispatcher_{tasks_};
  AppContext context_{session_, events_, shell_, analyses_};
  std::unique_ptr<gtk::WebViewHost> host_;
  struct Lost {
    std::string description;
    bool reloading;
  };
  std::vector<Lost> lost_;  // what the host told of the page's process ending
};

TEST_F(DesktopHost, AnswersReachThePageExactlyAsTheCoreWroteThem) {
  const auto folder = home_.dir("素材");
  home_.file("素材/古镇 “桥” 01.mp4");
  // Read back as the page's own JSON text: key order and every character count.
  const auto answer =
      run("const h = window.__LUMBRA_HOST__;"
          "return JSON.stringify([await h.invoke('app_version'),"
          "    await h.invoke('scan', {paths: [" +
          js(folder) + "], mediaTarget: 'videos', extra: 1})]);");
  Json expected = {"1.2.7", scan({folder}, "videos")};
  EXPECT_EQ(answer, dump_compact(expected));
  EXPECT_EQ(expected[1][0]["fileName"], "古镇 “桥” 01.mp4");
}

TEST_F(DesktopHost, FailuresRejectWithTheCoreTextAsAPlainString) {
  struct Case {
    const char* command;
    Json arguments;
    std::string text;  // the whole text, or its start when `prefix`
    bool prefix;
  };
  const Case cases[] = {
      {"nope", Json::object(), "Command nope not found", false},
      {"apply", Json::object(), "command apply missing required key dryRun", false},
      {"scan",
       {{"paths", "x"}, {"mediaTarget", "videos"}},
       "invalid args `paths` for command `scan`: ",
       true},
      // Answered from a task thread.
      {"ollama_models", {{"endpoint", "http://127.0.0.1:1"}}, "无法连接 Ollama", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto outcome =
        run("try { await window.__LUMBRA_HOST__.invoke(" + js(c.command) + ", " + js(c.arguments) +
            "); return 'resolved'; } catch (e) { return {type: typeof e, text: e}; }");
    ASSERT_TRUE(outcome.is_object()) << outcome;
    EXPECT_EQ(outcome["type"], "string");
    const auto text = outcome["text"].get<std::string>();
    if (c.prefix)
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    else
      EXPECT_EQ(text, c.text);
  }
}

TEST_F(DesktopHost, EventsFromAnyThreadReachEveryListenerUntilUnlistened) {
  run("const h = window.__LUMBRA_HOST__;"
      "window.__got = []; window.__pulls = [];"
      "await h.listen('analyze:progress', () => { throw new Error('a broken listener'); });"
      "window.__unlisten = await h.listen('analyze:progress', (e) => __got.push(e));"
      "await h.listen('pull:progress', (e) => __pulls.push(e));"
      "return true;");
  // Texts that would break a naive script literal.
  const Json payload = {
      {"done", 1}, {"total", 2}, {"name", "古镇\u2028\"桥\"</script>\\'"}, {"phase", "analyze"}};
  std::thread([&] { events_.emit("analyze:progress", payload); }).join();
  EXPECT_TRUE(pump_until([&] { return run("return __got.length;") == 1; }));
  EXPECT_EQ(run("return JSON.stringify(__got[0]);"),
            dump_compact(Json({{"event", "analyze:progress"}, {"payload", payload}})));

  run("__unlisten(); return true;");
  std::thread([&] {
    events_.emit("analyze:progress", payload);
    events_.emit("pull:progress", {{"model", "m"}, {"message", "done"}});
  }).join();
  // Events keep their order, so the pull event arriving means the other was handled.
  EXPECT_TRUE(pump_until([&] { return run("return __pulls.length;") == 1; }));
  EXPECT_EQ(run("return __got.length;"), 1);
}

TEST_F(DesktopHost, PageCannotReplaceTheHostObject) {
  EXPECT_EQ(run("const before = window.__LUMBRA_HOST__;"
                "window.__LUMBRA_HOST__ = {};"
                "delete window.__LUMBRA_HOST__;"
                "try { Object.defineProperty(window, '__LUMBRA_HOST__', {value: 1}); } catch (e) {}"
                "before.invoke = null;"
                "return window.__LUMBRA_HOST__ === before && typeof before.invoke === 'function'"
                "    && await before.invoke('app_version');"),
            "1.2.7");
}

TEST_F(DesktopHost, PageFilesAreServedUnderThePolicyAndNothingElseIs) {
  const auto answer = run(
      "const read = async (p) => { const r = await fetch(p);"
      "  return [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy'),"
      "          r.headers.get('x-content-type-options')]; };"
      "return [await read('/index.html'), await read('/main.js'), await read('/secret.txt')];");
  const std::string csp(CONTENT_SECURITY_POLICY);
  EXPECT_EQ(answer[0], Json({200, "text/html; charset=utf-8", csp, "nosniff"}));
  EXPECT_EQ(answer[1], Json({200, "text/javascript; charset=utf-8", csp, "nosniff"}));
  EXPECT_EQ(answer[2][0], 404);
}

TEST_F(DesktopHost, NavigationAwayFromThePageIsRefused) {
  run("window.__marker = 1; return true;");
  for (const char* target :
       {"file:///etc/hostname", "https://example.invalid/", "lumbra://other/index.html"}) {
    SCOPED_TRACE(target);
    run("location.href = " + js(target) + "; window.open(" + js(target) + "); return true;");
    pump_for(300ms);
    EXPECT_STREQ(webkit_web_view_get_uri(host_->view()), PAGE_URI);
    EXPECT_EQ(run("return window.__marker;"), 1);  // the same document, not a reload
  }
}

// A real XDND drag from another program, moved by the X server's test pointer.
TEST_F(DesktopHost, FileDragsReportEnterLeaveAndDropWithRealPaths) {
  const std::vector<std::string> files = {home_.file("拖入/a clip.mp4"), home_.file("拖入/b.mov")};
  record_drags();

  drag(files, true);
  EXPECT_EQ(run("return __drags;"), Json::parse(R"([["enter", {"paths": []}], ["leave", {}]])"));

  run("__drags = []; return true;");
  drag(files, false);
  // No leave before the drop; as the page's own JSON text, member order too.
  EXPECT_EQ(run("return JSON.stringify(__drags);"),
            dump_compact(Json::array(
                {Json::array({"enter", {{"paths", Json::array()}}}),
                 Json::array({"drop", {{"paths", files}, {"unreadable", Json::array()}}})})));
  EXPECT_STREQ(webkit_web_view_get_uri(host_->view()), PAGE_URI);
}

// Files from a phone or a network place arrive by the local path GIO gives
// them; what has none is named in the drop, even when nothing else came.
TEST_F(DesktopHost, DroppedLocationsWithoutAFileUriArriveOrAreNamed) {
  test::MountedScheme phone("lumbra-test-phone", home_.dir("phone"));
  const auto on_phone = home_.file("phone/DCIM/古镇 01.jpg");
  const auto local = home_.file("拖入/a clip.mp4");
  const std::string unmounted = "mtp://Canon_EOS_R6/DCIM/%E6%A1%A5.JPG";
  record_drags();

  struct Case {
    std::vector<std::string> items;
    Json drop;
  };
  const Case cases[] = {
      {{local, phone.uri("DCIM/古镇 01.jpg"), unmounted},
       {{"paths", {local, on_phone}}, {"unreadable", {"mtp://Canon_EOS_R6/DCIM/桥.JPG"}}}},
      {{unmounted}, {{"paths", Json::array()}, {"unreadable", {"mtp://Canon_EOS_R6/DCIM/桥.JPG"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.size());
    run("__drags = []; return true;");
    drag(c.items, false);
    // As the page's own JSON text: the member order counts too.
    EXPECT_EQ(run("return JSON.stringify(__drags);"),
              dump_compact(Json::array({Json::array({"enter", {{"paths", Json::array()}}}),
                                        Json::array({"drop", c.drop})})));
  }
  EXPECT_STREQ(webkit_web_view_get_uri(host_->view()), PAGE_URI);
}

// The web view's page processes among this process's children (WebKit
// starts them directly; their names are cut to 15 characters).
std::vector<pid_t> page_processes() {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);  // "pid (name) state parent ..."
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    std::istringstream(stat.substr(close + 1)) >> state >> parent;
    if (parent == getpid() && state != 'Z' &&
        stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
      found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* c = children; c != nullptr; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return out;
}

// The line the window shows above the page, with its text and its button.
struct Notice {
  GtkInfoBar* bar = nullptr;
  GtkLabel* text = nullptr;
  GtkButton* reload = nullptr;

  explicit Notice(GtkWindow* window) {
    for (auto* child : children_of(gtk_bin_get_child(GTK_BIN(window))))
      if (GTK_IS_INFO_BAR(child)) bar = GTK_INFO_BAR(child);
    if (bar == nullptr) return;
    for (auto* child : children_of(gtk_info_bar_get_content_area(bar)))
      if (GTK_IS_LABEL(child)) text = GTK_LABEL(child);
    for (auto* child : children_of(gtk_info_bar_get_action_area(bar)))
      if (GTK_IS_BUTTON(child) &&
          gtk_button_get_label(GTK_BUTTON(child)) == std::string("重新载入"))
        reload = GTK_BUTTON(child);
  }
  bool shown() const { return gtk_widget_get_visible(GTK_WIDGET(bar)); }
  bool says(std::string_view part) const {
    return std::string_view(gtk_label_get_text(text)).find(part) != std::string_view::npos;
  }
};

// The page's process killed for real: the page comes back as at start, with an
// empty list and the core's session emptied, under a word of why. Killed again
// soon after, the window waits for the user, who can ask for the page again.
TEST_F(DesktopHost, APageWhoseProcessDiesIsLoadedAgainOnceThenOnRequest) {
  const Notice notice(host_->window());
  ASSERT_NE(notice.bar, nullptr);
  ASSERT_NE(notice.text, nullptr);
  ASSERT_NE(notice.reload, nullptr);
  EXPECT_FALSE(notice.shown());
  const std::string ready = "1.2.7 就绪";
  auto status = [&] {
    return evaluate("return document.getElementById('status-text')?.textContent ?? null;");
  };
  ASSERT_TRUE(pump_until([&] { return status() == Json(ready); }));

  int loads = 0;
  const auto watch =
      g_signal_connect(host_->view(), "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(data);
                       }),
                       &loads);
  AnalysisResult analysed;
  analysed.path = home_.file("素材/桥.mp4");
  analysed.proposed_name = "桥";
  auto kill_page = [&] {
    session_.store_results({analysed});
    run("window.__marker = 1; return true;");
    // A spare one WebKit may keep ready goes too; it holds no page.
    const auto pids = page_processes();
    ASSERT_FALSE(pids.empty());
    for (const pid_t pid : pids) EXPECT_EQ(::kill(pid, SIGKILL), 0);
  };
  auto comes_back = [&] {
    // Calls reach the core again and the new page emptied the session as it booted.
    return pump_until([&] { return status() == Json(ready); }, 30s) &&
           run("return typeof window.__marker;") == "undefined" &&
           run("return await window.__LUMBRA_HOST__.invoke('app_version');") == "1.2.7" &&
           session_.size() == 0 && webkit_web_view_get_uri(host_->view()) == std::string(PAGE_URI);
  };

  kill_page();
  EXPECT_TRUE(comes_back());
  ASSERT_EQ(lost_.size(), 1u);
  EXPECT_EQ(lost_[0].description, "the page's process ended unexpectedly");
  EXPECT_TRUE(lost_[0].reloading);
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(notice.shown());
  EXPECT_EQ(gtk_info_bar_get_message_type(notice.bar), GTK_MESSAGE_WARNING);
  EXPECT_TRUE(notice.says("已重新载入")) << gtk_label_get_text(notice.text);
  EXPECT_TRUE(notice.says("列表已清空")) << gtk_label_get_text(notice.text);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(notice.reload)));

  // Again within a minute of coming back: loading it once more would only
  // lose it once more.
  kill_page();
  ASSERT_TRUE(pump_until([&] { return lost_.size() == 2; }));
  pump_for(1s);
  EXPECT_FALSE(lost_[1].reloading);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(gtk_info_bar_get_message_type(notice.bar), GTK_MESSAGE_ERROR);
  EXPECT_TRUE(notice.says("重新载入后不久又中止了")) << gtk_label_get_text(notice.text);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(notice.reload)));
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(host_->view())));

  gtk_button_clicked(notice.reload);
  EXPECT_TRUE(comes_back());
  EXPECT_EQ(loads, 2);
  EXPECT_FALSE(notice.shown());
  EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(host_->view())));
  EXPECT_EQ(lost_.size(), 2u);
  g_signal_handler_disconnect(host_->view(), watch);
}

// The context menus the web view has on screen, as GTK shows them.
std::vector<GtkMenu*> shown_menus() {
  std::vector<GtkMenu*> menus;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w != nullptr; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (gtk_widget_get_visible(GTK_WIDGET(w->data)) && child != nullptr && GTK_IS_MENU(child))
      menus.push_back(GTK_MENU(child));
  }
  g_list_free(toplevels);
  return menus;
}

int visible_entries(GtkMenu* menu) {
  int count = 0;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c != nullptr; c = c->next)
    count += gtk_widget_get_visible(GTK_WIDGET(c->data)) && GTK_IS_MENU_ITEM(c->data) &&
             !GTK_IS_SEPARATOR_MENU_ITEM(c->data);
  g_list_free(children);
  return count;
}

// Real right clicks from the X server's test pointer.
TEST_F(DesktopHost, ContextMenuOnlyInTextFieldsAndThereOnlyTheClipboard) {
  gtk_window_move(host_->window(), 0, 0);
  run("const put = (tag, top) => { const e = document.createElement(tag);"
      "  e.style.cssText = `position:fixed;left:0;top:${top}px;width:300px;height:60px;`"
      "      + 'z-index:99999;background:#fff'; document.body.append(e); return e; };"
      "put('input', 0).value = 'a name'; put('div', 120).textContent = 'plain text';"
      "window.__asked = 0; addEventListener('contextmenu', () => __asked++, true);"
      "return true;");
  // Runs after the host's handler, so it sees what is left to show.
  std::vector<std::vector<int>> offered;
  const auto watch = g_signal_connect(
      host_->view(), "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer data) {
        auto& actions = static_cast<std::vector<std::vector<int>>*>(data)->emplace_back();
        for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next)
          actions.push_back(
              webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(i->data)));
        return FALSE;
      }),
      &offered);

  xdotool("mousemove 150 30 sleep 0.2 click 3");
  ASSERT_TRUE(pump_until([] { return !shown_menus().empty(); })) << "no menu in a text field";
  EXPECT_EQ(offered, std::vector<std::vector<int>>(
                         {{WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                           WEBKIT_CONTEXT_MENU_ACTION_PASTE}}));
  EXPECT_EQ(visible_entries(shown_menus()[0]), 3);
  for (auto* menu : shown_menus()) gtk_menu_popdown(menu);
  pump_for(200ms);

  // Over plain text and over the page itself: the page hears the click, no menu shows.
  for (const char* where : {"150 150", "600 500"}) {
    SCOPED_TRACE(where);
    const auto asked = run("return __asked;").get<int>();
    xdotool(std::string("mousemove ") + where + " sleep 0.2 click 3");
    EXPECT_TRUE(pump_until([&] { return run("return __asked;") == asked + 1; }));
    pump_for(500ms);
    EXPECT_TRUE(shown_menus().empty());
    EXPECT_EQ(offered.size(), 1u);
  }
  g_signal_handler_disconnect(host_->view(), watch);
}

// WebKit itself binds none of the keys browsers reload or go back with (checked
// here so that a WebKit that starts to is noticed); the host refuses reloads
// and history steps whatever asks for them, and keeps the mouse's back and
// forward buttons from the page.
TEST_F(DesktopHost, NothingReloadsThePageOrStepsThroughHistory) {
  gtk_window_move(host_->window(), 0, 0);
  int loads = 0;
  const auto watch =
      g_signal_connect(host_->view(), "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(data);
                       }),
                       &loads);
  run("window.__marker = 1; window.__keys = []; window.__buttons = [];"
      "addEventListener('keydown', (e) => {"
      "  if (['Control', 'Shift', 'Alt'].includes(e.key)) return;"
      "  __keys.push((e.ctrlKey ? 'C-' : '') + (e.shiftKey ? 'S-' : '') + (e.altKey ? 'A-' : '')"
      "      + e.key); }, true);"
      "addEventListener('mousedown', (e) => __buttons.push(e.button), true);"
      "return true;");

  struct Key {
    const char* pressed;  // as xdotool names it
    const char* heard;    // as the page hears it
  };
  const Key keys[] = {
      // Reload and history keys of browsers.
      {"F5", "F5"},
      {"ctrl+r", "C-r"},
      {"ctrl+shift+r", "C-S-R"},
      {"ctrl+F5", "C-F5"},
      {"shift+F5", "S-F5"},
      {"alt+Left", "A-ArrowLeft"},
      {"alt+Right", "A-ArrowRight"},
      {"BackSpace", "Backspace"},
      {"shift+BackSpace", "S-Backspace"},
      {"XF86Back", "BrowserBack"},
      {"XF86Forward", "BrowserForward"},
      {"XF86Refresh", "BrowserRefresh"},
      // Keys the page itself uses.
      {"ctrl+equal", "C-="},
      {"ctrl+minus", "C--"},
      {"ctrl+0", "C-0"},
      {"Delete", "Delete"},
      {"Escape", "Escape"},
  };
  host_->set_title("lumbra-test-keys");  // found by this name
  pump_for(100ms);
  std::string pressed = "search --name '^lumbra-test-keys$' windowfocus sleep 0.3 key --delay 40";
  Json heard = Json::array();
  for (const auto& key : keys) {
    pressed += std::string(" ") + key.pressed;
    heard.push_back(key.heard);
  }
  xdotool(pressed);
  EXPECT_TRUE(pump_until([&] { return run("return __keys.length;") == heard.size(); }));
  EXPECT_EQ(run("return __keys;"), heard);

  // The middle button shows that clicks arrive at all.
  xdotool("mousemove 600 500 sleep 0.2 click 8 click 9 click 2");
  EXPECT_TRUE(pump_until([&] { return run("return __buttons.length;") > 0; }));
  pump_for(300ms);
  EXPECT_EQ(run("return __buttons;"), Json({1}));

  run("history.pushState({}, '', '#step'); history.back(); location.reload(); return true;");
  pump_for(500ms);
  webkit_web_view_reload(host_->view());
  webkit_web_view_reload_bypass_cache(host_->view());
  pump_for(500ms);

  EXPECT_EQ(loads, 0);
  EXPECT_EQ(run("return window.__marker;"), 1);  // the same document throughout
  g_signal_handler_disconnect(host_->view(), watch);
}

// Scripts dropped into the driver's folder run in the probe's world, once each,
// in name order, and leave their answers beside them; older ones never run.
TEST_F(DesktopHost, PageDriverRunsEachNewScriptOnceInNameOrder) {
  const auto dir = std::filesystem::path(home_.dir("driver"));
  auto put = [&](const std::string& name, const std::string& body) {
    test::TempDir::write((dir / (name + ".part")).string(), body);
    std::filesystem::rename(dir / (name + ".part"), dir / name);
  };
  // Compared without regard to key order.
  auto answer = [&](const std::string& name) -> std::optional<nlohmann::json> {
    std::ifstream in(dir / name);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  };
  run("window.__marker = 1; document.body.dataset.order = ''; return true;");
  const std::string mark = "document.body.dataset.order += '%';";
  auto marked = [&](char n) { return std::string(mark).replace(mark.find('%'), 1, 1, n); };
  put("000.js", marked('0'));  // from an earlier run
  gtk::start_page_driver(host_->view(), dir);
  put("002.js", marked('2') +
                    "await new Promise((r) => setTimeout(r, 200));"
                    "return {order: document.body.dataset.order, status: document.getElementById"
                    "('status-text') !== null, pageVariable: typeof window.__marker,"
                    "host: typeof window.__LUMBRA_HOST__, storage: typeof localStorage.length};");
  put("001.js", marked('1') + "throw new Error('no row 7');");
  put("notes.txt", marked('x'));

  ASSERT_TRUE(pump_until([&] { return answer("002.out").has_value(); }));
  const auto failed = answer("001.out");
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(failed->contains("error")) << *failed;
  EXPECT_NE(failed->at("error").get<std::string>().find("no row 7"), std::string::npos) << *failed;
  EXPECT_EQ(*answer("002.out"), nlohmann::json({{"order", "12"},
                                                {"status", true},
                                                {"pageVariable", "undefined"},
                                                {"host", "undefined"},
                                                {"storage", "number"}}));

  // A name already taken is not run again, even with new text.
  put("001.js", marked('X'));
  put("003.js", marked('3'));
  ASSERT_TRUE(pump_until([&] { return answer("003.out").has_value(); }));
  EXPECT_EQ(*answer("003.out"), nullptr);
  pump_for(300ms);
  EXPECT_EQ(run("return document.body.dataset.order;"), "123");
  EXPECT_FALSE(std::filesystem::exists(dir / "002.out.part"));
  EXPECT_FALSE(std::filesystem::exists(dir / "000.out"));
}

}  // namespace
}  // namespace lumbra
