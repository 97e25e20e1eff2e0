/*
 * Serves an OpenAI-style /v1/models and /v1/chat/completions on loopback from a background thread,
 * recording each request with its Authorization header. Tests script it through the public
 * methods: a required key, refused response_format types, queued or default chat replies, a slot
 * limit and held replies. A chat request checks the key, body, model and format, takes the next
 * queued reply or a copy of the default, then inside one lock waits for a slot, its delay and its
 * hold before answering. One mutex guards all state and one condition variable wakes every waiter;
 * stop() raises the flag before shutting the server.
 */
#include "tests/support/fake_openai.h"

#include "tests/support/loopback_server.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace lumbra::test {

namespace {

constexpr const char* JSON_TYPE = "application/json";

// OpenAI's error shape: a message, a type (invalid_request_error unless given) and a null code.
std::string error_body(const std::string& message, const char* type = "invalid_request_error") {
  return Json{{"error", Json{{"message", message}, {"type", type}, {"code", nullptr}}}}.dump();
}

std::string answer_body(const std::string& model, const std::string& content) {
  // A minimal chat completion with a single assistant choice that holds `content`.
  return Json{{"id", "chatcmpl-1"},
              {"object", "chat.completion"},
              {"model", model},
              {"choices", Json::array({Json{{"index", 0},
                                            {"message", Json{{"role", "assistant"},
                                                             {"content", content}}},
                                            {"finish_reason", "stop"}}})}}
      .dump();
}

}  // namespace

OpenAiReply OpenAiReply::answer(std::string content) {
  OpenAiReply r;
  r.content = std::move(content);
  return r;
}

OpenAiReply OpenAiReply::error(int status, std::string message) {
  OpenAiReply r;
  r.status = status;
  r.body = error_body(message);
  return r;
}

FakeOpenAi::FakeOpenAi(std::vector<std::string> models, std::string host)
    : server_(std::make_unique<httplib::Server>()),
      host_(std::move(host)),
      models_(std::move(models)),
      default_(OpenAiReply::answer(R"({"content":"海边日落","location":""})")) {
  auto& server = *server_;
  // Stores the request under the lock and returns a copy of it, so the handler can read it after
  // the lock is released.
  const auto record = [this](const httplib::Request& req) {
    OpenAiRequest r{req.method, req.path, nullptr, std::nullopt};
    // The body stays JSON null when it is not JSON, which the chat handler refuses as unparseable.
    if (auto parsed = read_json(req.body, false); parsed) r.body = *parsed.value;
    if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    return requests_.back();
  };

  server.Get("/v1/models", [this, record](const httplib::Request& req, httplib::Response& res) {
    const auto r = record(req);
    // The key check comes first, so a bad key gets 401 even with a broken body.
    if (!authorized(r.authorization)) {
      res.status = 401;
      res.set_content(error_body("Incorrect API key provided.", "invalid_api_key"), JSON_TYPE);
      return;
    }
    Json data = Json::array();
    std::lock_guard lock(mutex_);
    for (const auto& id : models_)
      data.push_back(Json{{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
    res.set_content(Json{{"object", "list"}, {"data", data}}.dump(), JSON_TYPE);
  });

  server.Post("/v1/chat/completions", [this, record](const httplib::Request& req,
                                                     httplib::Response& res) {
    const auto r = record(req);
    if (!authorized(r.authorization)) {
      res.status = 401;
      res.set_content(error_body("Incorrect API key provided.", "invalid_api_key"), JSON_TYPE);
      return;
    }
    if (!r.body.is_object()) {
      res.status = 400;
      res.set_content(error_body("We could not parse the JSON body of your request."), JSON_TYPE);
      return;
    }
    const std::string model = r.body.value("model", std::string());
    {
      std::lock_guard lock(mutex_);
      // An unknown or missing model gets 404 before the format check.
      if (std::find(models_.begin(), models_.end(), model) == models_.end()) {
        res.status = 404;
        res.set_content(error_body("The model `" + model + "` does not exist.", "model_not_found"),
                        JSON_TYPE);
        return;
      }
      if (auto format = r.body.find("response_format"); format != r.body.end()) {
        const std::string type = format->value("type", std::string());
        // Only formats listed by refuse_formats() are refused, for example "json_schema".
        if (std::find(refused_formats_.begin(), refused_formats_.end(), type) !=
            refused_formats_.end()) {
          res.status = 400;
          res.set_content(error_body("Invalid parameter: 'response_format' of type '" + type +
                                     "' is not supported with this model."),
                          JSON_TYPE);
          return;
        }
      }
    }
    OpenAiReply reply;
    {
      std::unique_lock lock(mutex_);
      if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
      } else {
        // Without a queued reply the default is copied and stays in place for later calls.
        reply = default_;
      }
      ++open_;
      // Taken when the request arrives, so a release_held() after this point lets the reply
      // through its hold even if it has not reached the hold yet.
      const std::uint64_t releases = releases_;
      wake_.notify_all();
      // Declared after the lock, so it runs while the lock is still held, lowering the open count
      // on every path out of this block.
      struct Answered {
        FakeOpenAi* self;
        ~Answered() {
          --self->open_;
          self->wake_.notify_all();
        }
      } answered{this};
      // A slot limit of 0 means no limit.
      wake_.wait(lock, [this] { return stopping_ || slots_ == 0 || working_ < slots_; });
      if (stopping_) return;
      peak_working_ = std::max(peak_working_, ++working_);
      // wait_for returns true only when stopping ended the delay early.
      bool stopped = wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
      if (reply.hold) {
        wake_.wait(lock, [&] { return stopping_ || releases_ != releases; });
        stopped = stopping_;
      }
      // The slot is freed before the stop check, so a stopped request does not keep it.
      --working_;
      if (stopped) return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // A reply without `content` sends its raw body, as built by error() or set by the test.
    res.set_content(reply.content ? answer_body(model, *reply.content) : reply.body, JSON_TYPE);
  });

  // Binds to host_ and stores the port it got before the constructor returns.
  port_ = start_on_loopback(server, thread_, 16, "fake OpenAI service", host_.c_str());
}

FakeOpenAi::~FakeOpenAi() {
  stop();
}

std::string FakeOpenAi::base_url() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "/v1";
}

void FakeOpenAi::stop() {
  {
    std::lock_guard lock(mutex_);
    // Raised and signalled before shutting the server, so that handlers waiting for a slot, a
    // delay or a hold return and the thread can be joined.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void FakeOpenAi::push_chat(OpenAiReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeOpenAi::set_default_chat(OpenAiReply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

void FakeOpenAi::require_key(std::string key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

void FakeOpenAi::refuse_formats(std::vector<std::string> types) {
  std::lock_guard lock(mutex_);
  refused_formats_ = std::move(types);
}

void FakeOpenAi::set_parallel(std::size_t slots) {
  std::lock_guard lock(mutex_);
  slots_ = slots;
}

std::size_t FakeOpenAi::peak_working() const {
  std::lock_guard lock(mutex_);
  return peak_working_;
}

void FakeOpenAi::release_held() {
  {
    std::lock_guard lock(mutex_);
    // Each call lets go every reply whose request arrived before it, including those not yet at
    // their hold.
    ++releases_;
  }
  wake_.notify_all();
}

bool FakeOpenAi::await_open(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The one-minute limit keeps a broken test from hanging.
  return wake_.wait_for(lock, std::chrono::minutes(1), [&] { return open_ >= count; });
}

std::vector<OpenAiRequest> FakeOpenAi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeOpenAi::authorized(const std::optional<std::string>& header) const {
  std::lock_guard lock(mutex_);
  // With no key set, any header, even a missing one, is accepted.
  return key_.empty() || header == "Bearer " + key_;
}

}  // namespace lumbra::test
