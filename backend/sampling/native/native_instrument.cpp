// The pre-rendered instrument of a native run and the check that the run
// used every render it was given.
#include "sampling/native/native_instrument.hpp"
#include "model/audio_io.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

#include "common/converted_audio.hpp"
#include "common/numeric.hpp"
#include "model/resample.hpp"
#include "sampling/native/native_render_plan.hpp"

namespace qm::sampling {

namespace {

std::int64_t item_rr(const Json& item) { return strict_int(value_default(item, "round_robin", 0)); }

bool is_legato(const Json& item) {
  const Json* kind = find_key(item, "kind");
  return kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "legato";
}

std::string text_of(const Json* value) {
  return (value != nullptr && value->is_string()) ? value->get<std::string>() : std::string();
}

// Names at most `shown` keys and counts the rest: 8 keys with a limit of 6 end in " (and 2 more)".
std::string key_list(const std::vector<ItemKey>& keys, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < keys.size() && i < shown; ++i) {
    if (i > 0) out += ", ";
    out += "note " + std::to_string(keys[i][0]) + " velocity " + std::to_string(keys[i][1]) + " rr " +
           std::to_string(keys[i][2]);
  }
  if (keys.size() > shown) out += " (and " + std::to_string(keys.size() - shown) + " more)";
  return out;
}

}  // namespace

ChannelFirstResampler resolve_resampler() {
  // Only libsoxr's very-high-quality recipe is good enough for samples.
  if (!model::soxr_available()) return nullptr;
  return [](const AudioBuffer<double>& audio, double from, double to) {
    return model::resample_channel_first(audio, from, to);
  };
}

PreRenderedInstrument::PreRenderedInstrument(std::shared_ptr<SamplingSession> session, const Json& items,
                                             std::int64_t sample_rate, std::int64_t channels)
    : session_(std::move(session)),
      source_rate_(session_->sample_rate),
      sample_rate_(sample_rate),
      channels_(channels) {
  // With equal rates resample_ stays empty, which read() takes as the sign to hand the audio out
  // unchanged.
  if (source_rate_ != sample_rate_) {
    resample_ = resolve_resampler();
    if (!resample_) {
      throw SamplingSessionError("Cannot deliver " + std::to_string(sample_rate_) + " Hz samples from a " +
                                 std::to_string(source_rate_) +
                                 " Hz native render: the high-quality resampler is unavailable.");
    }
  }
  std::vector<Json> sorted;
  if (items.is_array()) sorted.assign(items.begin(), items.end());
  // begin() walks a queue from its front, so this order is the order in which round robins are
  // served. The sort is stable, so items with equal round robins keep their manifest order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) { return item_rr(a) < item_rr(b); });
  for (auto& item : sorted) {
    if (is_legato(item)) {
      const Json key = legato_key(item);
      // The key holds its own copies of the numbers, so the item can be moved into the queue
      // afterwards.
      legato_[{key[1].get<std::int64_t>(), key[2].get<std::int64_t>(), key[3].get<std::int64_t>()}].push_back(
          std::move(item));
    } else {
      queues_[{strict_int(item.at("note")), strict_int(item.at("velocity"))}].push_back(std::move(item));
    }
  }
}

// Identifies a render by its values and not by its place in a queue, so items with equal keys
// count as one render. The leading flag keeps a legato render apart from a plain one with the same
// note, velocity and round robin, even when the legato source is note 0.
PreRenderedInstrument::ServedKey PreRenderedInstrument::served_key(const Json& item) {
  if (is_legato(item)) {
    const Json key = legato_key(item);
    return {true, key[1].get<std::int64_t>(), key[2].get<std::int64_t>(), key[3].get<std::int64_t>(), item_rr(item)};
  }
  return {false, 0, strict_int(item.at("note")), strict_int(item.at("velocity")), item_rr(item)};
}

AudioBuffer<float> PreRenderedInstrument::read(const std::string& path, std::int64_t note,
                                               std::int64_t velocity) const {
  SF_INFO info{};
  SNDFILE* snd = qm::model::open_sound_file(path, &info);
  if (snd == nullptr) throw RuntimeError("Error opening " + path + ": " + sf_strerror(nullptr));
  // The resampler is told that its input runs at source_rate_, so a file at another rate would
  // come out at the wrong pitch and length.
  if (static_cast<std::int64_t>(info.samplerate) != source_rate_) {
    sf_close(snd);
    throw SamplingSessionError("Render for note " + std::to_string(note) + " velocity " + std::to_string(velocity) +
                               " has sample rate " + std::to_string(info.samplerate) + ".");
  }
  std::vector<float> frames(static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0)) *
                            static_cast<std::size_t>(info.channels));
  const sf_count_t got = frames.empty() ? 0 : sf_readf_float(snd, frames.data(), info.frames);
  sf_close(snd);
  // A read that delivers fewer frames than the header announced shortens the buffer, so no
  // zero-filled tail is taken for audio.
  frames.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * static_cast<std::size_t>(info.channels));
  AudioBuffer<float> audio =
      AudioBuffer<float>::from_interleaved(std::span<const float>(frames), static_cast<std::size_t>(info.channels));
  if (!resample_ || audio.frames() == 0) return audio;
  return converted<float>(
      resample_(converted<double>(audio), static_cast<double>(source_rate_), static_cast<double>(sample_rate_)));
}

void PreRenderedInstrument::begin(std::int64_t note, std::int64_t velocity, const std::optional<LegatoKey>& legato) {
  // An unknown key gets this empty queue and so ends in the same error as a queue whose renders
  // have all been served.
  static const std::vector<Json> none;
  const std::vector<Json>* queue = &none;
  if (legato) {
    auto it = legato_.find(*legato);
    if (it != legato_.end()) queue = &it->second;
  } else {
    auto it = queues_.find({note, velocity});
    if (it != queues_.end()) queue = &it->second;
  }
  const Json* next = nullptr;
  for (const Json& item : *queue) {
    if (!served_.count(served_key(item))) {
      next = &item;
      break;
    }
  }
  if (next == nullptr) {
    const std::string what = legato ? "legato " + std::to_string((*legato)[0]) + "->" + std::to_string((*legato)[1])
                                    : std::string("note");
    throw SamplingSessionError("No pre-rendered audio for " + what + " " + std::to_string(note) + " velocity " +
                               std::to_string(velocity) + ".");
  }
  // An item that carries a path is read from there; otherwise its file name is resolved within the
  // session.
  std::string path = text_of(find_key(*next, "path"));
  if (path.empty()) {
    const Json* file = find_key(*next, "file");
    path = resolved_path(*session_, file == nullptr ? Json(nullptr) : *file);
  }
  // Served only once its audio is in hand: the engine's retry of a failed
  // read meets the same file again instead of the next round robin.
  AudioBuffer<float> data = read(path, note, velocity);
  served_.insert(served_key(*next));
  cursor_ = Cursor{std::move(data), 0};
  const std::string ambience_path = text_of(find_key(*next, "ambience_path"));
  if (ambience_path.empty()) {
    // Without the reset, take_ambience() would hand out the ambience of the previous render.
    ambience_.reset();
  } else {
    ambience_ = read(ambience_path, note, velocity);
  }
}

// A call with a note-on starts a new render and returns its first stretch; a call without one
// continues at the cursor. At 48000 Hz a duration of 0.5 gives 24000 frames, and the next call
// without a note-on starts at frame 24000. Before the first note-on the result is silence.
RenderResult PreRenderedInstrument::render(const std::vector<MidiMessage>& messages, const RenderOptions& options) {
  const double product = options.duration * static_cast<double>(sample_rate_);
  // A negative duration gives no frames, and so does one that is infinite or not a number, which
  // could not be cast to an integer.
  const std::int64_t frames =
      std::isfinite(product) ? std::max<std::int64_t>(0, static_cast<std::int64_t>(round_half_even(product))) : 0;
  std::vector<const MidiMessage*> note_ons;
  for (const auto& m : messages) {
    // In MIDI a note-on with velocity 0 means note-off, so it must not start a render.
    if (m.type == MidiMessage::Type::NoteOn && m.velocity > 0) note_ons.push_back(&m);
  }
  if (!note_ons.empty()) {
    const MidiMessage& target = *note_ons.back();
    std::optional<LegatoKey> legato;
    if (note_ons.size() >= 2) {
      // The last note-on is the one to play, and the one before it is the possible legato source.
      // If no such transition was rendered, the target plays as a plain note: 60 then 64 uses the
      // 60->64 render only if legato_ has it at that velocity.
      const LegatoKey key{note_ons[note_ons.size() - 2]->note, target.note, target.velocity};
      if (legato_.count(key)) legato = key;
    }
    // This comes before the check for zero frames, so even an empty call with a note-on starts its
    // render and marks it served.
    begin(target.note, target.velocity, legato);
  }
  const std::size_t rows = (options.num_channels && *options.num_channels > 0)
                               ? static_cast<std::size_t>(*options.num_channels)
                               : static_cast<std::size_t>(channels_);
  RenderedArray out;
  out.shape = {rows, static_cast<std::size_t>(frames)};
  // Filled with zeros first, so frames past the end of the render and rows it has no channel for
  // stay silent.
  out.data.assign(rows * static_cast<std::size_t>(frames), 0.0f);
  if (!cursor_ || frames == 0) return out;
  const auto total = static_cast<std::int64_t>(cursor_->data.frames());
  // With 1000 frames of audio, the cursor at 900 and 256 frames asked for, 100 are copied and 156
  // stay silent. The next call starts at 1156, where the lower bound of 0 keeps the count from
  // going negative.
  const std::int64_t take = std::min(frames, std::max<std::int64_t>(0, total - cursor_->position));
  if (take > 0) {
    const std::size_t copy_rows = std::min(rows, cursor_->data.channels());
    for (std::size_t r = 0; r < copy_rows; ++r) {
      const float* src = cursor_->data.channel(r).data() + cursor_->position;
      // The output is channel after channel, so row r begins at r * frames.
      std::copy(src, src + take, out.data.data() + r * static_cast<std::size_t>(frames));
    }
  }
  // Moves by the frames asked for and not by those copied, so the position keeps following the
  // time the caller has rendered.
  cursor_->position += frames;
  return out;
}

// Hands out a copy; the ambience stays in place until another render starts.
std::optional<AudioBuffer<float>> PreRenderedInstrument::take_ambience() { return ambience_; }

Json PreRenderedInstrument::unused() const {
  std::vector<ItemKey> keys;
  for (const auto& [_, queue] : queues_) {
    for (const auto& item : queue) {
      if (!served_.count(served_key(item))) keys.push_back(item_key(item));
    }
  }
  for (const auto& [_, queue] : legato_) {
    for (const auto& item : queue) {
      if (!served_.count(served_key(item))) keys.push_back(item_key(item));
    }
  }
  // Notes and legato renders were gathered one map after the other, so the joined list has to be
  // sorted again.
  std::sort(keys.begin(), keys.end());
  Json out = Json::array();
  for (const auto& k : keys) out.push_back(key_json(k));
  return out;
}

// Unused renders are reported before a wrong region count. A null expected count skips the second
// check, and regions that are not an array count as 0.
void assert_run_complete(const PreRenderedInstrument& instrument, const Json& regions, const Json& expected_count) {
  const Json missing = instrument.unused();
  if (!missing.empty()) {
    std::vector<ItemKey> keys;
    for (const auto& k : missing)
      keys.push_back({k[0].get<std::int64_t>(), k[1].get<std::int64_t>(), k[2].get<std::int64_t>()});
    throw SamplingSessionError("Sampling did not use every rendered note: " + key_list(keys, 6) + ".");
  }
  if (expected_count.is_null()) return;
  const std::size_t produced = regions.is_array() ? regions.size() : 0;
  const std::int64_t expected = strict_int(expected_count);
  if (static_cast<std::int64_t>(produced) != expected) {
    throw SamplingSessionError("Sampling produced " + std::to_string(produced) + " region(s) but the plan expected " +
                               std::to_string(expected) + "; refusing to publish a partial package.");
  }
}

}  // namespace qm::sampling
