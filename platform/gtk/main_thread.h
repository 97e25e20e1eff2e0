#pragma once
// GTK and WebKit may only be touched from the thread running the main loop.

#include <functional>

namespace lumbra::gtk {

// Queues `job` to run on the main loop's thread, after jobs queued before it.
// Safe from any thread; never runs the job inline.
void post_to_main(std::function<void()> job);

// True on the thread that currently runs the main loop.
bool on_main_thread();

}  // namespace lumbra::gtk
