#include "media/pipeline.h"

#include "contract/path_text.h"
#include "contract/place.h"
#include "contract/prompt.h"
#include "contract/text.h"
#include "media/frames.h"
#include "media/metadata.h"
#include "media/model_gate.h"
#include "media/openai.h"
#include "media/photo.h"
#include "media/tools.h"
#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace lumbra {

namespace {

// What the model is shown of one file, or the reason there is nothing to show.
struct Pictures {
  std::vector<std::string> jpegs;
  std::optional<std::string> error;
};

Pictures photo_pictures(const std::string& path, AnalysisResult& r) {
  auto decoded = decode_photo(path);
  if (!decoded) return {{}, decoded.error()};
  r.frame_count = 1;
  return {{std::move(decoded).value()}, std::nullopt};
}

Pictures video_pictures(const std::string& ffmpeg, const std::string& path,
                        const std::optional<Json>& probe, std::uint32_t frame_setting,
                        AnalysisResult& r) {
  const auto duration = duration_from_probe(probe);
  if (!duration) return {{}, duration.error()};
  const std::uint32_t wanted = std::clamp<std::uint32_t>(frame_setting, 1, 6);
  auto frames = sample_video_frames(ffmpeg, path, duration.value(), wanted);
  if (!frames) return {{}, frames.error()};
  r.frame_count = static_cast<std::uint32_t>(frames->size());
  return {std::move(frames).value(), std::nullopt};
}

// Several frames go to the model as one montage when it can be built, and as
// separate pictures when not; either way the file goes on.
void tile_frames(const std::string& ffmpeg, Pictures& pictures, AnalysisResult& r) {
  if (pictures.jpegs.size() < 2) return;
  auto montage = build_montage(ffmpeg, pictures.jpegs);
  if (!montage) return;
  r.montage_columns = montage->columns;
  r.montage_rows = montage->rows;
  r.montage_jpeg = std::vector<std::uint8_t>(montage->jpeg.begin(), montage->jpeg.end());
  pictures.jpegs = {std::move(montage->jpeg)};
}

// `preparing` is this file's preparation slot, let go once a model slot is held.
void analyze_one(const MediaFile& file, const AppSettings& settings, const OllamaConfig& config,
                 ModelGate& gate, SlotHold& preparing, AnalysisResult& r) {
  if (!preparing) {
    r.error = platform::CANCELLED_TEXT;
    return;
  }
  // The system would end the path at the NUL and hand over another file.
  if (platform::holds_nul(file.path)) {
    r.error = platform::NUL_IN_PATH_TEXT;
    return;
  }
  const auto ffmpeg = require_ffmpeg();
  if (!ffmpeg) {
    r.error = ffmpeg.error();
    return;
  }
  const std::string& program = ffmpeg.value();
  if (auto refused = refuse_special_file(file.path)) {
    r.error = std::move(refused);
    return;
  }

  // The tools get the file's own bytes; the path text may carry escaped ones.
  const std::string native = platform::text_to_native(file.path);

  // A video is probed once; its duration and its dates come from the same report.
  std::optional<Json> probe;
  if (file.kind == MediaKind::Video) probe = probe_media(native);

  Pictures pictures = file.kind == MediaKind::Photo
                          ? photo_pictures(native, r)
                          : video_pictures(program, native, probe, settings.frame_count, r);
  if (pictures.error) {
    r.error = std::move(pictures.error);
    return;
  }

  if (file.kind == MediaKind::Photo) {
    r.capture_time = photo_capture_time(native);
  } else {
    r.capture_time = video_time_from_probe(probe);
    if (!r.capture_time) r.capture_time = file_creation_time(native);
  }
  if (r.capture_time) r.date = format_capture_date(*r.capture_time);

  tile_frames(program, pictures, r);

  const std::string prompt =
      build_prompt(file.kind, r.montage_columns, r.montage_rows, r.frame_count);
  SlotHold asking(gate.model());
  preparing.release();
  if (!asking) {
    r.error = platform::CANCELLED_TEXT;
    return;
  }
  auto reply = settings.engine == "openai"
                   ? chat_generate({settings.openai_base_url, settings.openai_model,
                                    settings.openai_key, config.timeout_secs},
                                   prompt, pictures.jpegs)
                   : generate(config, prompt, pictures.jpegs);
  asking.release();
  if (!reply) {
    r.error = reply.error();
    return;
  }
  r.raw = std::move(reply).value();
  ModelReply parsed = parse_model_reply(r.raw);
  r.content = std::move(parsed.content);
  r.model_location = std::move(parsed.location);

  const char* home = std::getenv("HOME");
  r.path_place = infer_path_place(readable_path_text(file.path), settings.use_path_place,
                                  settings.stop_at_containers,
                                  home ? readable_path_text(platform::path_to_text(home)) : "");
  r.location = r.path_place ? *r.path_place : r.model_location;

  const ComposedName name =
      compose_name(NameParts{r.capture_time, r.location, r.content, r.stem}, settings);
  r.proposed_name = name.name;
  r.windows_fixes = name.fixes;
}

AnalysisResult analyze_file(const MediaFile& file, const std::string& name,
                            const AppSettings& settings, const OllamaConfig& config,
                            ModelGate& gate, SlotHold& preparing) {
  AnalysisResult r;
  r.path = file.path;
  r.kind = file.kind;
  // Names are made of readable text, whatever the old name's bytes were.
  r.stem = file_stem(name);
  analyze_one(file, settings, config, gate, preparing, r);
  return r;
}

// Folder and stem: a raw and the picture taken with it share both.
std::string pair_key(const std::string& path) {
  return std::string(parent_path_text(path)) + '/' + file_stem(last_segment(path));
}

// The time a file of a possible pair records; none for a path the system
// cannot be given or a file that is no regular file (a pipe would hang the probe).
std::optional<CaptureTime> recorded_time(const std::string& path) {
  if (platform::holds_nul(path)) return std::nullopt;
  const std::string native = platform::text_to_native(path);
  if (refuse_special_file(native)) return std::nullopt;
  return recorded_photo_time(native);
}

// One shot as the camera's clock showed it.
bool same_second(const CaptureTime& a, const CaptureTime& b) {
  return std::chrono::floor<std::chrono::seconds>(a.local) ==
         std::chrono::floor<std::chrono::seconds>(b.local);
}

// For each file, the index of the picture it follows (RAW+JPEG), if any: a raw
// and a picture of one folder and stem, both recording the same second. Names
// alone say little: two cameras, or one whose counter ran round, write the same
// names into one folder.
std::vector<std::optional<std::size_t>> raw_leaders(const std::vector<MediaFile>& files) {
  std::map<std::string, std::size_t> pictures;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (is_pair_picture(files[i].path)) pictures.emplace(pair_key(files[i].path), i);
  std::vector<std::optional<std::size_t>> leaders(files.size());
  std::map<std::size_t, std::optional<CaptureTime>> picture_times;  // each read once
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!is_camera_raw(files[i].path)) continue;
    const auto it = pictures.find(pair_key(files[i].path));
    if (it == pictures.end()) continue;
    auto [picture, fresh] = picture_times.try_emplace(it->second);
    if (fresh) picture->second = recorded_time(files[it->second].path);
    if (!picture->second) continue;
    const auto raw = recorded_time(files[i].path);
    if (raw && same_second(*raw, *picture->second)) leaders[i] = it->second;
  }
  return leaders;
}

// The raw gets everything the model said of its picture, under its own path.
AnalysisResult following(const AnalysisResult& leader, const MediaFile& raw) {
  AnalysisResult r = leader;
  r.path = raw.path;
  r.kind = raw.kind;
  r.montage_jpeg.reset();
  r.follows = leader.path;
  return r;
}

}  // namespace

std::vector<AnalysisResult> analyze_files(const std::vector<MediaFile>& files,
                                          const AppSettings& settings, const OllamaConfig& config,
                                          const ProgressSink& progress, ModelGate& gate) {
  const std::size_t total = files.size();
  std::vector<AnalysisResult> results(total);
  std::mutex mutex;  // guards the counters below and the progress sink
  std::size_t done = 0;
  std::exception_ptr failure;

  // Runs `work` over the files at `indices`, several at a time.
  const auto run = [&](const std::vector<std::size_t>& indices) {
    std::size_t next = 0;
    const auto work = [&] {
      try {
        for (;;) {
          // The pictures are made while other files are with the model, but never
          // more of them than the model can take next. The slot is taken before
          // the file, so files are prepared, and with one request at a time sent,
          // in the order of the list.
          SlotHold preparing(gate.preparation());
          std::size_t i;
          std::string name;
          {
            std::lock_guard lock(mutex);
            if (next == indices.size() || failure) return;
            i = indices[next++];
            name = readable_path_text(last_segment(files[i].path));
            progress(done, total, name);
          }
          results[i] = analyze_file(files[i], name, settings, config, gate, preparing);
          std::lock_guard lock(mutex);
          ++done;
        }
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    };
    // One more worker than the gate lets through, so the next file's pictures are
    // ready when a model slot frees; the gate itself bounds the rest.
    const std::size_t workers = std::min<std::size_t>(indices.size(), gate.capacity() + 1);
    std::vector<std::thread> helpers;
    const auto flag = platform::current_cancel_flag();
    for (std::size_t k = 1; k < workers; ++k)
      helpers.emplace_back([&work, flag] {
        platform::CancelScope scope(flag);
        work();
      });
    work();
    for (auto& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
  };

  // A raw taken with a picture that is here too is named after it: only the
  // picture, which decodes far faster, goes to the model. If that fails, the raw
  // goes itself.
  const auto leaders = settings.pair_raw_jpeg
                           ? raw_leaders(files)
                           : std::vector<std::optional<std::size_t>>(total);
  std::vector<std::size_t> first, followers, alone;
  for (std::size_t i = 0; i < total; ++i) (leaders[i] ? followers : first).push_back(i);
  run(first);
  for (std::size_t i : followers) {
    const AnalysisResult& leader = results[*leaders[i]];
    if (leader.error) {
      alone.push_back(i);
      continue;
    }
    // The workers are done: no lock needed. The page counts every file.
    progress(done, total, readable_path_text(last_segment(files[i].path)));
    results[i] = following(leader, files[i]);
    ++done;
  }
  run(alone);
  progress(total, total, "");
  return results;
}

}  // namespace lumbra
