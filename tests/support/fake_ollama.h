#pragma once
// A stand-in Ollama service on 127.0.0.1 for tests: real HTTP on a free port,
// answering /api/tags, /api/generate and /api/pull the way Ollama does, with
// scripted replies and failures, and a record of every request it received.

#include "contract/json.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace lumbra::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string raw_body;
  Json body;  // the parsed JSON body; null when there is none or it is not JSON
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// One answer to /api/generate or /api/tags.
struct FakeReply {
  int status = 200;
  std::string body;  // sent as is, unless `response` is set
  std::string content_type = "application/json; charset=utf-8";
  // For /api/generate: answer with Ollama's full object around this text.
  std::optional<std::string> response;
  std::chrono::milliseconds delay{0};  // waited before answering
  // Kept back until a release_held() after its request arrived (or until the
  // service stops): the test decides when it goes, not a clock.
  bool hold = false;
  // For /api/generate: kept for the request whose first picture is a JPEG this
  // many pixels wide. Files analysed side by side reach the model in any order;
  // a test tells them apart by size.
  std::optional<int> for_width;

  // The model's reply text inside a normal generate answer.
  static FakeReply answer(std::string response_text);
  // Exactly this status and body (a failure, a broken answer, ...).
  static FakeReply raw(int status, std::string body,
                       std::string content_type = "application/json; charset=utf-8");
  FakeReply after(std::chrono::milliseconds wait) &&;
  FakeReply held() &&;
};

// One answer to /api/pull: the chunks are written one by one on a chunked
// stream, exactly as given (line feeds included), with `gap` between them.
struct PullScript {
  std::vector<std::string> chunks;
  std::chrono::milliseconds gap{2};
  // Before writing chunk `gate_at`, wait until open_gate() (at most 10 s; on
  // time-out the connection is dropped).
  std::optional<std::size_t> gate_at;
  // End by dropping the connection instead of finishing the chunked body.
  bool drop_at_end = false;

  // Each object as one NDJSON line, one chunk per line.
  static PullScript lines(const std::vector<Json>& objects);
  // Ollama's sequence for a model it can download, ending in success.
  static PullScript download(std::string_view model);
};

class FakeOllama {
 public:
  // Knows the given installed models; starts listening at once.
  explicit FakeOllama(std::vector<std::string> models = {"qwen2.5vl:7b"});
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  // "http://127.0.0.1:PORT"
  std::string endpoint() const;
  int port() const { return port_; }
  // Stops listening (a later request is refused). Also done by the destructor.
  void stop();

  // The installed models /api/tags lists and /api/generate accepts.
  void set_models(std::vector<std::string> models);

  // /api/generate: queued replies are used one per call, then the default
  // (initially a reply naming an ordinary photo). A model that is not
  // installed is answered with Ollama's 404 before any of these.
  void push_generate(FakeReply reply);
  void set_default_generate(FakeReply reply);

  // /api/tags: a queued reply replaces the model list for one call.
  void push_tags(FakeReply reply);

  // /api/pull: queued scripts are used one per call; otherwise Ollama's real
  // sequence for an installed or known-downloadable model (`downloadable`),
  // and "pull model manifest: file does not exist" for any other.
  void push_pull(PullScript script);
  void set_downloadable(std::vector<std::string> models);
  void open_gate();

  // Blocks until at least `count` generate requests are open (received, not
  // answered); false when that has not happened in a minute, so a broken test
  // fails instead of hanging.
  bool await_open(std::size_t count);

  // Like OLLAMA_NUM_PARALLEL: at most `slots` generate requests are worked on
  // at once, the others wait their turn (0: no limit, the default).
  void set_parallel(std::size_t slots);
  // Generate requests received and not yet answered, now and at most at once
  // since the start or the last reset; and the most worked on at once.
  struct Load {
    std::size_t open = 0;
    std::size_t peak_open = 0;
    std::size_t peak_working = 0;
    std::size_t held = 0;  // held replies not let go yet
  };
  Load load() const;
  void reset_peaks();

  // Lets held replies go: those of requests whose first picture is `width` pixels
  // wide, or all, with those of requests received so far that have not reached
  // their hold yet. Answers how many were waiting.
  std::size_t release_held(std::optional<int> width = std::nullopt);
  // Waits until at least `count` replies are held (for pictures `width` pixels wide,
  // when given); false if `limit` passes first.
  bool wait_held(std::size_t count, std::chrono::milliseconds limit,
                 std::optional<int> width = std::nullopt);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;

 private:
  void record(RecordedRequest request);
  // Sleeps, returning early (false) when the server stops.
  bool wait(std::chrono::milliseconds duration);
  bool wait_for_gate();
  // Holds a reply until it is let go, or until a release of every width after
  // the `seen`th; false when the server stops first.
  bool hold(std::optional<int> width, std::uint64_t seen);
  std::size_t held_count(std::optional<int> width) const;  // mutex_ held
  bool knows(const std::string& model) const;
  // Waits for a working slot; false when the server stops first.
  bool admit();
  void leave(bool admitted);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool gate_open_ = false;
  std::uint64_t releases_ = 0;  // releases of every width so far
  std::vector<std::string> models_;
  std::vector<std::string> downloadable_;
  std::deque<FakeReply> generate_queue_;
  FakeReply default_generate_;
  std::deque<FakeReply> tags_queue_;
  std::deque<PullScript> pull_queue_;
  std::vector<RecordedRequest> requests_;
  std::size_t slots_ = 0;
  std::size_t working_ = 0;
  struct Held {
    std::optional<int> width;
    bool released = false;
  };
  std::list<Held> held_;
  Load load_;
};

}  // namespace lumbra::test
