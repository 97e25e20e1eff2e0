#pragma once
// The page side of the host: the object the page finds at start-up, the shape
// of a call message and of an event delivery. Kept free of any toolkit so a
// second window backend speaks exactly the same protocol.

#include "contract/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace lumbra::host {

// Where the page files are served: "{PAGE_ORIGIN}/index.html".
inline constexpr std::string_view PAGE_SCHEME = "lumbra";
inline constexpr std::string_view PAGE_ORIGIN = "lumbra://app";

// Name of the script message channel the page posts its calls to.
inline constexpr std::string_view CALL_CHANNEL = "lumbra";

// Window-level file drags, as events: enter carries {paths: []}; drop carries
// {paths: [...], unreadable: [...]}, the dropped items without a local path
// (a phone or a network place not mounted as a folder) in the second list.
inline constexpr std::string_view DRAG_ENTER = "lumbra://drag-enter";
inline constexpr std::string_view DRAG_LEAVE = "lumbra://drag-leave";
inline constexpr std::string_view DRAG_DROP = "lumbra://drag-drop";

// Installed before any page script runs: window.__LUMBRA_HOST__ with invoke,
// listen and the delivery entry the host calls for events.
std::string_view page_script();

struct Call {
  std::string command;
  Json arguments;
};

// A call message is the JSON text [command, arguments]. None when malformed,
// which only a page that bypasses invoke can produce.
std::optional<Call> read_call(std::string_view message);

// Script that hands one event to every listener of the page.
std::string delivery_script(std::string_view event, const Json& payload);

}  // namespace lumbra::host
