/*
 * Serves an Ollama-like HTTP API on loopback from a background thread; each handler records its
 * request, then reads scripted state that tests set through the public methods. All shared state
 * sits behind one mutex, and one condition variable wakes every waiter: delays, the pull gate,
 * generate's working slots and held replies. A generate request is checked, counted as open, waits
 * for a slot, takes a reply matched by picture width or the default, then may hold and delay
 * before answering streamed or whole. stop() raises the stopping flag before shutting the server,
 * so blocked handlers return and the thread can be joined.
 */
#include "tests/support/fake_ollama.h"

#include "tests/support/loopback_server.h"

#include "contract/base64.h"

#include <httplib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>

namespace lumbra::test {

namespace {

constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";

// A stable, realistic-looking sha256 digest for a name.
std::string digest_for(std::string_view seed) {
  // Each round appends 16 hex digits of the running value, so four rounds fill the 64 digits of a
  // sha256 hex string. The same seed always yields the same digest within a run.
  std::string hex;
  std::size_t h = std::hash<std::string_view>{}(seed);
  while (hex.size() < 64) {
    hex += fmt::format("{:016x}", h);
    // Steps the value by a fixed multiply-add so that each 16-digit block differs from the one
    // before it.
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return hex.substr(0, 64);
}

// Builds one /api/tags entry whose fixed details match a vision model. Adding the name's length to
// the size gives different names different sizes.
Json model_entry(const std::string& name) {
  const std::string digest = digest_for(name);
  return Json{{"name", name},
              {"model", name},
              {"modified_at", "2025-03-14T09:26:53.589793238+08:00"},
              {"size", 6'000'000'000ULL + name.size()},
              {"digest", digest},
              {"details",
               {{"parent_model", ""},
                {"format", "gguf"},
                {"family", "qwen25vl"},
                {"families", Json::array({"qwen25vl"})},
                {"parameter_size", "8.3B"},
                {"quantization_level", "Q4_K_M"}}}};
}

// Ollama's error shape, for example {"error":"model is required"}.
std::string error_body(std::string_view message) {
  return Json{{"error", message}}.dump();
}

// The width in a JPEG's frame header; none for anything else.
std::optional<int> jpeg_width(const std::vector<std::uint8_t>& b) {
  // Only data starting with the JPEG start-of-image marker FF D8 is parsed. Anything else,
  // including an empty vector, yields no width.
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  // Walks the marker segments while bytes start with FF and enough remain for a frame header's
  // width field. For example, APP0 at offset 2 with length 16 moves `at` to 2 + 2 + 16 = 20.
  while (at + 9 < b.size() && b[at] == 0xFF) {
    const int marker = b[at + 1];
    // The big-endian segment length counts its own two bytes but not the two marker bytes, hence
    // the 2 + length step below.
    const std::size_t length = (b[at + 2] << 8) | b[at + 3];
    // The SOFn frame markers are C0 to CF, minus C4, C8 and CC, which use that range for other
    // segments.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // A frame header is marker (2), length (2), precision (1), height (2), width (2), so the width
    // sits at at+7 and at+8.
    if (frame) return (b[at + 7] << 8) | b[at + 8];
    at += 2 + length;
  }
  return std::nullopt;
}

// The final object (done true) carries fixed timing and count fields the way Ollama ends a
// generate; the partial pieces carry none.
Json generate_answer(const std::string& model, const std::string& response, bool done) {
  Json answer{{"model", model},
              {"created_at", "2025-03-14T09:26:53.589793238Z"},
              {"response", response},
              {"done", done}};
  if (done) {
    answer["done_reason"] = "stop";
    answer["total_duration"] = 4'935'886'791LL;
    answer["load_duration"] = 534'986'708LL;
    answer["prompt_eval_count"] = 1297;
    answer["prompt_eval_duration"] = 2'107'245'000LL;
    answer["eval_count"] = 23;
    answer["eval_duration"] = 2'288'000'000LL;
  }
  return answer;
}

RecordedRequest recorded_from(const httplib::Request& req) {
  // The body stays JSON null unless the raw body parses as JSON.
  RecordedRequest recorded{req.method, req.path, req.body, nullptr, {}};
  for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
  if (auto parsed = read_json(req.body, false)) recorded.body = *parsed.value;
  return recorded;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equals_ignoring_case(key, name)) return value;
  return std::nullopt;
}

FakeReply FakeReply::answer(std::string response_text) {
  FakeReply reply;
  reply.response = std::move(response_text);
  return reply;
}

FakeReply FakeReply::raw(int status, std::string body, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

// Rvalue-qualified so that it chains on a temporary, as in
// FakeReply::answer("x").after(50ms).held().
FakeReply FakeReply::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

FakeReply FakeReply::held() && {
  hold = true;
  return std::move(*this);
}

PullScript PullScript::lines(const std::vector<Json>& objects) {
  PullScript script;
  // The trailing line feed makes each object one NDJSON line, written as its own chunk.
  for (const auto& object : objects) script.chunks.push_back(object.dump() + "\n");
  return script;
}

PullScript PullScript::download(std::string_view model) {
  const std::string big = digest_for(std::string(model) + "/model");
  const std::string small = digest_for(std::string(model) + "/params");
  // Progress for the large layer is reported in quarter steps of this total; the first step is
  // 4'683'087'332 * 1 / 4 = 1'170'771'833.
  const std::uint64_t total = 4'683'087'332ULL;
  std::vector<Json> lines{{{"status", "pulling manifest"}}};
  // The first line of a layer has no "completed" yet.
  lines.push_back(
      {{"status", "pulling " + big.substr(0, 12)}, {"digest", "sha256:" + big}, {"total", total}});
  // The integer product is taken before the division, so the fourth step equals the total exactly.
  for (std::uint64_t quarter = 1; quarter <= 4; ++quarter)
    lines.push_back({{"status", "pulling " + big.substr(0, 12)},
                     {"digest", "sha256:" + big},
                     {"total", total},
                     {"completed", total * quarter / 4}});
  // The small layer appears already complete, with a single line.
  lines.push_back({{"status", "pulling " + small.substr(0, 12)},
                   {"digest", "sha256:" + small},
                   {"total", 567},
                   {"completed", 567}});
  lines.push_back({{"status", "verifying sha256 digest"}});
  lines.push_back({{"status", "writing manifest"}});
  lines.push_back({{"status", "success"}});
  return PullScript::lines(lines);
}

FakeOllama::FakeOllama(std::vector<std::string> models)
    : server_(std::make_unique<httplib::Server>()),
      models_(std::move(models)),
      default_generate_(FakeReply::answer(R"({"content":"海边日落","location":""})")) {
  // Handlers capture `this`, so the object must outlive the server thread; the destructor's stop()
  // joins that thread.
  auto& server = *server_;

  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Ollama is running", "text/plain; charset=utf-8");
  });

  // A queued reply is sent as its status, body and content type; its `response` field is not used
  // here.
  server.Get("/api/tags", [this](const httplib::Request& req, httplib::Response& res) {
    record(recorded_from(req));
    std::optional<FakeReply> scripted;
    Json list = Json::array();
    std::uint64_t releases = 0;
    {
      std::lock_guard lock(mutex_);
      releases = releases_;
      if (!tags_queue_.empty()) {
        scripted = std::move(tags_queue_.front());
        tags_queue_.pop_front();
      }
      // The list is built inside the lock even when a queued reply will replace it.
      for (const auto& name : models_) list.push_back(model_entry(name));
    }
    if (scripted) {
      if (!wait(scripted->delay)) return;
      // A held tags reply is not tied to any picture width, so only a release of every width lets
      // it go.
      if (scripted->hold && !hold(std::nullopt, releases)) return;
      res.status = scripted->status;
      res.set_content(scripted->body, scripted->content_type);
      return;
    }
    res.set_content(Json{{"models", list}}.dump(), std::string(JSON_TYPE));
  });

  server.Post("/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
    record(recorded_from(req));
    // Parsing comes before the checks, so the refusals below follow Ollama's order: empty body,
    // bad JSON, missing model, bad images, unknown model.
    const auto parsed = read_json(req.body, false);

    const auto refuse = [&res](int status, std::string_view message) {
      res.status = status;
      res.set_content(error_body(message), std::string(JSON_TYPE));
    };
    if (req.body.empty()) return refuse(400, "missing request body");
    if (!parsed || !parsed.value->is_object()) return refuse(400, "invalid request body");
    const Json& body = *parsed.value;
    const std::string model = body.value("model", std::string());
    if (model.empty()) return refuse(400, "model is required");
    // Ollama reads images as Go []byte: standard, padded base64 only.
    if (auto images = body.find("images"); images != body.end() && !images->is_null()) {
      if (!images->is_array()) return refuse(400, "invalid request body");
      for (const auto& image : *images)
        if (!image.is_string() || !base64_decode(image.get<std::string>()))
          return refuse(400, "illegal base64 data at input byte 0");
    }
    // Checked before the request is counted, so refused requests never appear in load() or take a
    // slot.
    if (!knows(model))
      return refuse(404, fmt::format("model \"{}\" not found, try pulling it first", model));

    std::uint64_t releases = 0;
    {
      std::lock_guard lock(mutex_);
      // A request is counted as open before it waits for a slot, so await_open() also sees
      // requests that are queued behind set_parallel().
      load_.peak_open = std::max(load_.peak_open, ++load_.open);
      // The release count is taken at arrival; a release of every width after this point lets the
      // reply pass its hold even if it has not reached the hold yet.
      releases = releases_;
    }
    wake_.notify_all();
    const bool admitted = admit();
    // The destructor runs on every return path after this point, lowering the open count and, when
    // a slot was taken, freeing it.
    struct Leave {
      FakeOllama* self;
      bool admitted;
      ~Leave() { self->leave(admitted); }
    } leave_on_return{this, admitted};
    // Only a stopping server refuses admission; the request then ends without a reply body.
    if (!admitted) return;

    std::optional<int> width;
    if (auto images = body.find("images");
        images != body.end() && images->is_array() && !images->empty()) {
      const auto bytes = base64_decode((*images)[0].get<std::string>());
      width = jpeg_width(*bytes);
    }
    FakeReply reply;
    {
      std::lock_guard lock(mutex_);
      // A reply kept for this picture's width first, then the first one kept for none.
      auto pick =
          std::find_if(generate_queue_.begin(), generate_queue_.end(),
                       [&](const FakeReply& r) { return r.for_width && r.for_width == width; });
      // Example: with [A for 640, B for none] queued, a 640-pixel picture takes A; a request with
      // no image, or with another width, takes B. When neither matches, the default is copied and
      // remains in place.
      if (pick == generate_queue_.end())
        pick = std::find_if(generate_queue_.begin(), generate_queue_.end(),
                            [](const FakeReply& r) { return !r.for_width; });
      if (pick != generate_queue_.end()) {
        reply = std::move(*pick);
        generate_queue_.erase(pick);
      } else {
        reply = default_generate_;
      }
    }
    // The hold comes before the delay, so a held reply still waits its delay once it is let go.
    if (reply.hold && !hold(width, releases)) return;
    if (!wait(reply.delay)) return;
    res.status = reply.status;
    // Without `response`, the reply's status and body go out unchanged, for failures and broken
    // answers.
    if (!reply.response) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // "stream" defaults to true in Ollama: pieces of the reply, one per line.
    const auto stream = body.find("stream");
    // Anything but an explicit false, including a non-boolean value, streams.
    if (stream == body.end() || !stream->is_boolean() || stream->get<bool>()) {
      std::string lines;
      const std::string& text = *reply.response;
      // The text is cut every 8 bytes: a 20-byte reply gives pieces of 8, 8 and 4, then one empty
      // piece marked done.
      for (std::size_t i = 0; i < text.size(); i += 8)
        lines += generate_answer(model, text.substr(i, 8), false).dump() + "\n";
      lines += generate_answer(model, "", true).dump() + "\n";
      res.set_content(lines, "application/x-ndjson");
      return;
    }
    res.set_content(generate_answer(model, *reply.response, true).dump(), std::string(JSON_TYPE));
  });

  server.Post("/api/pull", [this](const httplib::Request& req, httplib::Response& res) {
    record(recorded_from(req));
    const auto parsed = read_json(req.body, false);

    if (!parsed || !parsed.value->is_object()) {
      res.status = 400;
      res.set_content(error_body("invalid request body"), std::string(JSON_TYPE));
      return;
    }
    const Json& body = *parsed.value;
    // "model" is the current key; "name" is still accepted.
    std::string model = body.value("model", std::string());
    // "model" takes precedence over "name" when both are given.
    if (model.empty()) model = body.value("name", std::string());
    if (model.empty()) {
      res.status = 400;
      res.set_content(error_body("model is required"), std::string(JSON_TYPE));
      return;
    }

    std::optional<PullScript> scripted;
    bool downloadable = false;
    {
      std::lock_guard lock(mutex_);
      // A queued script is used even for a model that is neither installed nor downloadable.
      if (!pull_queue_.empty()) {
        scripted = std::move(pull_queue_.front());
        pull_queue_.pop_front();
      }
      downloadable =
          std::find(models_.begin(), models_.end(), model) != models_.end() ||
          std::find(downloadable_.begin(), downloadable_.end(), model) != downloadable_.end();
    }
    // Remembers whether the fake chose the script itself, because only then is the outcome derived
    // from `downloadable`.
    const bool by_default = !scripted;
    if (!scripted) {
      scripted = downloadable
                     ? PullScript::download(model)
                     : PullScript::lines({{{"status", "pulling manifest"}},
                                          {{"error", "pull model manifest: file does not exist"}}});
    }

    const auto stream = body.find("stream");
    // Only an explicit false turns off streaming.
    if (stream != body.end() && stream->is_boolean() && !stream->get<bool>()) {
      // Not streamed: only the outcome, as one object.
      if (by_default && !downloadable) {
        res.status = 500;
        res.set_content(error_body("pull model manifest: file does not exist"),
                        std::string(JSON_TYPE));
      } else {
        res.set_content(Json{{"status", "success"}}.dump(), std::string(JSON_TYPE));
      }
      return;
    }

    // Shared ownership keeps the script alive after this handler returns, because httplib calls
    // the provider later while it writes the response.
    auto script = std::make_shared<PullScript>(std::move(*scripted));
    const bool installs = by_default && downloadable;
    res.set_chunked_content_provider(
        "application/x-ndjson",
        [this, script, model, installs](std::size_t, httplib::DataSink& sink) {
          for (std::size_t i = 0; i < script->chunks.size(); ++i) {
            // On a gate time-out or a stop, returning false makes httplib drop the connection
            // part-way through.
            if (script->gate_at && *script->gate_at == i && !wait_for_gate()) return false;
            const auto& chunk = script->chunks[i];
            if (!sink.write(chunk.data(), chunk.size())) return false;
            // The gap also follows the last chunk.
            if (script->gap.count() > 0 && !wait(script->gap)) return false;
          }
          // Returning before sink.done() leaves the chunked body unfinished, and the model is not
          // installed.
          if (script->drop_at_end) return false;
          // Only a default download that reached its end adds the model, so later /api/tags and
          // /api/generate calls see it; a duplicate name is not added twice.
          if (installs) {
            std::lock_guard lock(mutex_);
            if (std::find(models_.begin(), models_.end(), model) == models_.end())
              models_.push_back(model);
          }
          sink.done();
          return true;
        });
  });

  // Anything else gets what Ollama's router answers.
  const auto not_found = [this](const httplib::Request& req, httplib::Response& res) {
    record(recorded_from(req));
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
  };
  // Registered after the real routes so that those match first.
  server.Get(".*", not_found);
  server.Post(".*", not_found);

  // The server starts listening before the constructor returns, with port_ holding the port it
  // got.
  port_ = start_on_loopback(server, thread_, 64, "fake Ollama");
}

FakeOllama::~FakeOllama() {
  stop();
}

std::string FakeOllama::endpoint() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void FakeOllama::stop() {
  {
    std::lock_guard lock(mutex_);
    // Raised and signalled before the server is shut down, so that handlers blocked in waits,
    // holds or slot queues return and the server's threads can finish.
    stopping_ = true;
  }
  wake_.notify_all();
  // The join check makes a second call, such as the destructor's after an explicit stop(), do
  // nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void FakeOllama::set_models(std::vector<std::string> models) {
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

void FakeOllama::push_generate(FakeReply reply) {
  std::lock_guard lock(mutex_);
  generate_queue_.push_back(std::move(reply));
}

void FakeOllama::set_default_generate(FakeReply reply) {
  std::lock_guard lock(mutex_);
  default_generate_ = std::move(reply);
}

void FakeOllama::push_tags(FakeReply reply) {
  std::lock_guard lock(mutex_);
  tags_queue_.push_back(std::move(reply));
}

void FakeOllama::push_pull(PullScript script) {
  std::lock_guard lock(mutex_);
  pull_queue_.push_back(std::move(script));
}

void FakeOllama::set_downloadable(std::vector<std::string> models) {
  std::lock_guard lock(mutex_);
  downloadable_ = std::move(models);
}

void FakeOllama::open_gate() {
  {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
  }
  wake_.notify_all();
}

std::vector<RecordedRequest> FakeOllama::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeOllama::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& request : requests_)
    if (request.path == path) matching.push_back(request);
  return matching;
}

void FakeOllama::record(RecordedRequest request) {
  // The server adds the peer's address as pseudo headers; they were never sent.
  std::erase_if(request.headers, [](const auto& header) {
    return header.first == "REMOTE_ADDR" || header.first == "REMOTE_PORT" ||
           header.first == "LOCAL_ADDR" || header.first == "LOCAL_PORT";
  });
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

bool FakeOllama::wait(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate, which is true only when stopping, so a zero or elapsed wait
  // yields true.
  return !wake_.wait_for(lock, duration, [this] { return stopping_; });
}

bool FakeOllama::await_open(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The one-minute limit keeps a broken test from hanging.
  return wake_.wait_for(lock, std::chrono::minutes(1), [&] { return load_.open >= count; });
}

bool FakeOllama::wait_for_gate() {
  std::unique_lock lock(mutex_);
  // Nothing here closes the gate again, so once opened it stays open for later scripts too.
  wake_.wait_for(lock, std::chrono::seconds(10), [this] { return gate_open_ || stopping_; });
  return gate_open_ && !stopping_;
}

void FakeOllama::set_parallel(std::size_t slots) {
  {
    std::lock_guard lock(mutex_);
    slots_ = slots;
  }
  wake_.notify_all();
}

FakeOllama::Load FakeOllama::load() const {
  std::lock_guard lock(mutex_);
  Load load = load_;
  // The held count is computed under the same lock as the copy, so the snapshot is consistent.
  load.held = held_count(std::nullopt);
  return load;
}

std::size_t FakeOllama::held_count(std::optional<int> width) const {
  // Entries already marked released but not yet erased by their waiter are not counted; no width
  // counts every entry.
  return std::count_if(held_.begin(), held_.end(),
                       [&](const Held& h) { return !h.released && (!width || h.width == width); });
}

bool FakeOllama::hold(std::optional<int> width, std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  // A std::list keeps this iterator valid while other waiters insert and erase their own entries.
  const auto it = held_.insert(held_.end(), Held{width});
  // Notifies wait_held(), which may be waiting for this entry.
  wake_.notify_all();
  // Passes on this entry's own release, on any release of every width since the request arrived,
  // or on stop.
  wake_.wait(lock, [&] { return it->released || releases_ != seen || stopping_; });
  held_.erase(it);
  return !stopping_;
}

std::size_t FakeOllama::release_held(std::optional<int> width) {
  std::size_t released = 0;
  {
    std::lock_guard lock(mutex_);
    // Only a release of every width raises the counter, which lets requests still on their way to
    // a hold pass it; a width-specific release affects only entries already waiting.
    if (!width) ++releases_;
    for (auto& h : held_) {
      if (h.released || (width && h.width != width)) continue;
      h.released = true;
      ++released;
    }
  }
  wake_.notify_all();
  return released;
}

bool FakeOllama::wait_held(std::size_t count, std::chrono::milliseconds limit,
                           std::optional<int> width) {
  std::unique_lock lock(mutex_);
  // Stopping ends the wait but is reported as false, like a time-out.
  return wake_.wait_for(lock, limit, [&] { return stopping_ || held_count(width) >= count; }) &&
         !stopping_;
}

void FakeOllama::reset_peaks() {
  std::lock_guard lock(mutex_);
  // Peaks restart from current values rather than zero, so requests still in flight count towards
  // the new peaks.
  load_.peak_open = load_.open;
  load_.peak_working = working_;
}

bool FakeOllama::admit() {
  std::unique_lock lock(mutex_);
  // A slot count of 0 means no limit.
  wake_.wait(lock, [this] { return stopping_ || slots_ == 0 || working_ < slots_; });
  if (stopping_) return false;
  load_.peak_working = std::max(load_.peak_working, ++working_);
  return true;
}

void FakeOllama::leave(bool admitted) {
  {
    std::lock_guard lock(mutex_);
    --load_.open;
    if (admitted) --working_;
  }
  wake_.notify_all();
}

bool FakeOllama::knows(const std::string& model) const {
  std::lock_guard lock(mutex_);
  return std::find(models_.begin(), models_.end(), model) != models_.end();
}

}  // namespace lumbra::test
