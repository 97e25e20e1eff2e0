#include "tools/bridge/bridge_server.h"

#include "app/version.h"
#include "ui/page_files.h"

#include <fmt/format.h>

#include <future>

namespace lumbra::bridge {

namespace {

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_compact(body), JSON_TYPE);
}

// Every refusal has the same shape, {"ok":false,"error":why}, sent with the given status.
void refuse(httplib::Response& res, int status, std::string_view why) {
  send_json(res, status, Json{{"ok", false}, {"error", why}});
}

}  // namespace

BridgeServer::BridgeServer(Dispatcher& dispatcher, EventHub& events, TestShell& shell,
                           std::string token)
    : dispatcher_(dispatcher), hub_(events), shell_(shell), token_(std::move(token)) {
  // Event streams and slow commands each hold a connection thread.
  server_.new_task_queue = [] { return new httplib::ThreadPool(48); };
  // Request bodies larger than 64 MiB (64 * 1024 * 1024 bytes) are rejected before any handler
  // sees them.
  server_.set_payload_max_length(64 * 1024 * 1024);
  install_routes();
}

BridgeServer::~BridgeServer() {
  stop();
}

int BridgeServer::bind(int port) {
  // Port 0 lets the system choose a free port, and whatever port httplib returns is stored in
  // port_.
  if (port == 0)
    port_ = server_.bind_to_any_port("127.0.0.1");
  else
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  return port_;
}

bool BridgeServer::serve() {
  return server_.listen_after_bind();
}

void BridgeServer::stop() {
  // This is set before the server stops so that open event streams, which check it after each
  // wait, end within about a second.
  stopping_ = true;
  server_.stop();
}

bool BridgeServer::host_allowed(const httplib::Request& req) const {
  // A page on another site could resolve its own name to 127.0.0.1; checking
  // the Host header keeps such pages from reaching us (DNS rebinding).
  return req.get_header_value("Host") == fmt::format("127.0.0.1:{}", port_);
}

bool BridgeServer::token_ok(std::string_view presented) const {
  // Unequal lengths and an empty configured token fail at once. Otherwise every byte is XORed into
  // diff, so the loop takes the same time wherever the first mismatch falls.
  if (presented.size() != token_.size() || token_.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token_.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ token_[i]);
  return diff == 0;
}

bool BridgeServer::token_ok(const httplib::Request& req) const {
  return token_ok(req.get_header_value("X-Lumbra-Token"));
}

void BridgeServer::install_routes() {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Unhandled lets routing go on to the matching route; Handled sends the 403 and stops here.
    if (host_allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res, 403, "host not allowed");
    return httplib::Server::HandlerResponse::Handled;
  });

  server_.Post("/invoke", [this](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req)) return refuse(res, 403, "bad token");
    invoke(req, res);
  });

  server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    // The event stream reads the token from the "token" query parameter rather than the
    // X-Lumbra-Token header.
    if (!token_ok(req.get_param_value("token"))) return refuse(res, 403, "bad token");
    events(res);
  });

  server_.Post("/test/pick", [this](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req)) return refuse(res, 403, "bad token");
    auto body = read_json(req.body, true);
    std::vector<std::string> paths;
    if (!body || !body.value->is_object() || !body.value->contains("paths") ||
        args::decode(body.value->at("paths"), paths))
      return refuse(res, 400, "expected {\"paths\": [strings]}");
    // Each queued list answers one later file pick, in the order the lists were queued.
    shell_.queue_pick(std::move(paths));
    send_json(res, 200, Json{{"ok", true}});
  });

  server_.Get("/test/opened", [this](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req)) return refuse(res, 403, "bad token");
    send_json(res, 200, Json(shell_.opened()));
  });

  server_.Post("/test/emit", [this](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req)) return refuse(res, 403, "bad token");
    auto body = read_json(req.body, true);
    if (!body || !body.value->is_object() || !body.value->contains("event") ||
        !body.value->at("event").is_string())
      return refuse(res, 400, "expected {\"event\": name, \"payload\": value}");
    const Json& v = *body.value;
    // When "payload" is absent, the event is emitted with a default-constructed Json.
    hub_.emit(v.at("event").get<std::string>(), v.contains("payload") ? v.at("payload") : Json());
    send_json(res, 200, Json{{"ok", true}});
  });

  // The pattern matches only single-segment paths such as "/" or "/app.js"; a path like "/a/b"
  // matches no route here.
  server_.Get(R"(/[^/]*)", [](const httplib::Request& req, httplib::Response& res) {
    const auto file = find_page_file(req.path);
    if (!file) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(file->bytes), std::string(file->content_type));
  });
}

void BridgeServer::invoke(const httplib::Request& req, httplib::Response& res) {
  auto body = read_json(req.body, true);
  if (!body) return refuse(res, 400, "body is not JSON: " + body.error);
  const Json& call = *body.value;
  if (!call.is_object() || !call.contains("cmd") || !call.at("cmd").is_string())
    return refuse(res, 400, "expected {\"cmd\": name, \"args\": {...}}");
  // A call without "args" gets an empty object, so the dispatcher always receives an object.
  Json arguments = call.contains("args") ? call.at("args") : Json::object();
  if (!arguments.is_object()) return refuse(res, 400, "\"args\" must be an object");

  // std::promise is move-only, but std::function needs a copyable callable, so the promise sits
  // behind a shared_ptr that both the posted job and the answer callback copy.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answered = promise->get_future();
  ui_.post(
      [this, promise, name = call.at("cmd").get<std::string>(), arguments = std::move(arguments)] {
        dispatcher_.dispatch(name, arguments,
                             [promise](Answer answer) { promise->set_value(std::move(answer)); });
      });
  // Blocks this connection thread until the dispatcher calls back on the UI thread, however long
  // the command takes.
  const Answer answer = answered.get();
  res.status = 200;
  // Spliced as text: wrapping a large answer in a new Json would copy all of it.
  if (answer.ok())
    res.set_content(R"({"ok":true,"value":)" + dump_compact(answer.value()) + "}", JSON_TYPE);
  else
    send_json(res, 200, Json{{"ok", false}, {"error", answer.error()}});
}

void BridgeServer::events(httplib::Response& res) {
  auto subscription = hub_.subscribe();
  // The provider is called many times for one response, so its state lives in shared_ptrs captured
  // by copy and survives from call to call.
  auto greeted = std::make_shared<bool>(false);
  auto idle_seconds = std::make_shared<int>(0);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, subscription, greeted, idle_seconds](std::size_t, httplib::DataSink& sink) {
        if (!*greeted) {
          // Lets a listener know it is subscribed before it triggers events.
          *greeted = true;
          static constexpr std::string_view hello = ": connected\n\n";
          return sink.write(hello.data(), hello.size());
        }
        // The wait lasts at most one second, so the stopping_ check below runs at least that
        // often.
        auto frame = subscription->next(std::chrono::seconds(1));
        if (stopping_) return false;
        if (frame) {
          *idle_seconds = 0;
          return sink.write(frame->data(), frame->size());
        }
        // Fifteen empty one-second waits in a row, about 15 seconds, send a ping; any frame resets
        // the count to zero.
        if (++*idle_seconds >= 15) {
          // A comment line finds out whether the listener has gone away.
          *idle_seconds = 0;
          static constexpr std::string_view ping = ": ping\n\n";
          return sink.write(ping.data(), ping.size());
        }
        // Returning true with nothing written keeps the stream open for the next call.
        return true;
      },
      [this, subscription](bool) { hub_.unsubscribe(subscription); });
}

}  // namespace lumbra::bridge
