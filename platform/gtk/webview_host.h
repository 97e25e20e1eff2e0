#pragma once
// The main window: a GTK window holding one WebKit web view that shows the
// embedded page from lumbra://app/, carries the page's calls to the core and
// the core's events to the page, and reports file drags with their real paths.
// Should the page's process end, the window says so and loads the page anew.
// All of the GTK and WebKit glue lives in webview_host.cpp.

#include "contract/json.h"
#include "surface/answer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace lumbra::gtk {

struct WindowConfig {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  std::string start_page;  // a page file, e.g. "index.html"
  std::string content_security_policy;
  // Where the web view keeps local storage and its cache; without a data
  // folder nothing outlives the run.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
};

// Told, once, why the page can never appear (the web view's process could not
// start or ended before the start page loaded).
using StartFailureHandler = std::function<void(const std::string& description)>;

// Told each time the page's process ends after start-up, why, and whether the
// page is being loaded anew. It is not when it ended again soon after such a
// load: the window then says so and waits for the user to ask for the page.
using PageLostHandler = std::function<void(const std::string& description, bool reloading)>;

// Receives each page call on the main thread. `respond` may be called from
// any thread, exactly once; the answer reaches the page from the main thread.
using CallHandler =
    std::function<void(std::string_view command, const Json& arguments, Responder respond)>;

class WebViewHost {
 public:
  // GTK must be initialised.
  WebViewHost(WindowConfig config, CallHandler on_call, StartFailureHandler on_start_failure = {},
              PageLostHandler on_page_lost = {});
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Starts loading the start page and shows the window.
  void show();
  void set_title(std::string_view title);
  // Main thread only: hands one event to every listener of the page.
  void emit(std::string_view event, const Json& payload);
  // Runs the main loop until the window is closed.
  void run();

  GtkWindow* window() const;
  WebKitWebView* view() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lumbra::gtk
