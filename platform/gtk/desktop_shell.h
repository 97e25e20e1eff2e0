#pragma once
// What the desktop window gives the commands: the file dialog, the browser,
// and a way to push events into the page.

#include "surface/events.h"
#include "surface/shell.h"

#include <atomic>

typedef struct _GtkWindow GtkWindow;

namespace lumbra::gtk {

class WebViewHost;

class DesktopShell : public ShellServices {
 public:
  // The window dialogs belong to; set on the main thread once it exists.
  void attach(GtkWindow* parent) { parent_ = parent; }

  // Task threads only: waits while the main loop runs the dialog.
  std::vector<std::string> pick_paths(std::string_view kind) override;
  std::optional<std::string> open_url(const std::string& url) override;

 private:
  std::atomic<GtkWindow*> parent_{nullptr};
};

// Events reach the page of the attached host; before that there is no page
// to listen, and they are dropped.
class PageEvents : public EventSink {
 public:
  // Main thread only.
  void attach(WebViewHost* host) { host_ = host; }

  void emit(std::string_view event, const Json& payload) override;

 private:
  WebViewHost* host_ = nullptr;  // read on the main thread only
};

}  // namespace lumbra::gtk
