#include <glib.h>

#include <memory>

#include "shell/main_thread.h"

namespace shell {
namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) {
  std::unique_ptr<Task>(static_cast<Task*>(data));
}

}  // namespace

// The main thread is the one that runs GLib's default main context.
void run_on_main(Task task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task,
                             std::make_unique<Task>(std::move(task)).release(), free_task);
}

void run_on_main_later(Task task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, std::make_unique<Task>(std::move(task)).release(),
                  free_task);
}

}  // namespace shell
