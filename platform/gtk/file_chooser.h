#pragma once
// The native file dialog behind pick_paths.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace lumbra::gtk {

inline constexpr std::string_view PICK_TITLE = "选择素材或文件夹";

// Main thread only. Shows the dialog and returns at once; `done` receives the
// chosen paths as text (empty when cancelled) once the user has closed it.
// `kind` exactly "folder" picks one folder, anything else several files.
void show_file_chooser(GtkWindow* parent, std::string_view kind,
                       std::function<void(std::vector<std::string>)> done);

}  // namespace lumbra::gtk
