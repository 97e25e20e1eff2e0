#pragma once
// Finding programs to run the way the system's own shell finds them. Paths
// here are as run_process takes a program: bytes on Linux, path text on Windows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra::platform {

// A program's file name from its bare name: "ffmpeg" here, "ffmpeg.exe" on Windows.
std::string program_file_name(std::string_view name);

// The folders of a PATH value, in order. Linux: separated by
// ":", an empty entry being the current folder, as the shell reads it.
// Windows: separated by ";", double quotes removed (a ";" between them is
// part of the folder), empty entries skipped.
std::vector<std::string> search_path_folders(std::string_view value);

// An environment variable holding paths; none when it is unset. On Windows it
// is read as UTF-16, so a folder of any name survives.
std::optional<std::string> environment_path(const char* name);

// Whether a path names a program file we may run: a regular file (links
// followed), executable for us on Linux; any regular file on Windows, where
// running is not a file permission.
bool runnable_program(const std::string& path);

}  // namespace lumbra::platform
