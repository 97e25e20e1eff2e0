#include "media/pipeline.h"

#include "contract/path_text.h"
#include "contract/place.h"
#include "contract/prompt.h"
#include "contract/text.h"
#include "media/exif.h"
#include "media/frames.h"
#include "media/gps.h"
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
#include <future>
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

// A place asked for beside the model work, on a thread of its own that carries
// the run's stop. It holds no slot of the gate: it waits on the network, and
// other files may go to the model meanwhile. One still going when it is
// dropped is waited for then.
class PlaceQuery {
 public:
  void start(const PlaceLookup& lookup, const GeoPoint& point) {
    answer_ =
        std::async(std::launch::async, [&lookup, point, flag = platform::current_cancel_flag()] {
          platform::CancelScope scope(flag);
          return lookup(point);
        });
  }

  // The answer into the record: the place, or the note saying why there is none.
  void settle(AnalysisResult& r) {
    if (!answer_.valid()) return;
    auto answer = answer_.get();
    if (!answer)
      r.gps_note = "GPS 反查没成功：" + answer.error();
    else if (!answer->empty())
      r.gps_place = std::move(answer).value();
  }

 private:
  std::future<Expected<std::string>> answer_;
};

// `preparing` is this file's preparation slot, let go once a model slot is held.
void analyze_one(const MediaFile& file, const AppSettings& settings, const OllamaConfig& config,
                 const PlaceLookup& lookup, ModelGate& gate, SlotHold& preparing, PlaceQuery& place,
                 AnalysisResult& r) {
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
  const std::string native = platform::os_path(platform::text_to_native(file.path));

  // The user's own word for the place, when the folders give one: no
  // coordinates need to leave the machine then.
  const auto home = platform::user_home();
  auto folder_place = infer_path_place(
      readable_path_text(file.path), settings.use_path_place, settings.stop_at_containers,
      home ? readable_path_text(platform::path_to_text(home->native())) : "");

  // A video is probed once, a photo's EXIF read once: the date and the place
  // come from the same reading.
  std::optional<Json> probe;
  std::optional<ExifInfo> exif;
  if (file.kind == MediaKind::Video) {
    probe = probe_media(native);
    r.gps = video_point(native, probe);
  } else {
    exif = read_exif(native);
    if (exif) r.gps = exif->gps;
  }
  if (r.gps && lookup && !folder_place) place.start(lookup, *r.gps);

  Pictures pictures = file.kind == MediaKind::Photo
                          ? photo_pictures(native, r)
                          : video_pictures(program, native, probe, settings.frame_count, r);
  if (pictures.error) {
    r.error = std::move(pictures.error);
    return;
  }

  if (file.kind == MediaKind::Photo) {
    r.capture_time = photo_capture_time(native, exif);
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

  r.path_place = std::move(folder_place);
  place.settle(r);
  r.location = r.path_place ? *r.path_place : r.gps_place ? *r.gps_place : r.model_location;

  const ComposedName name =
      compose_name(NameParts{r.capture_time, r.location, r.content, r.stem}, settings);
  r.proposed_name = name.name;
  r.windows_fixes = name.fixes;
}

AnalysisResult analyze_file(const MediaFile& file, const std::string& name,
                            const AppSettings& settings, const OllamaConfig& config,
                            const PlaceLookup& lookup, ModelGate& gate, SlotHold& preparing) {
  AnalysisResult r;
  r.path = file.path;
  r.kind = file.kind;
  // Names are made of readable text, whatever the old name's bytes were.
  r.stem = file_stem(name);
  PlaceQuery place;
  analyze_one(file, settings, config, lookup, gate, preparing, place, r);
  // A file that failed may leave its lookup going: never wait for it in a slot.
  preparing.release();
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
  const std::string native = platform::os_path(platform::text_to_native(path));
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

// The raw gets everything the model said of its picture, and where it was
// taken, under its own path.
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
                                          const ProgressSink& progress, ModelGate& gate,
                                          const PlaceLookup& place_lookup) {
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
          results[i] =
              analyze_file(files[i], name, settings, config, place_lookup, gate, preparing);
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
  const auto leaders =
      settings.pair_raw_jpeg ? raw_leaders(files) : std::vector<std::optional<std::size_t>>(total);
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
