#pragma once
// A stand-in OpenAI-compatible service on 127.0.0.1 for tests, written from the
// public chat-completions and models API: scripted replies and failures, and a
// record of every request it received.

#include "contract/json.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace lumbra::test {

struct OpenAiReply {
  int status = 200;
  std::string body;  // sent as is unless `content` is set
  std::optional<std::string> content;  // choices[0].message.content of a normal answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  // Kept back until the next release_held() after its request arrived (or
  // until the service stops).
  bool hold = false;

  static OpenAiReply answer(std::string content);
  static OpenAiReply error(int status, std::string message);
};

struct OpenAiRequest {
  std::string method;
  std::string path;
  Json body;  // null when none
  std::optional<std::string> authorization;
};

class FakeOpenAi {
 public:
  // Listens on `host`, an address of this machine ("127.0.0.2", "::1", ...).
  explicit FakeOpenAi(std::vector<std::string> models = {"qwen-vl-max"},
                      std::string host = "127.0.0.1");
  ~FakeOpenAi();
  FakeOpenAi(const FakeOpenAi&) = delete;
  FakeOpenAi& operator=(const FakeOpenAi&) = delete;

  // "http://HOST:PORT/v1"
  std::string base_url() const;
  int port() const { return port_; }
  void stop();

  void push_chat(OpenAiReply reply);
  void set_default_chat(OpenAiReply reply);
  // Requests without "Authorization: Bearer {key}" get 401 (empty: no key needed).
  void require_key(std::string key);
  // response_format types answered with 400 naming the field, like services without them.
  void refuse_formats(std::vector<std::string> types);

  // Chat requests worked on at once, like a server with that many slots (0: no limit);
  // the others wait for a free one before their delay starts.
  void set_parallel(std::size_t slots);
  // The most chat requests worked on at once so far.
  std::size_t peak_working() const;

  // Lets the replies held for the requests received so far go.
  void release_held();
  // Blocks until at least `count` chat requests are open (received, not
  // answered); false when that has not happened in a minute.
  bool await_open(std::size_t count);

  std::vector<OpenAiRequest> requests() const;

 private:
  bool authorized(const std::optional<std::string>& header) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::string> models_;
  std::deque<OpenAiReply> queue_;
  OpenAiReply default_;
  std::string key_;
  std::vector<std::string> refused_formats_;
  std::vector<OpenAiRequest> requests_;
  std::size_t slots_ = 0;
  std::size_t working_ = 0;
  std::size_t peak_working_ = 0;
  std::size_t open_ = 0;
  std::uint64_t releases_ = 0;
};

}  // namespace lumbra::test
