#pragma once
// Texts whose advice depends on the system the program runs on: one table per
// system, chosen at build time by which platform folder is compiled.

namespace lumbra::platform::texts {

// What require_ffmpeg answers when no ffmpeg is found: where to put it or how
// to install it here. Lines joined by a line feed, none at the end.
extern const char* const FFMPEG_NOT_FOUND;

// The second line of "cannot connect to Ollama": how Ollama is started here.
extern const char* const OLLAMA_START_HINT;

}  // namespace lumbra::platform::texts
