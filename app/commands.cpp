/*
 * Registers every command the page may call with the dispatcher, giving each its argument names,
 * whether it runs on the UI thread or as an async task, and a lambda that calls the module
 * answering it. Each module's result is turned into an Answer: a value on success, or an error
 * carrying the module's failure text. Lambdas capture the AppContext by reference, so it must
 * outlive the dispatcher. Only analyze answers in two steps: it registers its run when the call is
 * accepted and returns the job to run later.
 */
#include "app/commands.h"

#include "app/analyze.h"
#include "app/apply.h"
#include "app/undo.h"
#include "app/doctor.h"
#include "app/scan.h"
#include "app/settings.h"
#include "app/shell_utils.h"
#include "app/undo_logs.h"
#include "app/update.h"
#include "app/version.h"
#include "contract/base64.h"
#include "media/ollama.h"
#include "media/openai.h"
#include "media/photo.h"

#include <algorithm>

namespace lumbra {

namespace {

using Strings = std::vector<std::string>;

// Commands that only act, with nothing to report, still answer JSON null, so the page always gets
// a reply.
Answer null_answer() {
  return Answer::value(nullptr);
}

}  // namespace

void register_commands(Dispatcher& d, AppContext& ctx) {
  d.add<>("load_settings", RunsOn::UiThread, {},
          [] { return Answer::value(settings_to_json(load_settings())); });

  d.add<AppSettings>("save_settings", RunsOn::UiThread, {"settings"}, [](AppSettings settings) {
    // A returned text means the save failed, and that text becomes the error.
    if (auto failure = save_settings(settings)) return Answer::error(*failure);
    return null_answer();
  });

  d.add<>("app_version", RunsOn::UiThread, {}, [] { return Answer::value(APP_VERSION); });

  d.add<std::string>("pick_paths", RunsOn::AsyncTask, {"kind"}, [&ctx](std::string kind) {
    return Answer::value(ctx.shell.pick_paths(kind));
  });

  d.add<Strings, std::string>(
      "scan", RunsOn::UiThread, {"paths", "mediaTarget"},
      [](Strings paths, std::string target) { return Answer::value(scan(paths, target)); });

  // The run takes its place for a stop as the call is accepted: a stop sent
  // right after it reaches it even before its task has started.
  d.add<Strings, AppSettings>(
      "analyze", RunsOn::AsyncTask, {"paths", "settings"},
      [&ctx](Strings paths, AppSettings settings) -> Dispatcher::Accepted {
        // The Run is made here, when the call is accepted, not inside the task: its constructor
        // adds its flag to ctx.analyses at once, so cancel_analysis counts it. The shared_ptr
        // keeps the Run, and with it the registration, alive as long as the returned job. The
        // Run's destructor then removes the flag.
        auto run = std::make_shared<AnalysisControl::Run>(ctx.analyses);
        return [&ctx, run, paths = std::move(paths), settings = std::move(settings)] {
          // analyze blocks until the whole run is done, so it belongs in the deferred job rather
          // than the accepting lambda.
          return analyze(ctx.session, ctx.events, *run, paths, settings);
        };
      });

  d.add<>("cancel_analysis", RunsOn::UiThread, {},
          [&ctx] { return Answer::value(ctx.analyses.cancel_all()); });

  d.add<std::string>("ollama_models", RunsOn::AsyncTask, {"endpoint"}, [](std::string endpoint) {
    const auto listed = list_models(endpoint);
    // The listing's own error text goes to the page unchanged; on success only the model names are
    // sent.
    if (!listed) return Answer::error(listed.error());
    Json names = Json::array();
    for (const auto& model : listed.value()) names.push_back(model.name);
    return Answer::value(std::move(names));
  });

  // An empty key means the saved one, for the address it was saved with: the page
  // never holds a key it did not type.
  d.add<std::string, std::string>("openai_models", RunsOn::AsyncTask, {"baseUrl", "key"},
                                  [](std::string base_url, std::string key) {
                                    KeyToSend send{std::move(key), {}};
                                    // saved_key_for supplies both the key and the advice passed
                                    // along when no key is saved for this address.
                                    if (send.key.empty()) send = saved_key_for(base_url);
                                    const auto listed =
                                        list_openai_models(base_url, send.key, send.no_key_advice);
                                    if (!listed) return Answer::error(listed.error());
                                    return Answer::value(Json(listed.value()));
                                  });

  d.add<std::string, std::string>(
      "pull_model", RunsOn::AsyncTask, {"endpoint", "model"},
      [&ctx](std::string endpoint, std::string model) {
        // Each progress report becomes a pull:progress event while the call blocks; a returned
        // text means the pull failed.
        auto failure = pull_model(endpoint, model, [&ctx](const PullProgress& progress) {
          ctx.events.emit("pull:progress",
                          Json{{"model", progress.model}, {"message", progress.message}});
        });
        if (failure) return Answer::error(*failure);
        return null_answer();
      });

  // For the OpenAI-compatible engine the endpoint is the service's base address and the
  // key the saved one, if it was saved for that address.
  d.add<std::string, std::string, std::optional<std::string>>(
      "doctor", RunsOn::AsyncTask, {"endpoint", "targetModel", "engine"},
      [](std::string endpoint, std::string target, std::optional<std::string> engine_name) {
        // A missing engine counts as ollama. A name engine_named does not know ends the call with
        // an error that quotes it.
        const auto engine = engine_named(engine_name.value_or("ollama"));
        if (!engine)
          return Answer::error(fmt::format(
              "invalid args `engine` for command `doctor`: \"{}\" is neither \"ollama\" nor \"openai\"",
              *engine_name));
        // Only the OpenAI-compatible engine sends a key, the one saved for this endpoint; for
        // ollama an empty KeyToSend is passed.
        const KeyToSend send = *engine == Engine::OpenAi ? saved_key_for(endpoint) : KeyToSend{};
        return Answer::value(doctor(*engine, endpoint, target, send.key, send.no_key_advice));
      });

  // `order`: the paths as the page lists them.
  d.add<bool, std::optional<Strings>>(
      "apply", RunsOn::UiThread, {"dryRun", "order"},
      [&ctx](bool dry_run, std::optional<Strings> order) {
        FileOps files;
        // The options come from the settings saved on disk, read again on each call, not from the
        // page.
        const AppSettings settings = load_settings();
        const ApplyOptions options{settings.rename_sidecars, settings.pair_raw_jpeg};
        // Without an order, results keep the order they are stored in.
        return apply(ctx.session, dry_run, files, options, order.value_or(Strings{}));
      });

  d.add<std::string>("undo", RunsOn::UiThread, {"logPath"}, [](std::string log_path) {
    FileOps files;
    return undo(log_path, files);
  });

  d.add<>("undo_history", RunsOn::UiThread, {},
          [] { return Answer::value(undo_history_json(undo_history())); });

  d.add<>("check_update", RunsOn::AsyncTask, {},
          [&ctx] { return Answer::value(check_update(ctx.update_source)); });

  d.add<>("open_download_page", RunsOn::UiThread, {},
          [&ctx] { return open_download_page(ctx.shell, ctx.update_source); });

  d.add<std::string>("open_url", RunsOn::UiThread, {"url"},
                     [&ctx](std::string url) { return open_url(ctx.shell, url); });

  d.add<Strings>("remove_entries", RunsOn::UiThread, {"paths"}, [&ctx](Strings paths) {
    ctx.session.remove_entries(paths);
    return null_answer();
  });

  d.add<>("clear_session", RunsOn::UiThread, {}, [&ctx] {
    ctx.session.clear();
    return null_answer();
  });

  d.add<std::string, std::string>("set_proposed_name", RunsOn::UiThread, {"path", "name"},
                                  [&ctx](std::string path, std::string name) {
                                    auto updated =
                                        ctx.session.set_proposed_name(path, std::move(name));
                                    // set_proposed_name answers either a failure text or the
                                    // updated record as JSON.
                                    if (auto* failure = std::get_if<std::string>(&updated))
                                      return Answer::error(*failure);
                                    return Answer::value(std::move(std::get<Json>(updated)));
                                  });

  d.add<std::string>("preview_montage", RunsOn::UiThread, {"path"}, [&ctx](std::string path) {
    auto url = ctx.session.preview_montage(path);
    // A path with no montage answers null rather than an error.
    return Answer::value(url ? Json(*url) : Json(nullptr));
  });

  // A photo as the model was given it, made again at the size the page shows it (no
  // larger): nothing is kept, however many photos the list holds. Only for an analysed
  // file: the page reads no other file.
  d.add<std::string, unsigned>(
      "preview_photo", RunsOn::AsyncTask, {"path", "size"},
      [&ctx](std::string path, unsigned size) {
        if (!ctx.session.contains(path)) return Answer::error("这条素材已不在会话里：" + path);
        // The requested size is clamped to between 16 and MODEL_PICTURE_BOX: a request of 0 is
        // decoded at 16, and one above the box at MODEL_PICTURE_BOX.
        auto jpeg = decode_photo(path, std::clamp(size, 16u, MODEL_PICTURE_BOX));
        if (!jpeg) return Answer::error(jpeg.error());
        // The JPEG is sent as a base64 data URL, which the page can show directly.
        return Answer::value("data:image/jpeg;base64," + base64_encode(jpeg.value()));
      });
}

}  // namespace lumbra
