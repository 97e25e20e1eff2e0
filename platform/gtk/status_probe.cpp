/*
 * Polls the live page every 20 ms from a script world of its own and rewrites a file whenever the
 * JSON text of the reading changes. One Probe, kept for the life of the process, holds the view,
 * the file, the last text written and whether an evaluation is still outstanding. read_page starts
 * at most one evaluation at a time and on_reading handles its result. A weak pointer sets the view
 * to null when the view is destroyed, and the timer then removes itself.
 */
#include "platform/gtk/status_probe.h"

#include <webkit2/webkit2.h>

#include <fstream>
#include <memory>
#include <string>
#include <system_error>

namespace lumbra::gtk {

namespace {

// Runs in its own world: the page can neither see nor disturb it.
constexpr char READING[] = R"js(JSON.stringify({
  status: document.getElementById('status-text')?.textContent ?? null,
  storage: Object.fromEntries(Object.keys(localStorage).filter((k) => k.startsWith('lumbra.'))
    .sort().map((k) => [k, localStorage.getItem(k)])),
}))js";

constexpr char WORLD[] = "lumbra-probe";
constexpr guint INTERVAL_MS = 20;

struct Probe {
  WebKitWebView* view;
  std::filesystem::path file;
  std::string last;
  bool reading = false;
};

void write_reading(const Probe& probe, const std::string& text) {
  // Readers poll the file, so they must never see half a line.
  auto partial = probe.file;
  // The line goes to the file plus ".part" and is then renamed over the file, so a reader sees
  // either the old line or the whole new one; if the rename fails, the old file stays.
  partial += ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text << '\n';
  }
  std::error_code ignored;
  std::filesystem::rename(partial, probe.file, ignored);
}

void on_reading(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  // Cleared first, so a failed evaluation still lets the next tick start another one.
  probe->reading = false;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value == nullptr) return;  // no document yet
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // Only a change is written, so an unchanged page leaves the file untouched between ticks.
    if (probe->last != text) {
      probe->last = text;
      write_reading(*probe, probe->last);
    }
    g_free(text);
  }
  g_object_unref(value);
}

gboolean read_page(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (probe->view == nullptr) return G_SOURCE_REMOVE;
  if (!probe->reading) {
    probe->reading = true;
    webkit_web_view_evaluate_javascript(probe->view, READING, -1, WORLD, nullptr, nullptr,
                                        on_reading, probe);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_status_probe(WebKitWebView* view, std::filesystem::path file) {
  // Lives as long as the process: the window closing ends it.
  auto* probe = std::make_unique<Probe>(Probe{view, std::move(file), {}, false}).release();
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&probe->view));
  g_timeout_add(INTERVAL_MS, read_page, probe);
}

}  // namespace lumbra::gtk
