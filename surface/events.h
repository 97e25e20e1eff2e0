#pragma once
// Named events pushed from the core to every listener of the page.

#include "contract/json.h"

#include <string_view>

namespace lumbra {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Safe to call from any thread; delivery failures are the host's business.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace lumbra
