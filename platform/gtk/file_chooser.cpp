#include "platform/gtk/file_chooser.h"

#include "platform/paths.h"

#include <gtk/gtk.h>

#include <memory>

namespace lumbra::gtk {

namespace {

using Done = std::function<void(std::vector<std::string>)>;

void drop_done(gpointer data, GClosure*) {
  std::unique_ptr<Done>(static_cast<Done*>(data));
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item != nullptr; item = item->next) {
      // Only local files can be renamed; anything without a path is left out.
      gchar* path = g_file_get_path(G_FILE(item->data));
      if (path != nullptr) paths.push_back(platform::path_to_text(path));
      g_free(path);
    }
    g_slist_free_full(files, g_object_unref);
  }
  (*static_cast<Done*>(data))(std::move(paths));
  // The emission holds its own reference; this drops ours and the handler.
  g_object_unref(dialog);
}

}  // namespace

void show_file_chooser(GtkWindow* parent, std::string_view kind, Done done) {
  const bool folder = kind == "folder";
  const std::string title(PICK_TITLE);
  // The native dialog uses the desktop portal where there is one, and GTK's
  // own dialog elsewhere; either way it runs inside the main loop.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), !folder);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                        std::make_unique<Done>(std::move(done)).release(), drop_done,
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace lumbra::gtk
