#pragma once
// Small commands that give the page what a web page cannot do by itself.

#include "surface/answer.h"
#include "surface/shell.h"

#include <string_view>

namespace lumbra {

// Opens an http(s) link with the user's browser; any other scheme is refused.
Answer open_url(ShellServices& shell, std::string_view url);

}  // namespace lumbra
