#pragma once
// One photo of any accepted kind, as one JPEG of at most 1280 px a side (what the
// model is given), or smaller for a preview.

#include "media/tools.h"

#include <string>
#include <vector>

namespace lumbra {

// ffmpeg ... {input} -vf scale=... -frames:v 1 ... pipe:1: one JPEG fitted
// into a box of `box` pixels, never enlarged. `input` is the arguments that
// open the source, e.g. picture_input(path) or "-ss" "2.000" "-i" "file:…".
ToolRun ffmpeg_still(const std::string& ffmpeg, const std::vector<std::string>& input,
                     unsigned box);

// The longest side of the picture the model is given.
inline constexpr unsigned MODEL_PICTURE_BOX = 1280;

// JPEG bytes fitted into `box` pixels, or the text that ends this photo's analysis.
Expected<std::string> decode_photo(const std::string& path, unsigned box = MODEL_PICTURE_BOX);

}  // namespace lumbra
