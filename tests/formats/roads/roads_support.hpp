#pragma once
// Small instruments built by hand for the roads between formats, the
// readings of independent tools, and a region as the round-trip tables
// compare it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../scratch_support.hpp"
#include "common/value.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::roads {

using namespace qm::formats::scratch;

// A 16-bit sine of `frames` frames at `hz`.
inline std::vector<std::int16_t> sine16(std::size_t frames, double hz, int rate = 44100) {
  std::vector<std::int16_t> pcm(frames);
  for (std::size_t i = 0; i < frames; ++i)
    pcm[i] =
        static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate)));
  return pcm;
}

// A 16-bit mono tone of `frames` frames at `hz` in `dir`, made once: a file
// of its own for each pitch.
inline std::string tone_in(const fs::path& dir, double hz, int frames = 8000) {
  fs::create_directories(dir);
  const fs::path p = dir / ("tone" + std::to_string(static_cast<int>(hz)) + ".wav");
  if (!fs::exists(p))
    sh("sox -n -r 44100 -b 16 -c 1 " + q(p) + " synth " + std::to_string(frames) + "s sine " + std::to_string(hz) +
       " vol 0.5");
  return p.string();
}

// A region of the sample at `path`, every velocity, with `fields` over it.
inline Json region(const std::string& path, Json fields) {
  Json r = {{"absolute_path", path}, {"cutFade", false}, {"lovel", 1}, {"hivel", 127}};
  for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
  return r;
}

// The record without the keys the export requests do not carry.
inline Json without(Json record, std::initializer_list<const char*> keys) {
  for (const char* k : keys) record.erase(k);
  return record;
}

// The fields compared, each read from a record as our readers fill it.
enum class Field { Keys, Velocity, Root, Tune, Loop, Pan, RoundRobin, Choke, KeySwitch, Envelope };

inline const char* name_of(Field f) {
  switch (f) {
    case Field::Keys: return "keys";
    case Field::Velocity: return "velocity";
    case Field::Root: return "root";
    case Field::Tune: return "tune";
    case Field::Loop: return "loop";
    case Field::Pan: return "pan";
    case Field::RoundRobin: return "round robin";
    case Field::Choke: return "choke";
    case Field::KeySwitch: return "key switch";
    case Field::Envelope: return "envelope";
  }
  return "?";
}

inline std::int64_t int_field(const Json& r, std::initializer_list<const char*> keys, std::int64_t fallback) {
  for (const char* k : keys) {
    const Json* v = find_key(r, k);
    if (v != nullptr && v->is_number()) return static_cast<std::int64_t>(std::llround(v->get<double>()));
  }
  return fallback;
}

inline double real_field(const Json& r, const char* key) {
  const Json* v = find_key(r, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

inline bool loops(const Json& r) {
  const Json* mode = find_key(r, "loop_mode");
  if (mode == nullptr || !mode->is_string()) return false;
  const std::string m = mode->get<std::string>();
  return m != "loop_off" && m != "off" && m != "no_loop" && m != "one_shot" && !m.empty();
}

// The amplitude envelope: attack, decay and release in seconds, sustain in
// percent.
using Envelope = std::array<double, 4>;

inline std::optional<Envelope> envelope_of(const Json& r) {
  Envelope e{};
  std::size_t i = 0;
  for (const char* key : {"ampeg_attack", "ampeg_decay", "ampeg_sustain", "ampeg_release"}) {
    const Json* v = find_key(r, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    e[i++] = v->get<double>();
  }
  return e;
}

// Two envelopes within 10 % of each other, stage by stage (a millisecond, or
// a tenth of a percent of sustain, counts as none).
inline bool same_envelope(const Envelope& want, const Envelope& got) {
  for (std::size_t i = 0; i < want.size(); ++i)
    if (std::fabs(got[i] - want[i]) > 0.1 * std::fabs(want[i]) + 0.001) return false;
  return true;
}

// A region as the table compares it.
struct Seen {
  std::int64_t lokey, hikey, lovel, hivel, root;
  double cents, pan;
  std::optional<std::pair<std::int64_t, std::int64_t>> loop;
  std::int64_t rr, choke;
  std::string keyswitch;  // keyswitch_keys
  std::optional<Envelope> envelope;
};

// The key switches a region answers to, each as its key number: "c1" and
// 24 name one key, whichever way a writer or reader holds it.
inline std::string keyswitch_keys(const Json& r) {
  std::string label;
  for (std::string_view field : model::KEYSWITCH_FIELDS) {
    const Json* value = find_key(r, std::string(field));
    if (value == nullptr || value->is_null() || (value->is_string() && value->get<std::string>().empty())) continue;
    const auto key = model::sfz_key_number(*value);
    label += (label.empty() ? "" : " ") + std::string(field) + "=" +
             (key                  ? std::to_string(*key)
              : value->is_string() ? value->get<std::string>()
                                   : value->dump());
  }
  return label;
}

inline Seen seen(const Json& r) {
  Seen s;
  s.lokey = int_field(r, {"lokey"}, -1);
  s.hikey = int_field(r, {"hikey"}, -1);
  s.lovel = std::max<std::int64_t>(1, int_field(r, {"lovel"}, 1));  // velocity 0 is a note-off
  s.hivel = int_field(r, {"hivel"}, 127);
  s.root = int_field(r, {"pitch_keycenter"}, -1);
  s.cents = model::tune_cents(r);
  s.pan = real_field(r, "pan");
  if (loops(r)) s.loop = std::make_pair(int_field(r, {"loop_start"}, -1), int_field(r, {"loop_end"}, -1));
  s.rr = int_field(r, {"roundRobinIndex", "seq_position"}, 1);
  s.choke = int_field(r, {"chokeGroup"}, 0);
  s.keyswitch = keyswitch_keys(r);
  s.envelope = envelope_of(r);
  return s;
}

}  // namespace qm::formats::roads
