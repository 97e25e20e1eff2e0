#pragma once
// What a command answers: one JSON value, or one error text for people.

#include "contract/json.h"

#include <functional>
#include <string>
#include <utility>

namespace lumbra {

class Answer {
 public:
  static Answer value(Json v) { return Answer(true, std::move(v), {}); }
  static Answer error(std::string text) { return Answer(false, nullptr, std::move(text)); }

  bool ok() const { return ok_; }
  const Json& value() const { return value_; }
  const std::string& error() const { return error_; }

 private:
  Answer(bool ok, Json v, std::string e) : ok_(ok), value_(std::move(v)), error_(std::move(e)) {}
  bool ok_;
  Json value_;
  std::string error_;
};

// Receives a command's answer; called exactly once, possibly from another thread.
using Responder = std::function<void(Answer)>;

}  // namespace lumbra
