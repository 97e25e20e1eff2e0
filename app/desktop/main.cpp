// lumbra: the desktop program. One window whose page reaches the core through
// the command dispatcher.

#include "app/core.h"
#include "app/version.h"
#include "platform/gtk/desktop_shell.h"
#include "platform/gtk/page_driver.h"
#include "platform/gtk/status_probe.h"
#include "platform/gtk/webview_host.h"
#include "platform/paths.h"
#include "ui/page_files.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

using lumbra::gtk::WindowConfig;

// What the program is, fixed at build time; built before any window opens.
struct Configuration {
  std::string_view product_name = lumbra::PRODUCT_NAME;
  std::string_view identifier = lumbra::platform::APP_IDENTIFIER;
  WindowConfig window;  // the one window, "main"
};

std::variant<Configuration, std::string> build_configuration() {
  // Without its start page the window would open on an error.
  if (!lumbra::find_page_file("/index.html")) return std::string("page file index.html is missing");
  Configuration config;
  WindowConfig& w = config.window;
  w.title = lumbra::WINDOW_TITLE;
  w.width = 1180;
  w.height = 760;
  w.min_width = 940;
  w.min_height = 600;
  w.resizable = true;
  w.start_page = "index.html";
  w.content_security_policy = lumbra::CONTENT_SECURITY_POLICY;
  if (const auto data = lumbra::platform::data_home())
    w.data_dir = *data / config.identifier / "webview";
  w.cache_dir = std::filesystem::path(g_get_user_cache_dir()) / config.identifier / "webview";
  return config;
}

void* run_job(void* job) {
  (*static_cast<std::function<void()>*>(job))();
  return nullptr;
}

// Runs `job` on a thread with the given stack and waits for it.
bool run_with_stack(std::size_t stack_bytes, std::function<void()> job) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                       pthread_create(&thread, &attributes, run_job, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (started) pthread_join(thread, nullptr);
  return started;
}

[[noreturn]] void start_failed(const std::string& description) {
  std::fprintf(stderr, "启动Lumbra失败: %s\n", description.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Names the displays GTK was pointed at, so that a wrong or stale one shows.
std::string display_failure() {
  const auto x = environment("DISPLAY");
  const auto wayland = environment("WAYLAND_DISPLAY");
  if (x.empty() && wayland.empty())
    return "cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  std::string text = "cannot open ";
  if (!wayland.empty()) text += "Wayland display " + wayland + (x.empty() ? "" : " or ");
  if (!x.empty()) text += "X display " + x;
  if (const auto backend = environment("GDK_BACKEND"); !backend.empty())
    text += " (GDK_BACKEND=" + backend + ")";
  return text;
}

void page_lost(const std::string& description, bool reloading) {
  std::fprintf(stderr, "Lumbra: %s; %s\n", description.c_str(),
               reloading ? "loading the page again with an empty list"
                         : "too soon after the last load to load it again; the window waits for "
                           "the user");
  std::fflush(stderr);
}

constexpr char USAGE[] =
    "用法: lumbra [选项]\n"
    "为照片和视频素材起描述性的文件名。不带选项时打开 Lumbra 的窗口。\n"
    "\n"
    "选项:\n"
    "  -h, --help     显示这段说明并退出\n"
    "      --version  显示版本并退出\n"
    "\n"
    "详见 man lumbra。\n";

// The console options, answered before GTK so they work without a display.
// Returns the exit code when the program should end here.
std::optional<int> console_options(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view option = argv[1];
  const bool version = option == "--version", help = option == "--help" || option == "-h";
  if ((version || help) && argc == 2) {
    if (version)
      std::printf("lumbra %.*s\n", static_cast<int>(lumbra::APP_VERSION.size()),
                  lumbra::APP_VERSION.data());
    else
      std::fputs(USAGE, stdout);
    // Output that could not be written (a full disk) is a failure, not a success.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const char* wrong = version || help ? argv[2] : argv[1];
  std::fprintf(stderr, "lumbra: %s '%s'\n用 'lumbra --help' 查看用法。\n",
               wrong[0] == '-' ? "未知选项" : "多余的参数", wrong);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto code = console_options(argc, argv)) return *code;

  lumbra::gtk::PageEvents events;
  lumbra::gtk::DesktopShell shell;
  lumbra::Core core(events, shell);

  std::variant<Configuration, std::string> built = std::string("not built");
  if (!run_with_stack(8388608, [&built] { built = build_configuration(); })) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 1;
  }
  if (const auto* failure = std::get_if<std::string>(&built)) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return 101;
  }
  const auto& config = std::get<Configuration>(built);

  g_set_prgname("lumbra");
  g_set_application_name(std::string(config.product_name).c_str());
  // No arguments reach GTK: beyond the console options there are none.
  if (!gtk_init_check(nullptr, nullptr)) start_failed(display_failure());
  gtk_window_set_default_icon_name("lumbra");

  lumbra::gtk::WebViewHost host(
      config.window,
      [&core](std::string_view command, const lumbra::Json& arguments, lumbra::Responder respond) {
        core.dispatcher().dispatch(command, arguments, std::move(respond));
      },
      start_failed,
      [&core](const std::string& description, bool reloading) {
        page_lost(description, reloading);
        // The analyses the lost page asked for answer no one now: they stop, as
        // "停止分析" stops them, rather than fill the session behind the next page.
        core.dispatcher().dispatch("cancel_analysis", lumbra::Json::object(),
                                   [](lumbra::Answer) {});
      });
  shell.attach(host.window());
  events.attach(&host);
  host.show();

  // The setup step.
  host.set_title(lumbra::WINDOW_TITLE_VERSIONED);

  if (const char* probe = std::getenv("LUMBRA_STATUS_PROBE"); probe != nullptr && *probe != '\0')
    lumbra::gtk::start_status_probe(host.view(), probe);
  if (const char* driver = std::getenv("LUMBRA_PAGE_DRIVER"); driver != nullptr && *driver != '\0')
    lumbra::gtk::start_page_driver(host.view(), driver);

  host.run();
  // Closing the window ends the program; async work still running is
  // abandoned rather than waited for.
  std::fflush(nullptr);
  std::_Exit(0);
}
