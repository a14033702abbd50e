#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "sampling/engine/envelope.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/sample_plugin_run.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/engine/take_edges.hpp"
#include "sampling/engine/trim_silence.hpp"
#include "sampling/engine/take_audio_check.hpp"
#include "sampling/engine/wav_write.hpp"

namespace qm::sampling::run_detail {

namespace {

struct Portion {
  std::string suffix;
  std::size_t begin;
  std::size_t end;
  std::int64_t layer_idx;
  std::optional<std::string> layer_name;
};

// What a take part's measuring needs of its run.
struct PortionSettings {
  bool trim_silence = false;
  double trim_threshold = -60.0;
  double sr = 44100.0;
  bool use_zero = false;
  bool loop_search_enabled = false;
  std::function<void(const std::string&)> perf_log;
};

// The part [begin, end) of a take with its offset removal (`dc` per channel,
// none when empty), silence trim, closing fade and levels, into the part's
// audio.
void measure_portion(TakeInputs& in, const AudioBuffer<float>& take, std::size_t begin, std::size_t end,
                     const PortionSettings& s, const std::vector<double>& dc) {
  const auto t0 = Clock::now();
  // Judged as recorded, before the offset removal moves held full scale off
  // it or spreads a sample that is no number over the part.
  in.recorded_warnings = check_take_audio(take, begin, end, in.reserved_filename);
  // A held take whose loop is searched keeps its end for the loop.
  TrimmedSpan<float> part = finish_take_part(take, begin, end, dc, {s.trim_silence, s.trim_threshold, s.sr, s.use_zero},
                                             in.part_suffix == "rel",
                                             !(in.part_suffix == "on" && s.loop_search_enabled));
  in.audio_part = std::move(part.audio);
  in.head_trim_frames = part.head_offset;
  AudioBuffer<float>& audio = in.audio_part;
  const TakeLevels levels = take_levels(audio);
  in.peak_db = take_level_db(levels.peak);
  in.rms_db = take_level_db(levels.rms);
  in.clipping = levels.peak >= 1.0;
  const std::int64_t frames = static_cast<std::int64_t>(audio.frames());
  in.adsr = analyze_adsr_envelope(audio, s.sr, in.part_suffix == "on" ? frames - 1 : 0);
  perf_detail(s.perf_log, "postprocess ms " + std::to_string(ms_of(seconds_since(t0))) + " note=" + in.label_name +
                              " portion=" + in.part_suffix);
}

// The ambience take of a job, cut to its dry take's trimmed span, under the
// name claimed for it. It is written before the dry take's parts go to the
// writers: whoever is told of the dry take is told of its ambience first, so
// a record of the run never holds a dry take whose ambience take it lacks.
void write_ambience_take(Run& run, const Json& job, std::int64_t note, int velocity, const AudioBuffer<float>& ambience,
                         std::int64_t dry_head_frames, std::int64_t dry_kept_frames,
                         const std::map<std::string, std::string>& claimed, JobState& state) {
  const SamplePluginParams& p = run.p;
  const double sr = run.sr;
  const AudioBuffer<float> cut = cut_ambience_take(ambience, dry_head_frames, dry_kept_frames, sr);
  const fs::path amb_path = run.samples_dir / claimed.at("amb");
  // Measured as every take is: a sample that is no number fails the job
  // before its dry take is written; full-scale DC is named on its record.
  const std::vector<std::string> take_warnings = check_take_audio(cut, claimed.at("amb"));
  Json entry{{"note", note},
             {"velocity", velocity},
             {"rr", value_default(job, "rr", nullptr)},
             {"sampling_zone_id", value_default(job, "id", nullptr)},
             {"dry", (run.samples_dir / claimed.at("on")).string()},
             {"ambience", amb_path.string()},
             {"frames", static_cast<std::int64_t>(cut.frames())},
             {"peak", take_peak_amp(cut)}};
  note_take_warnings(entry, take_warnings);
  std::function<void()> complete;
  if (p.on_ambience_written) complete = [&] { p.on_ambience_written(entry); };
  if (writes_as_its_channels(cut)) {
    (void)write_and_verify_wav(amb_path, cut, sr, run.ctx.wav_subtype, Json(note), nullptr, nullptr, nullptr,
                               run.ctx.durable, complete);
  } else {
    auto [to_write, channels] = model::prepare_audio_for_wav_write(cut, 0);
    (void)channels;
    (void)write_and_verify_wav(amb_path, to_write, sr, run.ctx.wav_subtype, Json(note), nullptr, nullptr, nullptr,
                               run.ctx.durable, complete);
  }
  std::erase(state.unqueued_claims, amb_path);
  if (p.ambience_files_out) p.ambience_files_out->push_back(entry);
}

// What became of a note's sustain take, waited for by its release take.
class NoteFate {
 public:
  void set(bool written) {
    {
      std::lock_guard lock(mutex_);
      if (known_) return;
      known_ = true;
      written_ = written;
    }
    told_.notify_all();
  }
  bool written() {
    std::unique_lock lock(mutex_);
    told_.wait(lock, [this] { return known_; });
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable told_;
  bool known_ = false;
  bool written_ = false;
};

}  // namespace

void process_take(Run& run, std::size_t index, const Json& job, std::int64_t note, int velocity,
                  const std::string& label_name, std::int64_t rr, std::int64_t rr_count, Take take,
                  Clock::time_point job_start, JobState& state, WriterPool& pool) {
  const auto processing_start = Clock::now();
  const SamplePluginParams& p = run.p;
  const double sr = run.sr;
  const auto total_frames = static_cast<std::int64_t>(take.audio.frames());
  // The note-off is heard as late as the note: once the plug-in's latency is
  // cut from the take's head it lies where it was played, and the release
  // take starts there, as a real-time take's starts where its note-off was
  // heard. (Counting the cut again would start the release take that many
  // frames into the held note, and cut the held take as much short.)
  const std::int64_t note_off_idx = std::min(
      total_frames - 1, std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(run.sustain_time * sr))));

  // The parts of the take, as frame spans of it.
  std::vector<Portion> portions;
  if (p.add_release && total_frames > note_off_idx + 1) {
    const auto split = static_cast<std::size_t>(note_off_idx);
    portions.push_back({"on", 0, split, 0, "note_on"});
    portions.push_back({"rel", split, take.audio.frames(), 1, "release"});
  } else {
    portions.push_back({"on", 0, take.audio.frames(), 0, std::nullopt});
  }

  add_seconds(run.prof, "render_time", seconds_since(job_start));
  add_seconds(run.prof, "audio_seconds", static_cast<double>(total_frames) / sr);

  const Json& output_filename = job_value(job, "output_filename");
  const std::string base_name = output_filename.is_string() ? output_filename.get<std::string>()
                                                            : value_text(output_filename);
  for (char c : base_name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw ValueError("sample file name holds a control character: " + qm::quoted(base_name));
  std::vector<std::string> keys;
  for (const auto& portion : portions) keys.push_back(portion.suffix);
  if (take.ambience) keys.push_back("amb");
  std::vector<std::string> companions;
  for (const auto& k : keys) companions.push_back(k == "on" ? "" : k == "rel" ? "_rel" : "_A");
  const bool replace = truthy(find_key(job, "replace_existing"));
  auto claim = std::make_shared<TakeClaim>(run.claim_turns, run.samples_dir, base_name, companions, replace);

  // Every take's offset estimate, cutting, measuring, fades, name claim and
  // file go to the writer threads, so this thread goes back to rendering at
  // once. An ambience take is cut to its dry take's trimmed span, so with
  // one the dry take is measured, and its names claimed, here.
  const bool measure_here = take.ambience.has_value();
  auto shared = std::make_shared<SharedTake>();
  shared->audio = std::move(take.audio);
  shared->estimator = run.dc_estimator;
  if (measure_here) (void)shared->offsets();
  run.process_time += seconds_since(processing_start);
  std::map<std::string, std::string> claimed;
  if (measure_here) {
    const std::vector<std::string>& names = claim->names();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      claimed[keys[i]] = names.at(i);
      state.unqueued_claims.push_back(run.samples_dir / names.at(i));
    }
  }
  const TakeRunContext* ctx = &run.ctx;
  std::string staged_request;
  if (run.claim_turns.private_names) staged_request = base_name;
  // A note whose sustain take is refused (or fails) takes its release take
  // with it: an instrument of release takes alone plays nothing on a key.
  auto note_fate = std::make_shared<NoteFate>();
  std::size_t part_index = 0;
  for (auto& portion : portions) {
    TakeInputs in;
    in.part_suffix = portion.suffix;
    in.layer_idx = portion.layer_idx;
    in.layer_name = portion.layer_name;
    in.job = job;
    in.note = note;
    in.velocity = velocity;
    in.label_name = label_name;
    in.current_step = static_cast<std::int64_t>(index);
    in.rr = rr;
    in.rr_count = rr_count;
    if (measure_here) in.reserved_filename = claimed.at(portion.suffix);
    auto task = std::make_shared<TakeInputs>(std::move(in));
    const PortionSettings settings{p.trim_silence, run.trim_threshold,          sr,
                                   p.use_zero,     run.ctx.loop_search_enabled, run.perf_log};
    if (measure_here) {
      const auto t0 = Clock::now();
      measure_portion(*task, shared->audio, portion.begin, portion.end, settings, shared->offsets());
      run.process_time += seconds_since(t0);
      if (portion.suffix == "on" && claimed.count("amb"))
        write_ambience_take(run, job, note, velocity, *take.ambience, task->head_trim_frames,
                            static_cast<std::int64_t>(task->audio_part.frames()), claimed, state);
    }
    const std::size_t begin = portion.begin, end = portion.end;
    const bool sustain = portion.suffix == "on";
    run.pending_writes.push_back(
        {pool.submit([task, ctx, settings, measure_here, claim, part_index, shared, begin, end, staged_request, sustain,
                      note_fate] {
           // Whatever ends the sustain's task tells the release's what
           // became of the note.
           auto tell = [&](bool written) {
             if (sustain) note_fate->set(written);
           };
           // The pool runs a take's tasks in the order they were handed
           // over, so the sustain's is under way (or done) by now.
           if (!sustain && !note_fate->written()) {
             discard_unwritten_reservation(ctx->samples_absolute_dir / claim->names().at(part_index));
             claim->give_up_unwritten(part_index);
             return WriteOutcome{Json(), 0.0, 0.0, true};
           }
           const auto t0 = Clock::now();
           if (!measure_here) {
             try {
               task->reserved_filename = claim->names().at(part_index);
               measure_portion(*task, shared->audio, begin, end, settings, shared->offsets());
             } catch (...) {
               tell(false);
               if (!task->reserved_filename.empty())
                 discard_unwritten_reservation(ctx->samples_absolute_dir / task->reserved_filename);
               claim->give_up_unwritten(part_index);
               throw;
             }
           }
           try {
             WriteOutcome out = analyze_loop_and_write_claimed(std::move(*task), *ctx);
             out.processing = seconds_since(t0) - out.elapsed;
             if (part_index == 0 && !staged_request.empty()) out.info[std::string(STAGED_REQUEST_KEY)] = staged_request;
             tell(true);
             return out;
           } catch (...) {
             tell(false);
             claim->give_up_unwritten(part_index);
             throw;
           }
         }),
         label_name, portion.suffix, run.takes_handed_over, Json(note), Json(velocity)});
    if (measure_here) std::erase(state.unqueued_claims, run.samples_dir / claimed.at(portion.suffix));
    ++part_index;
  }
  ++run.takes_handed_over;

  // The writers may fall up to WRITE_QUEUE_DEPTH takes behind before this
  // thread waits: a take's own portions are never waited for before the
  // next take renders.
  while (!run.pending_writes.empty() &&
         run.takes_handed_over - run.pending_writes.front().take > static_cast<std::size_t>(WRITE_QUEUE_DEPTH))
    collect_oldest_write(run, true);
}

}  // namespace qm::sampling::run_detail
