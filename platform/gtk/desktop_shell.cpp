/*
 * Connects the core's shell and event interfaces to the GTK main loop. A file pick posts the
 * dialog to the main thread while the calling task thread blocks on a promise that the dialog's
 * callback fulfils; events are posted too, and reach the page only once a host is attached.
 */
#include "platform/gtk/desktop_shell.h"

#include "platform/gtk/file_chooser.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/webview_host.h"
#include "platform/open_link.h"

#include <future>
#include <memory>
#include <string>

namespace lumbra::gtk {

std::vector<std::string> DesktopShell::pick_paths(std::string_view kind) {
  // Shared, because the dialog's callback runs after this job has returned and must still own the
  // promise.
  auto chosen = std::make_shared<std::promise<std::vector<std::string>>>();
  auto answer = chosen->get_future();
  post_to_main([this, chosen, kind = std::string(kind)] {
    show_file_chooser(parent_.load(), kind, [chosen](std::vector<std::string> paths) {
      chosen->set_value(std::move(paths));
    });
  });
  return answer.get();
}

std::optional<std::string> DesktopShell::open_url(const std::string& url) {
  return platform::open_with_default_handler(url);
}

void PageEvents::emit(std::string_view event, const Json& payload) {
  post_to_main([this, event = std::string(event), payload] {
    if (host_ != nullptr) host_->emit(event, payload);
  });
}

}  // namespace lumbra::gtk
