#pragma once
// The page files compiled into the program, served under "/{name}".

#include <optional>
#include <string_view>

namespace lumbra {

struct PageFile {
  std::string_view bytes;
  std::string_view content_type;
};

// "/" means "/index.html". None for anything that is not one of the page files.
std::optional<PageFile> find_page_file(std::string_view url_path);

}  // namespace lumbra
