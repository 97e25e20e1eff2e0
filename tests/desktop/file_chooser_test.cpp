// pick_paths through the real GTK dialog: the task thread waits while the
// main loop keeps running, and the test plays the user inside that loop.

#include "platform/gtk/file_chooser.h"
#include "platform/gtk/desktop_shell.h"
#include "tests/desktop/main_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <future>

namespace lumbra {
namespace {

using namespace std::chrono_literals;
using test::pump_until;

// Fixture that gives each test a visible parent window attached to the shell, so the dialog that
// pick_paths opens has a window to sit on.
class FileDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtk_init_check returns false when no display can be opened, and the assertion then stops
    // every test in the suite.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display";
  }

  // The parent is shown before attaching, and pick checks later that the dialog is transient for
  // exactly this window.
  FileDialog() : parent_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    gtk_widget_show(parent_);
    shell_.attach(GTK_WINDOW(parent_));
  }
  ~FileDialog() override { gtk_widget_destroy(parent_); }

  // Calls pick_paths from a task thread, as the command does, lets `act`
  // answer the dialog, and returns what the command would answer.
  std::vector<std::string> pick(const std::string& kind,
                                const std::function<void(GtkFileChooser*)>& act) {
    // pick_paths blocks until the dialog is answered, so it runs on its own thread while this
    // thread pumps the main loop that shows and answers the dialog.
    auto answer = std::async(std::launch::async, [this, kind] { return shell_.pick_paths(kind); });
    GtkWidget* dialog = nullptr;
    // The assignment inside the predicate keeps the last dialog found, so it is ready once the
    // wait ends.
    EXPECT_TRUE(pump_until([&] { return (dialog = shown_dialog()) != nullptr; }));
    // A value no test expects, so a missing dialog also fails the final comparison.
    if (dialog == nullptr) return {"<no dialog>"};
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(parent_));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    act(GTK_FILE_CHOOSER(dialog));
    // The answer can only arrive after the main loop has handled the response, so the loop keeps
    // running until the future is ready.
    EXPECT_TRUE(pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }

  // The folder string returned by GTK is owned by the caller and may be null, which counts as not
  // showing.
  static bool showing(GtkFileChooser* dialog, const std::string& folder) {
    gchar* current = gtk_file_chooser_get_current_folder(dialog);
    const bool there = current != nullptr && folder == current;
    g_free(current);
    return there;
  }

  static void respond(GtkFileChooser* dialog, int response) {
    gtk_dialog_response(GTK_DIALOG(dialog), response);
  }

  test::TempDir dir_;

 private:
  // Scans all toplevels and keeps the last visible file chooser whose title is PICK_TITLE; null if
  // none is open yet.
  static GtkWidget* shown_dialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      auto* widget = GTK_WIDGET(w->data);
      const char* title = gtk_window_get_title(GTK_WINDOW(widget));
      if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget) &&
          title != nullptr && gtk::PICK_TITLE == title)
        found = widget;
    }
    g_list_free(windows);
    return found;
  }

  GtkWidget* parent_;
  gtk::DesktopShell shell_;
};

// Only the exact, case-sensitive kind "folder" gives a folder chooser; "Folder" and the empty kind
// fall back to opening several files, and cancelling always answers an empty list.
TEST_F(FileDialog, OnlyExactlyFolderPicksAFolderAndCancelAnswersNothing) {
  struct Case {
    const char* kind;
    GtkFileChooserAction action;
    bool multiple;
  };
  const Case cases[] = {
      {"folder", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false},
      {"files", GTK_FILE_CHOOSER_ACTION_OPEN, true},
      {"Folder", GTK_FILE_CHOOSER_ACTION_OPEN, true},
      {"", GTK_FILE_CHOOSER_ACTION_OPEN, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto answer = pick(c.kind, [&](GtkFileChooser* dialog) {
      EXPECT_EQ(gtk_file_chooser_get_action(dialog), c.action);
      EXPECT_EQ(gtk_file_chooser_get_select_multiple(dialog) != FALSE, c.multiple);
      respond(dialog, GTK_RESPONSE_CANCEL);
    });
    EXPECT_TRUE(answer.empty());
  }
}

TEST_F(FileDialog, AnswersTheChosenFolder) {
  const auto folder = dir_.dir("古镇 素材");
  const auto answer = pick("folder", [&](GtkFileChooser* dialog) {
    // Entering the folder and pressing the choose button picks it.
    gtk_file_chooser_set_current_folder(dialog, folder.c_str());
    // Changing the folder takes effect in later main loop iterations, so accepting before it shows
    // would answer another folder.
    EXPECT_TRUE(pump_until([&] { return showing(dialog, folder); }));
    respond(dialog, GTK_RESPONSE_ACCEPT);
  });
  EXPECT_EQ(answer, std::vector<std::string>{folder});
}

TEST_F(FileDialog, AnswersEveryChosenFile) {
  std::vector<std::string> files = {dir_.file("clips/桥 01.mp4"), dir_.file("clips/b.jpg")};
  const auto other = dir_.file("clips/not chosen.mov");
  auto answer = pick("files", [&](GtkFileChooser* dialog) {
    auto chosen = [dialog] {
      GSList* names = gtk_file_chooser_get_filenames(dialog);
      const auto count = g_slist_length(names);
      g_slist_free_full(names, g_free);
      return count;
    };
    // Everything in the folder, once it has loaded, less one file.
    const auto folder = dir_.dir("clips");
    gtk_file_chooser_set_current_folder(dialog, folder.c_str());
    EXPECT_TRUE(pump_until([&] { return showing(dialog, folder); }));
    // Selecting all is repeated on each poll because files appear only as the folder listing
    // loads; three means all files are listed.
    EXPECT_TRUE(pump_until([&] {
      gtk_file_chooser_select_all(dialog);
      return chosen() == 3;
    }));
    gtk_file_chooser_unselect_filename(dialog, other.c_str());
    EXPECT_EQ(chosen(), 2u);
    respond(dialog, GTK_RESPONSE_ACCEPT);
  });
  // Both lists are sorted so that only which files were chosen counts, not their order.
  std::sort(answer.begin(), answer.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(answer, files);
}

}  // namespace
}  // namespace lumbra
