#include "app/shell_utils.h"

#include "contract/unicode.h"

namespace lumbra {

Answer open_url(ShellServices& shell, std::string_view url) {
  const std::string_view trimmed = unicode::trim_white_space(url);
  if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://"))
    return Answer::error("只允许打开 http/https 链接");
  if (auto failure = shell.open_url(std::string(trimmed))) return Answer::error(*failure);
  return Answer::value(nullptr);
}

}  // namespace lumbra
