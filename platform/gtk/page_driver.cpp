#include "platform/gtk/page_driver.h"

#include "contract/json.h"

#include <webkit2/webkit2.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace lumbra::gtk {

namespace {

namespace fs = std::filesystem;

constexpr char WORLD[] = "lumbra-probe";  // the status probe's
constexpr guint INTERVAL_MS = 50;

struct Driver {
  WebKitWebView* view;
  fs::path dir;
  std::set<std::string> taken;
  std::string running;  // the script's name while it runs
};

std::set<std::string> scripts_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error))
    if (entry.path().extension() == ".js") names.insert(entry.path().filename().string());
  return names;
}

// The first script in name order not taken yet.
std::optional<std::string> next_script(const Driver& driver) {
  for (const auto& name : scripts_in(driver.dir))
    if (!driver.taken.contains(name)) return name;
  return std::nullopt;
}

void write_answer(const Driver& driver, const std::string& text) {
  // The test polls for the file, so it must never see half of it.
  const auto answer = driver.dir / fs::path(driver.running).replace_extension(".out");
  auto partial = answer;
  partial += ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text << '\n';
  }
  std::error_code ignored;
  fs::rename(partial, answer, ignored);
}

void on_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* driver = static_cast<Driver*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string text = "null";  // undefined has no JSON form
  if (value != nullptr) {
    if (char* json = jsc_value_to_json(value, 0); json != nullptr) {
      text = json;
      g_free(json);
    }
    g_object_unref(value);
  } else {
    text = dump_compact(Json{{"error", error != nullptr ? error->message : "failed"}});
    g_clear_error(&error);
  }
  write_answer(*driver, text);
  driver->running.clear();
}

gboolean poll(gpointer data) {
  auto* driver = static_cast<Driver*>(data);
  if (driver->view == nullptr) return G_SOURCE_REMOVE;
  if (!driver->running.empty()) return G_SOURCE_CONTINUE;
  const auto name = next_script(*driver);
  if (!name) return G_SOURCE_CONTINUE;
  driver->taken.insert(*name);
  std::ifstream in(driver->dir / *name, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  driver->running = *name;
  const std::string source = "lumbra-driver:///" + *name;  // named in its errors
  webkit_web_view_call_async_javascript_function(driver->view, body.str().c_str(), -1, nullptr,
                                                 WORLD, source.c_str(), nullptr, on_done, driver);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_page_driver(WebKitWebView* view, std::filesystem::path dir) {
  // Lives as long as the process: the window closing ends it.
  // Scripts left from an earlier run of the program are not run again.
  auto taken = scripts_in(dir);
  auto* driver =
      std::make_unique<Driver>(Driver{view, std::move(dir), std::move(taken), {}}).release();
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&driver->view));
  g_timeout_add(INTERVAL_MS, poll, driver);
}

}  // namespace lumbra::gtk
