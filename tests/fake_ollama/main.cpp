// The fake Ollama as a process of its own, for page tests and shell tests.
//   fake-ollama [--models a,b] [--keep-stdin]
// Beside the fake service it serves a small JSON control API on a second port:
//   POST /models   {"models":[...]}
//   POST /generate {"response":"...","delayMs":N} or {"status":N,"body":"...","delayMs":N},
//                  either with "forWidth":W to keep it for the request whose first
//                  picture is W pixels wide, and with "hold":true to hold it until
//                  released
//   POST /default  same shape, used once the queue is empty
//   POST /tags     {"status":N,"body":"...","delayMs":N,"hold":B}
//   GET  /requests[?path=/api/generate]  -> [{method, path, body}]
//   POST /parallel {"slots":N}  generate requests worked on at once (0: no limit)
//   GET  /load  -> {open, peakOpen, peakWorking, held}; POST /load/reset
//   POST /release {} or {"width":W}  lets held replies go -> {released}
//   POST /held {"count":N[,"width":W]}  answers once N replies are held (those for
//                  pictures W pixels wide, when given; 408 after a minute)
// It ends on SIGTERM or SIGINT, and when its stdin reaches EOF, so a test that
// forgets it does not leave it running (--keep-stdin turns that off).

#include "tests/support/fake_ollama.h"

#include <httplib.h>

#include <pthread.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

using lumbra::Json;
using lumbra::test::FakeOllama;
using lumbra::test::FakeReply;

struct BadRequest {
  std::string why;
};

Json parse_object(const httplib::Request& req) {
  auto parsed = lumbra::read_json(req.body, false);
  if (!parsed) throw BadRequest{"body is not JSON: " + parsed.error};
  if (!parsed.value->is_object()) throw BadRequest{"body must be a JSON object"};
  return *parsed.value;
}

// A reply as the control API spells it. Unknown keys are refused so that a
// misspelt option fails the test instead of being ignored.
FakeReply reply_from(const Json& spec, bool allow_response) {
  FakeReply reply;
  bool any = false;
  for (const auto& [key, value] : spec.items()) {
    if (key == "response" && allow_response) {
      if (!value.is_string()) throw BadRequest{"response must be a string"};
      reply.response = value.get<std::string>();
    } else if (key == "status") {
      if (!value.is_number_integer() || value.get<int>() < 100 || value.get<int>() > 599)
        throw BadRequest{"status must be an HTTP status code"};
      reply.status = value.get<int>();
    } else if (key == "body") {
      if (!value.is_string()) throw BadRequest{"body must be a string"};
      reply.body = value.get<std::string>();
    } else if (key == "contentType") {
      if (!value.is_string()) throw BadRequest{"contentType must be a string"};
      reply.content_type = value.get<std::string>();
    } else if (key == "delayMs") {
      if (!value.is_number_integer() || value.get<long long>() < 0)
        throw BadRequest{"delayMs must be a non-negative integer"};
      reply.delay = std::chrono::milliseconds(value.get<long long>());
      continue;
    } else if (key == "hold") {
      if (!value.is_boolean()) throw BadRequest{"hold must be true or false"};
      reply.hold = value.get<bool>();
      continue;
    } else if (key == "forWidth" && allow_response) {
      if (!value.is_number_integer() || value.get<int>() <= 0)
        throw BadRequest{"forWidth must be a positive integer"};
      reply.for_width = value.get<int>();
      continue;
    } else {
      throw BadRequest{"unknown key: " + key};
    }
    any = true;
  }
  if (!any)
    throw BadRequest{allow_response ? "give response, or status and body" : "give status and body"};
  if (reply.response && spec.contains("body")) throw BadRequest{"give response or body, not both"};
  return reply;
}

std::vector<std::string> split_models(const std::string& list) {
  std::vector<std::string> models;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) models.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return models;
}

// Runs a handler, turning a refused request into 400 with its reason.
template <typename F>
httplib::Server::Handler guarded(F handler) {
  return [handler](const httplib::Request& req, httplib::Response& res) {
    try {
      handler(req, res);
    } catch (const BadRequest& bad) {
      res.status = 400;
      res.set_content(bad.why + "\n", "text/plain; charset=utf-8");
    } catch (const Json::exception& e) {
      res.status = 400;
      res.set_content(std::string(e.what()) + "\n", "text/plain; charset=utf-8");
    }
  };
}

void ok(httplib::Response& res) {
  res.set_content("{}", "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> models{"qwen2.5vl:7b"};
  bool watch_stdin = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--models" && i + 1 < argc) {
      models = split_models(argv[++i]);
    } else if (arg == "--keep-stdin") {
      watch_stdin = false;
    } else {
      std::cerr << "usage: fake-ollama [--models a,b] [--keep-stdin]\n";
      return 2;
    }
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FakeOllama fake(models);
  httplib::Server control;

  // {"models": [names]} for the installed models, or the ones a pull can download.
  const auto model_names = [](const httplib::Request& req) {
    const Json spec = parse_object(req);
    const auto list = spec.find("models");
    if (list == spec.end() || !list->is_array()) throw BadRequest{"models must be an array"};
    std::vector<std::string> names;
    for (const auto& name : *list) {
      if (!name.is_string()) throw BadRequest{"models must be strings"};
      names.push_back(name.get<std::string>());
    }
    return names;
  };
  control.Post("/models", guarded([&](const httplib::Request& req, httplib::Response& res) {
                 fake.set_models(model_names(req));
                 ok(res);
               }));
  control.Post("/downloadable", guarded([&](const httplib::Request& req, httplib::Response& res) {
                 fake.set_downloadable(model_names(req));
                 ok(res);
               }));
  control.Post("/generate", guarded([&](const httplib::Request& req, httplib::Response& res) {
                 fake.push_generate(reply_from(parse_object(req), true));
                 ok(res);
               }));
  control.Post("/default", guarded([&](const httplib::Request& req, httplib::Response& res) {
                 fake.set_default_generate(reply_from(parse_object(req), true));
                 ok(res);
               }));
  control.Post("/tags", guarded([&](const httplib::Request& req, httplib::Response& res) {
                 fake.push_tags(reply_from(parse_object(req), false));
                 ok(res);
               }));
  // {"slots": n}: generate requests worked on at once (0: no limit).
  control.Post("/parallel", guarded([&](const httplib::Request& req, httplib::Response& res) {
                 const Json spec = parse_object(req);
                 const auto slots = spec.find("slots");
                 if (slots == spec.end() || !slots->is_number_unsigned())
                   throw BadRequest{"slots must be a non-negative integer"};
                 fake.set_parallel(slots->get<std::size_t>());
                 ok(res);
               }));
  control.Get("/load", [&](const httplib::Request&, httplib::Response& res) {
    const auto load = fake.load();
    res.set_content(Json{{"open", load.open},
                         {"peakOpen", load.peak_open},
                         {"peakWorking", load.peak_working},
                         {"held", load.held}}
                        .dump(),
                    "application/json; charset=utf-8");
  });
  // {"width": W}, optional: only replies for pictures that wide.
  const auto width_of = [](const Json& spec) -> std::optional<int> {
    const auto w = spec.find("width");
    if (w == spec.end()) return std::nullopt;
    if (!w->is_number_integer()) throw BadRequest{"width must be an integer"};
    return w->get<int>();
  };
  control.Post("/release", guarded([&](const httplib::Request& req, httplib::Response& res) {
                 const auto released = fake.release_held(width_of(parse_object(req)));
                 res.set_content(Json{{"released", released}}.dump(), "application/json");
               }));
  control.Post(
      "/held", guarded([&](const httplib::Request& req, httplib::Response& res) {
        const Json spec = parse_object(req);
        const auto count = spec.find("count");
        if (count == spec.end() || !count->is_number_unsigned())
          throw BadRequest{"count must be a non-negative integer"};
        if (!fake.wait_held(count->get<std::size_t>(), std::chrono::minutes(1), width_of(spec))) {
          res.status = 408;
          res.set_content("fewer replies held\n", "text/plain; charset=utf-8");
          return;
        }
        ok(res);
      }));
  control.Post("/load/reset", [&](const httplib::Request&, httplib::Response& res) {
    fake.reset_peaks();
    ok(res);
  });
  control.Get("/requests", [&](const httplib::Request& req, httplib::Response& res) {
    const auto recorded =
        req.has_param("path") ? fake.requests(req.get_param_value("path")) : fake.requests();
    Json list = Json::array();
    for (const auto& r : recorded)
      list.push_back(Json{{"method", r.method}, {"path", r.path}, {"body", r.body}});
    res.set_content(list.dump(), "application/json; charset=utf-8");
  });
  const auto unknown = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 400;
    res.set_content("no such control route: " + req.method + " " + req.path + "\n",
                    "text/plain; charset=utf-8");
  };
  control.Get(".*", unknown);
  control.Post(".*", unknown);

  const int control_port = control.bind_to_any_port("127.0.0.1");
  if (control_port <= 0) {
    std::cerr << "fake-ollama: cannot bind the control port\n";
    return 1;
  }
  std::thread([&] { control.listen_after_bind(); }).detach();
  while (!control.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::cout << "fake-ollama listening on " << fake.endpoint()
            << " control http://127.0.0.1:" << control_port << std::endl;

  if (watch_stdin) {
    // The signal is blocked everywhere, so it stays pending for sigwait.
    std::thread([] {
      char buffer[256];
      while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }

  int signal = 0;
  sigwait(&stop_signals, &signal);
  // A graceful stop waits out idle keep-alive connections (up to 5 s), and
  // nothing here needs saving.
  std::_Exit(0);
}
