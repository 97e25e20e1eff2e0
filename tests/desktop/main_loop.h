#pragma once
// Desktop tests drive GTK's main loop themselves, on the test's own thread.

#include <glib.h>

#include <chrono>
#include <thread>

namespace lumbra::test {

// Runs the main loop until `done` holds; false when `limit` passed first.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs whatever the main loop has queued, for about `span`.
inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

}  // namespace lumbra::test
