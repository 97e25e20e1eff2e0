#include "platform/gtk/main_thread.h"

#include <glib.h>

#include <memory>

namespace lumbra::gtk {

namespace {

using Job = std::function<void()>;

gboolean run_job(gpointer data) {
  (*static_cast<Job*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) {
  std::unique_ptr<Job>(static_cast<Job*>(data));
}

}  // namespace

void post_to_main(std::function<void()> job) {
  // One priority for answers and events alike keeps them in the order sent.
  auto owned = std::make_unique<Job>(std::move(job));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, owned.release(), drop_job);
}

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

}  // namespace lumbra::gtk
