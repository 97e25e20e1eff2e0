#pragma once
// One dispatcher turns (command name, JSON arguments) into one answer. Both the
// desktop window and the test bridge call it, on their UI thread, one call at
// a time; async commands go on to the task runner and answer later.

#include "app/task_runner.h"
#include "contract/json.h"
#include "contract/settings.h"
#include "surface/answer.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lumbra {

enum class RunsOn { UiThread, AsyncTask };

namespace args {

// Decodes one argument value; the reader's description of the mismatch on failure.
std::optional<std::string> decode(const Json& v, bool& out);
std::optional<std::string> decode(const Json& v, std::string& out);
std::optional<std::string> decode(const Json& v, std::vector<std::string>& out);
std::optional<std::string> decode(const Json& v, AppSettings& out);

}  // namespace args

class Dispatcher {
 public:
  explicit Dispatcher(TaskRunner& tasks) : tasks_(tasks) {}

  // Registers a command whose arguments are read from `keys`, in order, as the
  // types of `body`'s parameters. The first argument that fails decides, and
  // the body does not run.
  template <class... Args, class Body>
  void add(std::string name, RunsOn where, std::array<std::string_view, sizeof...(Args)> keys,
           Body body) {
    Entry entry;
    entry.where = where;
    entry.prepare =
        [name, keys, body = std::move(body)](
            const Json& arguments) -> std::variant<std::function<Answer()>, std::string> {
      std::tuple<std::decay_t<Args>...> values;
      std::optional<std::string> failure;
      decode_all(name, keys, arguments, values, failure, std::index_sequence_for<Args...>{});
      if (failure) return *failure;
      return std::function<Answer()>([body, values = std::move(values)]() mutable {
        return std::apply(body, std::move(values));
      });
    };
    commands_[std::move(name)] = std::move(entry);
  }

  // Decodes and runs one call. A UI-thread command answers before this returns;
  // an async one is started and answers from its task thread.
  void dispatch(std::string_view name, const Json& arguments, Responder respond);

  bool has(std::string_view name) const { return commands_.count(std::string(name)) != 0; }
  std::vector<std::string> names() const;

 private:
  struct Entry {
    RunsOn where = RunsOn::UiThread;
    std::function<std::variant<std::function<Answer()>, std::string>(const Json&)> prepare;
  };

  template <class Tuple, std::size_t N, std::size_t... I>
  static void decode_all(const std::string& command, const std::array<std::string_view, N>& keys,
                         const Json& arguments, Tuple& values, std::optional<std::string>& failure,
                         std::index_sequence<I...>) {
    (decode_one(command, keys[I], arguments, std::get<I>(values), failure), ...);
  }

  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  // An argument of type std::optional<T> may be left out (or null); any other is required.
  template <class T>
  static void decode_one(const std::string& command, std::string_view key, const Json& arguments,
                         T& out, std::optional<std::string>& failure) {
    if (failure) return;
    const auto found = arguments.is_object() ? arguments.find(key) : arguments.end();
    if constexpr (is_optional<T>::value) {
      if (!arguments.is_object() || found == arguments.end() || found->is_null()) return;
      typename T::value_type value{};
      if (auto detail = args::decode(*found, value))
        failure = fmt::format("invalid args `{}` for command `{}`: {}", key, command, *detail);
      else
        out = std::move(value);
    } else {
      if (!arguments.is_object() || found == arguments.end()) {
        failure = fmt::format("command {} missing required key {}", command, key);
        return;
      }
      if (auto detail = args::decode(*found, out))
        failure = fmt::format("invalid args `{}` for command `{}`: {}", key, command, *detail);
    }
  }

  TaskRunner& tasks_;
  std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace lumbra
