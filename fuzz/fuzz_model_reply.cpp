// Model replies are outside text: whatever bytes arrive, reading them and
// turning them into a file name must neither crash nor break the name rules.

#include "contract/place.h"
#include "contract/prompt.h"
#include "contract/text.h"
#include "contract/unicode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const lumbra::ModelReply reply = lumbra::parse_model_reply(bytes);
  check(reply.raw == bytes);

  const std::string phrase = lumbra::clean_phrase(bytes);
  check(lumbra::unicode::first_graphemes(phrase, 20) == phrase);

  // The same bytes as every part of a name, and as the separator.
  lumbra::NameParts parts;
  parts.location = reply.location;
  parts.content = reply.content;
  parts.stem = std::string(bytes);
  lumbra::AppSettings settings;
  settings.separator = std::string(bytes.substr(0, 8));
  const lumbra::ComposedName name = lumbra::compose_name(parts, settings);
  check(!name.name.empty());
  check(name.name.find_first_of("\"*/:<>?\\|") == std::string::npos);
  for (char c : name.name) check(static_cast<unsigned char>(c) >= 0x20);
  check(name.name.back() != '.' && name.name.back() != ' ');
  check(name.fixes.size() <= 4);

  // Folder names come from the same kind of untrusted text.
  if (const auto place = lumbra::infer_path_place(bytes, true, size % 2 == 0))
    check(!place->empty());
  lumbra::parent_dir_text(bytes);
  lumbra::proposed_file_name(name.name, bytes);
  return 0;
}
