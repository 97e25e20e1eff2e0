#pragma once
// A reading of the live page for the smoke test and the start-up benchmark,
// switched on only by LUMBRA_STATUS_PROBE=<file>. It reads the status line and
// the page's "lumbra." local-storage keys from a script world of its own, and
// rewrites <file> as one JSON line whenever the reading changes.

#include <filesystem>

typedef struct _WebKitWebView WebKitWebView;

namespace lumbra::gtk {

void start_status_probe(WebKitWebView* view, std::filesystem::path file);

}  // namespace lumbra::gtk
