# Writes a C++ source holding the given files as byte arrays, with a table
# mapping their URL paths to content. Run at build time by ui/CMakeLists.txt.
#   -DOUTPUT=<file.cpp> -DFILES=<a;b;...>
set(body "")
set(table "")
set(n 0)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char file_${n}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"/${name}\", std::string_view(file_${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated from the page files; do not edit.
#include <string_view>
#include <utility>
namespace lumbra::page_data {
namespace {
${body}}
extern const std::pair<std::string_view, std::string_view> FILES[] = {
${table}    {{}, {}},
};
}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
