/*
 * Turns the parsed zones of one sound into a normalised region with its audio in a WAV file. The
 * zones' waves are interleaved into one buffer, a one-shot's silent tail is cut, and the result
 * goes to the sample store under a key made from the samples. The first zone supplies the loop,
 * keys, root and envelope, while the pan and the kept zone bytes draw on every zone. The
 * fingerprint is taken last, from the normalised region, because raw_zones later compares against
 * it to decide whether the kept bytes may be used.
 */
#include "formats/medeli/medeli_sound_region.hpp"

#include <algorithm>

#include "common/numeric.hpp"
#include "formats/medeli/medeli_envelope.hpp"
#include "formats/medeli/medeli_fingerprint.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_wav.hpp"
#include "formats/medeli/medeli_zones.hpp"
#include "model/decode_probe.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::medeli {

namespace fs = std::filesystem;

// Writes the high half of each byte first, the order unhex reads back: byte 0xA7 becomes "a7".
std::string hex_text(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    out += digits[(static_cast<unsigned char>(c) >> 4) & 15];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// "kit.v2.voi" gives "kit.v2" and "..kit.voi" gives "..kit". In ".voi" the last full stop lies
// before the first other character, so the name is returned whole, as is one made of full stops
// alone.
std::string file_title(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto lead = name.find_first_not_of('.');
  const auto dot = name.rfind('.');
  if (lead == std::string::npos || dot == std::string::npos || dot <= lead) return name;
  return name.substr(0, dot);
}

namespace {

// The interleaved audio of the sound: each zone's wave (samples offset / 2
// up to (offset + size) / 2, cut at the end of the PCM area) in the channel
// channels_of gives it, read in blocks into place.
std::vector<std::int16_t> sound_audio(const std::vector<const ParsedZone*>& sound, const PcmView& pcm) {
  // Spans are stored by channel, not by zone order, so channels_of has to give each zone its own
  // number from 0 to n - 1.
  const std::vector<int> channel_of = channels_of(sound);
  const std::int64_t total = pcm.pcm_size / 2;
  const std::size_t n = sound.size();
  std::vector<std::pair<std::int64_t, std::int64_t>> spans(n);
  std::int64_t frames = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [offset, size] = pcm.waves.at(static_cast<std::size_t>(sound[i]->wave));
    // Byte offsets become sample numbers, two bytes to a sample. A wave that starts past the PCM
    // area gets an empty span rather than a read beyond it.
    const std::int64_t from = std::min(offset / 2, total), to = std::min((offset + size) / 2, total);
    spans[static_cast<std::size_t>(channel_of[i])] = {from, std::max(from, to)};
    frames = std::max(frames, std::max<std::int64_t>(0, to - from));
  }
  // Sized for the longest wave and filled with zeros, so a shorter channel ends in silence.
  std::vector<std::int16_t> audio(static_cast<std::size_t>(frames) * n, 0);
  constexpr std::int64_t BLOCK = 1 << 18;  // samples per read
  std::vector<char> buffer;
  for (std::size_t c = 0; c < n; ++c) {
    const auto [from, to] = spans[c];
    for (std::int64_t at = from; at < to; at += BLOCK) {
      const std::int64_t count = std::min(BLOCK, to - at);
      buffer.resize(static_cast<std::size_t>(count) * 2);
      pcm.file.read_into(pcm.pcm0 + 2 * at, buffer);
      for (std::int64_t k = 0; k < count; ++k) {
        const auto lo = static_cast<unsigned char>(buffer[static_cast<std::size_t>(2 * k)]);
        const auto hi = static_cast<unsigned char>(buffer[static_cast<std::size_t>(2 * k + 1)]);
        // Samples are stored low byte first: 0x34, 0x12 gives 0x1234, and 0xFF, 0xFF gives -1.
        // With two channels, frame 3 of channel 1 lands at 3 * 2 + 1 = 7.
        audio[static_cast<std::size_t>(at - from + k) * n + c] =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
      }
    }
  }
  return audio;
}

// Where a one-shot's sound stops: its loop start, when the loop and every
// frame after it are silent; nullopt where the tail sounds or nothing precedes it.
std::optional<std::int64_t> one_shot_end(const std::vector<std::int16_t>& audio, int channels, bool one_shot,
                                         std::int64_t loop_start) {
  // At least 1, so that the division below holds for a channel count of zero.
  const auto width = static_cast<std::int64_t>(std::max(channels, 1));
  const auto frames = static_cast<std::int64_t>(audio.size()) / width;
  if (!one_shot || loop_start <= 0 || loop_start >= frames) return std::nullopt;
  const auto from = audio.begin() + static_cast<std::ptrdiff_t>(loop_start * width);
  // The range runs over the interleaved samples of all channels, so one sounding sample in either
  // channel keeps the tail.
  if (std::any_of(from, audio.end(), [](std::int16_t v) { return v != 0; })) return std::nullopt;
  return loop_start;
}

// Takes the loudest left and right level over all zones, so a pair with levels (127, 0) and (0,
// 127) comes out centred at 0. A single zone with left 127 and right 64 gives (64 - 127) / 127 *
// 100 = -49.606. Two zero levels are handled first, as they would divide by zero.
double sound_pan(const std::vector<const ParsedZone*>& sound) {
  int left = 0, right = 0;
  for (const auto* z : sound) {
    left = std::max(left, static_cast<int>(u8_at(z->block, LEFT_LEVEL)));
    right = std::max(right, static_cast<int>(u8_at(z->block, RIGHT_LEVEL)));
  }
  if (left == 0 && right == 0) return 0.0;
  return qm::round_to(static_cast<double>(right - left) / std::max(left, right) * 100.0, 3);
}

// Keeps for each zone the fields raw_zones reads back. The extent is the wave's stated length,
// neither cut at the end of the PCM area nor shortened with a one-shot's tail, which is how
// raw_zones can tell how much silence to restore.
qm::Json zone_records(const std::vector<const ParsedZone*>& sound, const PcmView& pcm) {
  const std::vector<int> channel_of = channels_of(sound);
  qm::Json zones = qm::Json::array();
  for (std::size_t i = 0; i < sound.size(); ++i) {
    const ParsedZone& z = *sound[i];
    const auto w = static_cast<std::size_t>(z.wave);
    // A rate kept per wave wins over the zone's own, which serves when there is no list or it is
    // too short.
    const std::int64_t rate = pcm.rates && w < pcm.rates->size() ? (*pcm.rates)[w] : z.sample_rate;
    zones.push_back({{"record", hex_text(z.record)},
                     {"entry", hex_text(std::string_view(z.entry).substr(0, 4))},
                     {"block", hex_text(z.block)},
                     {"wave", z.wave},
                     {"extent", pcm.waves.at(w).second / 2},
                     {"rate", rate},
                     {"channel", channel_of[i]}});
  }
  return zones;
}

}  // namespace

// Needs at least one zone, as the first is read without a check.
qm::Json sound_region(const std::vector<const ParsedZone*>& sound, const PcmView& pcm, SampleStore& store,
                      const std::string& source, std::string_view fallback) {
  const ParsedZone& head = *sound.front();
  const std::string_view block = head.block;
  const std::array<int, 4> keys = entry_key_range(head.entry);
  // The stored byte counts down from key 64: 4 gives root 60, and -70 would give 134, which is
  // held at 127.
  const std::int64_t root = std::clamp<std::int64_t>(64 - s8_at(block, 53), 0, 127);
  // Loop points are byte positions, made relative to the zone's start and halved into frames: a
  // start of 1000 and a loop start of 5000 give frame 2000. The division rounds down, also for a
  // loop point before the start.
  const std::int64_t loop_start = qm::floor_div(head.loop_start - head.start, std::int64_t{2});
  const std::int64_t loop_end = qm::floor_div(head.loop_end - head.start, std::int64_t{2});
  // The longest stated wave length, measured before any cut.
  std::int64_t extent = 0;
  for (const auto* z : sound) extent = std::max(extent, pcm.waves.at(static_cast<std::size_t>(z->wave)).second / 2);
  // The loop length alone decides this; a loop of exactly the limit still counts as a one-shot.
  const bool one_shot = loop_end - loop_start <= ONE_SHOT_LOOP_FRAMES;

  std::vector<std::int16_t> audio = sound_audio(sound, pcm);
  const int channels = static_cast<int>(sound.size());
  // A wave played once ends in the short silent loop that holds it quiet
  // after its last frame: the sample kept is what the zone plays, so a slice
  // of a shared sample comes back as long as it was written.
  if (const auto end = one_shot_end(audio, channels, one_shot, loop_start))
    audio.resize(static_cast<std::size_t>(*end) * static_cast<std::size_t>(channels));
  const std::string title = wav_title(head.name, fallback);
  // Made after the cut, so the key describes the same samples the callback writes.
  const std::string key = audio_key(audio, channels, static_cast<double>(head.sample_rate));
  const auto loop = one_shot ? std::nullopt
                             : std::optional<std::pair<std::int64_t, std::int64_t>>({loop_start, loop_end});
  // The callback borrows the audio, root and loop by reference, so it may run only while this call
  // lasts.
  const fs::path path = store.path_for(key, title, [&](const fs::path& p) {
    write_wav(p, audio, channels, static_cast<int>(head.sample_rate), static_cast<int>(root), loop);
  });
  const std::string stored = path.filename().string();

  qm::Json r = qm::Json::object();
  // An unnamed zone is called after its stored file.
  r["name"] = head.name.empty() ? path.stem().string() : head.name;
  r["absolute_path"] = path.string();
  r["low_key"] = keys[0];
  r["high_key"] = keys[1];
  r["root_key"] = root;
  r["low_vel"] = keys[2];
  r["high_vel"] = keys[3];
  r["volume"] = level_to_db(static_cast<int>(u8_at(block, 25)));
  r["pan"] = sound_pan(sound);
  r["coarse_tune"] = 0;
  r["fine_tune"] = s8_at(block, FINE_TUNE);
  r["loop_mode"] = one_shot ? "loop_off" : "loop_forward";
  // A one-shot shows no loop points here, but its real ones stay under "medeli", where raw_zones
  // needs them to recognise the silent tail.
  r["loop_start"] = one_shot ? qm::Json(nullptr) : qm::Json(loop_start);
  r["loop_end"] = one_shot ? qm::Json(nullptr) : qm::Json(loop_end);
  r["release_trigger"] = (u8_at(block, 2) & RELEASE_FLAG) != 0;
  // The envelope's fields are copied in only when the block has its switch on.
  if (u8_at(block, AEG_SWITCH_OFFSET) & AEG_SWITCH_ON) {
    const qm::Json envelope = adsr_from_block(block);
    for (const auto& [k, v] : envelope.items()) r[k] = v;
  }
  r["channels"] = channels;
  r["sample_rate"] = head.sample_rate;
  r["frames"] = extent;
  r["layerIndex"] = static_cast<std::int64_t>(u8_at(head.record, RECORD_LAYER));
  r["medeli"] = {{"zones", zone_records(sound, pcm)},
                 {"source", source},
                 {"loop", {loop_start, loop_end}},
                 {"root", root},
                 {"keys", {keys[0], keys[1], keys[2], keys[3]}}};
  // The store may have settled on another file name than the title; both are then recorded, so the
  // sound's own name is not lost.
  if (stored != title + ".wav") {
    r["ownSampleName"] = title + ".wav";
    r["ownSampleFile"] = stored;
  }
  qm::model::NormalizeOptions options;
  options.original_reference = head.name;
  options.resolved_path = path.string();
  options.mapping_source = std::string(qm::model::MAPPING_NATIVE);
  options.probe = [](const std::string& p) { return qm::model::probe_audio(p); };
  qm::Json region = qm::model::normalize_region(std::move(r), options);
  // Has to follow normalisation: taken earlier, it could differ from the one worked out when the
  // region is written, and an untouched region would look changed.
  region["medeli"]["fingerprint"] = fingerprint(region);
  return region;
}

}  // namespace qm::formats::medeli
