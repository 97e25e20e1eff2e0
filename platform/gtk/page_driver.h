#pragma once
// Drives the live page from shell tests, switched on only by
// LUMBRA_PAGE_DRIVER=<dir>. Every <dir>/NAME.js that appears after the start,
// taken in name order and one at a time, runs once as the body of an async
// function in the status probe's script world (it sees the DOM and local
// storage, not the page's variables). What it returns, awaited, lands in
// <dir>/NAME.out as JSON, or {"error": "..."} when it throws. Put a script in
// place whole (write it aside, then rename it); the answer appears the same way.

#include <filesystem>

typedef struct _WebKitWebView WebKitWebView;

namespace lumbra::gtk {

void start_page_driver(WebKitWebView* view, std::filesystem::path dir);

}  // namespace lumbra::gtk
