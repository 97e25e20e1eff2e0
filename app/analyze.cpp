#include "app/analyze.h"

#include "app/scan.h"
#include "media/pipeline.h"

#include <exception>

namespace lumbra {

namespace {

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

Answer analyze(Session& session, EventSink& events, AnalysisControl::Run& run,
               const std::vector<std::string>& paths, const AppSettings& settings) {
  // Stopped before it began: nothing to scan or wind down.
  if (run.stopped()) return Answer::error(platform::CANCELLED_TEXT);
  platform::CancelScope scope(run.flag());
  std::vector<MediaFile> files;
  try {
    files = scan_media(paths, parse_media_target(settings.media_target));
  } catch (...) {
    return Answer::error("扫描素材失败：" + what_of(std::current_exception()));
  }
  if (files.empty()) return Answer::error(NOTHING_TO_ANALYZE);

  const OllamaConfig config{
      settings.ollama_endpoint,
      settings.engine == "ollama" ? settings.ollama_model : settings.openai_model, 600};
  const ProgressSink progress = [&events](std::size_t done, std::size_t total,
                                          const std::string& name) {
    events.emit("analyze:progress",
                Json{{"done", done}, {"total", total}, {"name", name}, {"phase", "analyze"}});
  };
  run.gate().set_capacity(settings.parallel_requests);
  // With the option off no coordinates leave the machine: nothing is asked.
  PlaceLookup place_lookup;
  if (settings.use_gps_geocoding) {
    Geocoder& geocoder = run.geocoder();
    geocoder.set_service(settings.geocoder_url);
    place_lookup = [&geocoder](const GeoPoint& point) { return geocoder.place_for(point); };
  }
  std::vector<AnalysisResult> results;
  try {
    // Places from coordinates are not looked up yet: the coordinates are only shown.
    results = analyze_files(files, settings, config, progress, run.gate(), place_lookup);
  } catch (...) {
    // One file's trouble is that file's error; only a broken run ends up here.
    return Answer::error("分析线程异常：" + what_of(std::current_exception()));
  }
  // Whatever finished before the stop is dropped with the rest: the caller
  // asked for none of it any more.
  if (run.stopped()) return Answer::error(platform::CANCELLED_TEXT);
  Json answer = Json::array();
  for (auto& view : session.store_results(std::move(results))) answer.push_back(std::move(view));
  return Answer::value(std::move(answer));
}

}  // namespace lumbra
