/*
 * Decodes typed command arguments from JSON and runs registered commands. Each args::decode
 * overload checks one value's JSON type. On a match it fills its output and returns nothing;
 * otherwise it returns a mismatch description. dispatch finds the command and lets its prepare
 * step turn the arguments into a ready call or an error. It then runs that call at once or on the
 * task runner, and each path ends in one respond call.
 */
#include "app/dispatcher.h"

#include "app/settings.h"

#include <climits>

namespace lumbra {

namespace args {

namespace {

std::string mismatch(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

}  // namespace

std::optional<std::string> decode(const Json& v, bool& out) {
  if (!v.is_boolean()) return mismatch(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> decode(const Json& v, std::string& out) {
  if (!v.is_string()) return mismatch(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> decode(const Json& v, unsigned& out) {
  // The range is tested on the signed 64-bit reading before narrowing, so -1 or 4294967296 are
  // refused instead of wrapping.
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > UINT_MAX)
    return mismatch(v, "a non-negative integer");
  out = v.get<unsigned>();
  return std::nullopt;
}

std::optional<std::string> decode(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return mismatch(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return mismatch(item, "a string");
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

std::optional<std::string> decode(const Json& v, AppSettings& out) {
  auto decoded = settings_from_json(v);
  if (!decoded.value) return decoded.error;
  out = std::move(*decoded.value);
  return std::nullopt;
}

}  // namespace args

void Dispatcher::dispatch(std::string_view name, const Json& arguments, Responder respond) {
  const auto found = commands_.find(name);
  if (found == commands_.end()) {
    respond(Answer::error(fmt::format("Command {} not found", name)));
    return;
  }
  // A null arguments value counts as an empty object, so a command whose keys are all optional can
  // be called with none.
  auto prepared = found->second.prepare(arguments.is_null() ? Json::object() : arguments);
  if (auto* failure = std::get_if<std::string>(&prepared)) {
    respond(Answer::error(std::move(*failure)));
    return;
  }
  auto run = std::move(std::get<std::function<Answer()>>(prepared));
  if (found->second.where == RunsOn::UiThread) {
    respond(run());
    return;
  }
  // The call and the responder move into the task, so the answer arrives from the task thread
  // after dispatch has returned.
  tasks_.spawn([run = std::move(run), respond = std::move(respond)]() { respond(run()); });
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : commands_) out.push_back(name);
  return out;
}

}  // namespace lumbra
