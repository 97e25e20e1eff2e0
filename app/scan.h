#pragma once
// Turning a mixed list of files and folders into the media files to work on.

#include "contract/json.h"
#include "contract/media.h"

#include <string>
#include <vector>

namespace lumbra {

// Walks folders (links followed, each folder once), keeps the files the target
// wants, drops duplicates and sorts by path. Unreadable folders add nothing.
std::vector<MediaFile> scan_media(const std::vector<std::string>& paths, MediaTarget target);

// The MediaEntry record the page receives.
Json media_entry_json(const MediaFile& item);

// The `scan` command: MediaEntry records for the given paths.
Json scan(const std::vector<std::string>& paths, std::string_view media_target);

}  // namespace lumbra
