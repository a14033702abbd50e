/*
 * Reduces a list of region records to the voices heard at each probe point, and reports how two
 * such results differ. The path runs from axes_of, which picks the points, through probe_grid,
 * which turns each region into a voice and keeps those that sound, to compare, which pairs the
 * voices of two grids. Both grids need the same Axes, since a point probed on one side alone would
 * count as a difference wherever something sounds. Sample files are opened and measured along the
 * way, and the measurements are kept in one mutex-guarded cache that lives as long as the process.
 */
#include "probe_grid.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "model/kit_drums.hpp"
#include "model/region_schema.hpp"
#include "model/sf2_region.hpp"

namespace qm::formats::roads::grid {

namespace {

// Tries the keys in the order given and returns the first usable value. A missing or null entry,
// or a string that sfz_key_number can't read, moves on to the next key instead of ending the
// search, so the order of the list is a priority.
std::optional<double> number(const Json& r, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const Json* v = find_key(r, k);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_number()) return v->get<double>();
    if (v->is_string())
      if (const auto key = model::sfz_key_number(*v)) return static_cast<double>(*key);
  }
  return std::nullopt;
}

int whole(const Json& r, std::initializer_list<const char*> keys, int fallback) {
  const auto v = number(r, keys);
  // Rounds to the nearest integer, halves away from zero, so 59.5 gives 60. The finite check comes
  // first because rounding a NaN or an infinity has no defined integer result.
  return v && std::isfinite(*v) ? static_cast<int>(std::llround(*v)) : fallback;
}

std::string lower_text(const Json& r, const char* key) {
  const Json* v = find_key(r, key);
  if (v == nullptr || !v->is_string()) return "";
  std::string s = v->get<std::string>();
  // The character goes in as unsigned char because tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// What a sample's span sounds like, read once per file and span: the same
// span of a file is played by many regions.
struct SpanLook {
  double seconds = 0.0;
  int channels = 0;
  double level_db = -200.0;
  int rate = 44100;
  std::int64_t start = 0;
};

// Measures the span a region plays. With no path, or a file that can't be opened, the default look
// comes back: 0 seconds, 0 channels, -200 dB. The file is opened even when the result is cached,
// because the trim depends on its frame count and the trim is part of the cache key.
SpanLook look_at_span(const Json& r) {
  static std::mutex lock;
  static std::map<std::string, SpanLook> seen;
  SpanLook look;
  const Json* path = find_key(r, "absolute_path");
  if (path == nullptr || !path->is_string()) return look;
  SF_INFO info{};
  SNDFILE* f = sf_open(path->get<std::string>().c_str(), SFM_READ, &info);
  if (f == nullptr) return look;
  const auto [start, end] = model::region_trim(r, info.frames);
  const std::string key = path->get<std::string>() + "|" + std::to_string(start) + "|" + std::to_string(end) + "|" +
                          std::to_string(info.frames);
  {
    // The lock covers the lookup only, not the decoding below. Two threads may therefore measure
    // the same span at once; emplace then keeps the first entry, and both hold equal values.
    std::lock_guard<std::mutex> held(lock);
    if (const auto at = seen.find(key); at != seen.end()) {
      sf_close(f);
      return at->second;
    }
  }
  look.rate = info.samplerate > 0 ? info.samplerate : 44100;
  look.channels = info.channels;
  look.start = start;
  look.seconds = static_cast<double>(std::max<std::int64_t>(0, end - start)) / look.rate;
  double sum = 0.0;
  std::int64_t n = 0;
  if (end > start && sf_seek(f, start, SEEK_SET) >= 0) {
    sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    // sf_readf_double counts frames, not samples, so the block needs 4096 times the channel count.
    std::vector<double> block(static_cast<std::size_t>(4096 * std::max(1, info.channels)));
    std::int64_t left = end - start;
    while (left > 0) {
      const sf_count_t want = std::min<std::int64_t>(left, 4096);
      const sf_count_t got = sf_readf_double(f, block.data(), want);
      // A file that ends early, or a read error, stops the loop; the level is then taken from the
      // samples read so far, while seconds still reflects the trimmed length.
      if (got <= 0) break;
      for (sf_count_t i = 0; i < got * info.channels; ++i) sum += block[static_cast<std::size_t>(i)] * block[i];
      n += got * info.channels;
      left -= got;
    }
  }
  sf_close(f);
  // Mean square over the samples of all channels, in dB of full scale: a constant 0.5 has a mean
  // square of 0.25, about -6 dB. Pure silence would be log10 of zero, so it keeps the -200
  // default.
  if (n > 0 && sum > 0.0) look.level_db = 10.0 * std::log10(sum / static_cast<double>(n));
  std::lock_guard<std::mutex> held(lock);
  seen.emplace(key, look);
  return look;
}

// A region's key-independent voice and where it sounds.
struct Placed {
  Voice voice;
  // Points into the caller's Json, which must outlive this record: probe_grid reads the region
  // again through it for the pitch on each key.
  const Json* region = nullptr;
  int lokey = 0, hikey = 127, lovel = 1, hivel = 127;
  std::optional<std::pair<int, int>> state;     // key-switch keys it answers to
  std::optional<int> state_default;             // the switch in force before any is pressed
  std::optional<std::pair<int, int>> previous;  // previous notes it answers to
};

// Gathers everything about a region that is the same on every key. The voice's cents stay 0 here
// and are filled in per key by probe_grid.
Placed place(const Json& r) {
  Placed p;
  p.region = &r;
  // "key" comes last in both lists, so it fills only the bounds that are absent: key 60 alone
  // gives 60 to 60, while lokey 48 with key 60 gives 48 to 60.
  p.lokey = whole(r, {"lokey", "low_key", "key"}, 0);
  p.hikey = whole(r, {"hikey", "high_key", "key"}, 127);
  p.lovel = std::max(1, whole(r, {"lovel", "low_vel"}, 1));
  p.hivel = whole(r, {"hivel", "high_vel"}, 127);
  Voice& v = p.voice;
  const SpanLook look = look_at_span(r);
  v.seconds = look.seconds;
  v.channels = look.channels;
  v.level_db = look.level_db;
  const Json* mode = find_key(r, "loop_mode");
  std::string loop = "loop_off";
  // A loop mode that can't be interpreted throws; the region then counts as unlooped and the rest
  // of it is still compared.
  try {
    loop = model::canonical_loop_mode(mode != nullptr ? *mode : Json(nullptr), r.value("loop_start", Json()),
                                      r.value("loop_end", Json()));
  } catch (const std::exception&) {
  }
  v.loop = loop == "loop_off" ? "off" : loop;
  if (v.loop != "off") {
    // Loop points are frames of the whole file, so the span's start is taken off first. With a
    // start of 1000, a loop_start of 45100 and a rate of 44100, the loop begins at 1.0 s.
    v.loop_start = (number(r, {"loop_start"}).value_or(0.0) - static_cast<double>(look.start)) / look.rate;
    v.loop_end = (number(r, {"loop_end"}).value_or(0.0) - static_cast<double>(look.start)) / look.rate;
  }
  v.envelope = {number(r, {"ampeg_attack"}).value_or(0.0), number(r, {"ampeg_decay"}).value_or(0.0),
                number(r, {"ampeg_sustain"}).value_or(100.0), number(r, {"ampeg_release"}).value_or(0.001)};
  v.pan = number(r, {"pan"}).value_or(0.0);
  v.volume = number(r, {"volume", "gain_db", "gainDb"}).value_or(0.0);
  v.choke = whole(r, {"chokeGroup"}, 0);
  const std::string trigger = lower_text(r, "trigger");
  const std::string articulation = model::sf2_region_articulation(r);
  // The tests run in priority order: a release take stays "release" even if its articulation
  // begins with legato, and an articulation of legato wins over a trigger of "first".
  if (trigger == "release" || trigger == "release_key" || model::is_release_take(r)) v.trigger = "release";
  else if (trigger == "legato" || articulation.rfind("legato", 0) == 0) v.trigger = "legato";
  else if (trigger == "first") v.trigger = "first";
  else v.trigger = "attack";
  v.turn = model::sf2_region_has_round_robin(r) ? model::sf2_region_rr(r) : 1;
  // A transition names the notes it comes from; a key switch the keys that
  // choose it.
  const auto prev = number(r, {"sw_previous"});
  const auto lolast = number(r, {"sw_lolast"}), hilast = number(r, {"sw_hilast"});
  // sw_lolast and sw_hilast have two readings. On a legato region without sw_previous they bound
  // the previous note; on a region that has neither they bound the key switch. A lone sw_lolast of
  // 60 thus means previous notes 60 to 127 in the first case and switch keys 60 to 127 in the
  // second.
  if (prev) {
    p.previous = std::make_pair(static_cast<int>(*prev), static_cast<int>(*prev));
  } else if (v.trigger == "legato" && (lolast || hilast)) {
    p.previous = std::make_pair(static_cast<int>(lolast.value_or(0)), static_cast<int>(hilast.value_or(127)));
  }
  v.legato = p.previous.has_value() || v.trigger == "legato";
  const auto last = number(r, {"sw_last"});
  if (last) p.state = std::make_pair(static_cast<int>(*last), static_cast<int>(*last));
  else if (!p.previous && (lolast || hilast))
    p.state = std::make_pair(static_cast<int>(lolast.value_or(0)), static_cast<int>(hilast.value_or(127)));
  if (const auto d = number(r, {"sw_default"})) p.state_default = static_cast<int>(*d);
  v.switched = p.state.has_value();
  return p;
}

// Decides whether a region answers to a probe. Key and velocity bounds are inclusive, and every
// condition the region carries must hold.
bool sounds(const Placed& p, const Probe& at) {
  if (at.key < p.lokey || at.key > p.hikey || at.velocity < p.lovel || at.velocity > p.hivel) return false;
  if (p.state) {
    // With no switch pressed in the probe, the region's own default stands in. A switched region
    // with no default stays silent until a probe presses a key in its range.
    const std::optional<int> state = at.state ? at.state : p.state_default;
    if (!state || *state < p.state->first || *state > p.state->second) return false;
  }
  if (p.previous) {
    if (!at.previous || *at.previous < p.previous->first || *at.previous > p.previous->second) return false;
  } else if (p.voice.trigger == "legato") {
    // A legato region that names no previous notes answers to any of them, but still needs one.
    if (!at.previous) return false;
  } else if (p.voice.trigger == "first" && at.previous) {
    return false;
  }
  return true;
}

// Averages the two powers instead of adding them, to match look_at_span, which averages over a
// stereo file's channels: two halves at -12 dB give -12, not -9.
double sum_db(double a, double b) {
  return 10.0 * std::log10((std::pow(10.0, a / 10.0) + std::pow(10.0, b / 10.0)) / 2.0);
}

// Whether two halves play alike but for their pan: over the same span,
// with the same loop, envelope, level and turn, a few cents apart at most
// (a bank's slight chorus). Halves that loop, decay or sound apart are two
// voices, each compared as it plays.
bool play_alike(const Voice& a, const Voice& b) {
  constexpr double frames = 0.002;  // seconds: a rate's rounding of a span
  // The gain in volume is compared here, but not the measured level_db, so halves whose audio
  // differs in loudness can still join.
  if (std::fabs(a.seconds - b.seconds) > frames || std::fabs(a.cents - b.cents) > 3.0 || a.loop != b.loop ||
      a.trigger != b.trigger || a.turn != b.turn || a.choke != b.choke || std::fabs(a.volume - b.volume) > 0.1)
    return false;
  if (a.loop != "off" &&
      (std::fabs(a.loop_start - b.loop_start) > frames || std::fabs(a.loop_end - b.loop_end) > frames))
    return false;
  // The tolerance is 0.001 plus a thousandth of the larger value, in the stage's own unit: 0.003 s
  // for a 2 s release, about 0.1 for a sustain of 100 percent.
  for (std::size_t i = 0; i < 4; ++i)
    if (std::fabs(a.envelope[i] - b.envelope[i]) > 1e-3 + 1e-3 * std::max(a.envelope[i], b.envelope[i])) return false;
  return true;
}

// The two mono halves of a stereo sample, panned apart, play as the stereo
// sample does: one voice of two channels.
// With `centred`, halves that both play in the middle are joined too: the
// two halves of a sample whose pan a writer left out.
void join_stereo_halves(std::vector<Voice>& voices, bool centred = false) {
  for (std::size_t i = 0; i < voices.size(); ++i) {
    Voice& a = voices[i];
    // The outer loop looks only for the left half (pan -40 or lower) or, with centred, a half in
    // the middle, so a panned pair is found from one side only.
    if (a.channels != 1 || (a.pan > -40.0 && !(centred && std::fabs(a.pan) < 1.0))) continue;
    for (std::size_t j = 0; j < voices.size(); ++j) {
      Voice& b = voices[j];
      if (j == i || b.channels != 1) continue;
      // The pans must also mirror each other within 5: -100 joins with 97 but not with 90.
      const bool apart = b.pan >= 40.0 && std::fabs(a.pan + b.pan) <= 5.0;
      const bool middle = centred && std::fabs(a.pan) < 1.0 && std::fabs(b.pan) < 1.0;
      if (!apart && !middle) continue;
      if (!play_alike(a, b)) continue;
      // The copies must be taken before the lines below change a, so that halves keeps each mono
      // voice with its own pan and level for compare to split out later.
      a.halves = {a, b};
      a.channels = 2;
      a.pan = 0.0;
      a.level_db = sum_db(a.level_db, b.level_db);
      voices.erase(voices.begin() + static_cast<std::ptrdiff_t>(j));
      // Erasing an earlier element moves the joined voice down one place. Stepping i back keeps
      // the loop from skipping the next voice: with i 3 and j 1, the joined voice is now at 2 and
      // the loop goes on at 3.
      if (j < i) --i;
      break;
    }
  }
}

// The small addition lets a difference that equals the tolerance pass in spite of floating-point
// rounding.
bool near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance + 1e-9; }

// Lists the properties in which two voices lie further apart than the resolution allows. The
// arguments are not interchangeable: a is the voice before, whose level decides whether levels are
// compared and whose volume is passed to volume_held.
std::set<Kind> kinds_apart(const Voice& a, const Voice& b, const Resolution& res) {
  std::set<Kind> out;
  // The fixed and relative parts add up: a 3 s span with the defaults may differ by 0.002 + 0.03 =
  // 0.032 s. Loop points use the same allowance.
  const double span_tolerance = res.span_seconds + res.span_fraction * std::max(a.seconds, b.seconds);
  if (!near(a.seconds, b.seconds, span_tolerance) || a.channels != b.channels ||
      (a.level_db > -90.0 && !near(a.level_db, b.level_db, res.level_db)))
    out.insert(Kind::Sample);
  if (!near(a.cents, b.cents, res.cents)) out.insert(Kind::Pitch);
  if (a.loop != b.loop || (a.loop != "off" && (!near(a.loop_start, b.loop_start, span_tolerance) ||
                                               !near(a.loop_end, b.loop_end, span_tolerance))))
    out.insert(Kind::Loop);
  // A decay into a full sustain is not heard.
  const bool held = a.envelope[2] >= 99.9 && b.envelope[2] >= 99.9;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i == 1 && held) continue;
    const double tolerance = i == 2 ? res.sustain_percent
                                    : res.envelope_seconds +
                                          res.envelope_fraction * std::max(a.envelope[i], b.envelope[i]);
    if (!near(a.envelope[i], b.envelope[i], tolerance)) out.insert(Kind::Envelope);
  }
  if (!near(a.pan, b.pan, res.pan)) out.insert(Kind::Pan);
  const double volume_held = res.volume_held ? res.volume_held(a.volume) : a.volume;
  if (res.compare_volume && !near(a.volume, b.volume, res.volume_db) && !near(volume_held, b.volume, res.volume_db))
    out.insert(Kind::Volume);
  // Only whether a voice is choked at all matters here, so choke groups may be renumbered without
  // counting as a difference.
  if ((a.choke == 0) != (b.choke == 0)) out.insert(Kind::Choke);
  if (a.trigger != b.trigger) out.insert(Kind::Trigger);
  if (a.turn != b.turn) out.insert(Kind::RoundRobin);
  return out;
}

std::string voice_text(const Voice& v) {
  std::ostringstream out;
  out << "{" << v.seconds << " s x" << v.channels << " " << std::lround(v.level_db) << " dB, " << v.cents << " c, "
      << v.loop;
  if (v.loop != "off") out << " " << v.loop_start << "-" << v.loop_end;
  out << ", env " << v.envelope[0] << "/" << v.envelope[1] << "/" << v.envelope[2] << "/" << v.envelope[3] << ", pan "
      << v.pan << ", vol " << v.volume << ", choke " << v.choke << ", " << v.trigger << " #" << v.turn << "}";
  return out.str();
}

std::string probe_text(const Probe& p) {
  std::string s = "key " + std::to_string(p.key) + " vel " + std::to_string(p.velocity);
  if (p.state) s += " switch " + std::to_string(*p.state);
  if (p.previous) s += " from " + std::to_string(*p.previous);
  return s;
}

std::string voices_text(const std::vector<Voice>& voices) {
  std::string s = "[";
  for (const Voice& v : voices) s += (s.size() > 1 ? ", " : "") + voice_text(v);
  return s + "]";
}

}  // namespace

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::Voices: return "voices";
    case Kind::RoundRobin: return "round robin";
    case Kind::KeySwitch: return "key switch";
    case Kind::Legato: return "legato";
    case Kind::Sample: return "sample";
    case Kind::Pitch: return "pitch";
    case Kind::Loop: return "loop";
    case Kind::Envelope: return "envelope";
    case Kind::Pan: return "pan";
    case Kind::Volume: return "volume";
    case Kind::Choke: return "choke";
    case Kind::Trigger: return "trigger";
    case Kind::Count: break;
  }
  return "?";
}

// Chooses probe points that reach each velocity layer and key switch without trying every value.
// Layers starting at 1 and 80 give velocities 1, 80 and 127; the sets remove duplicates and sort.
Axes axes_of(const Json& regions) {
  Axes axes;
  std::set<int> velocities{127}, states, previous;
  bool legato = false;
  for (const Json& r : regions) {
    const Placed p = place(r);
    velocities.insert(std::clamp(p.lovel, 1, 127));
    if (p.state) {
      // Only the two ends of a switch range are probed: 24 to 26 adds 24 and 26.
      states.insert(p.state->first);
      if (p.state->second != p.state->first) states.insert(p.state->second);
    }
    legato = legato || p.previous.has_value() || p.voice.trigger == "legato";
  }
  // A legato note may come from any note: a writer that narrows or shifts
  // the notes a transition answers to is heard where the source's is not.
  if (legato)
    for (int n = 0; n < 128; ++n) previous.insert(n);
  axes.velocities.assign(velocities.begin(), velocities.end());
  // The list already holds an empty state, so the instrument is also probed with no switch
  // pressed, where the defaults apply. The previous notes below likewise keep their empty entry.
  for (int s : states) axes.states.emplace_back(s);
  for (int n : previous) axes.previous.emplace_back(n);
  return axes;
}

// Tries every region at every combination of key and axis values. Legato makes this much larger:
// 128 keys, 3 velocities, 1 state and 129 previous entries come to 49,536 probes.
Grid probe_grid(const Json& regions, const Axes& axes) {
  std::vector<Placed> placed;
  for (const Json& r : regions)
    if (r.is_object()) placed.push_back(place(r));
  Grid grid;
  for (int key = 0; key < 128; ++key)
    for (int velocity : axes.velocities)
      for (const auto& state : axes.states)
        for (const auto& previous : axes.previous) {
          const Probe at{key, velocity, state, previous};
          std::vector<Voice> voices;
          for (const Placed& p : placed) {
            if (!sounds(p, at)) continue;
            Voice v = p.voice;
            // The pitch has to be set before the halves are joined, because play_alike refuses
            // halves more than 3 cents apart.
            v.cents = model::key_shift_cents(*p.region, key) + model::tune_cents(*p.region);
            voices.push_back(std::move(v));
          }
          join_stereo_halves(voices);
          // A silent probe gets no entry; compare reads a missing entry as an empty list of
          // voices.
          if (!voices.empty()) grid.emplace(at, std::move(voices));
        }
  return grid;
}

// Works through each probe in two stages: first it tries to bring both sides to the same number of
// voices, then it pairs the voices and collects the kinds in which they differ.
Differences compare(const Grid& before, const Grid& after, const Resolution& res) {
  Differences d;
  const auto note = [&](Kind kind, const Probe& at, const std::string& text) {
    // The text is stored only when the count was still zero. Probes are visited in sorted order,
    // so the example kept is the one with the lowest key, then the lowest velocity.
    if (d.count[kind]++ == 0) d.first[kind] = probe_text(at) + ": " + text;
  };
  // The union of both grids is needed so that a probe that sounds on one side only is still
  // examined.
  std::set<Probe> probes;
  for (const auto& [at, v] : before) probes.insert(at);
  for (const auto& [at, v] : after) probes.insert(at);
  static const std::vector<Voice> none;
  for (const Probe& at : probes) {
    const auto b_at = before.find(at);
    const auto a_at = after.find(at);
    // These are copies because the steps below may replace them with joined or split voices; the
    // text in both is built first and shows the voices as the grids hold them.
    std::vector<Voice> b = b_at == before.end() ? none : b_at->second;
    std::vector<Voice> a = a_at == after.end() ? none : a_at->second;
    const std::string both = "before " + voices_text(b) + " after " + voices_text(a);
    if (a.size() != b.size()) {
      // A stereo sample's halves left centred play as its two channels
      // summed in the middle: its pan is what was lost.
      const auto stereo = [](const std::vector<Voice>& voices) {
        return std::any_of(voices.begin(), voices.end(), [](const Voice& v) { return v.channels == 2; });
      };
      // The joins are tried on copies and kept only if the counts then agree. One stereo voice
      // before against two centred mono voices after becomes one against one: a pan difference is
      // noted and the other properties are still compared.
      std::vector<Voice> a2 = a, b2 = b;
      if (stereo(b)) join_stereo_halves(a2, true);
      if (stereo(a)) join_stereo_halves(b2, true);
      if (a2.size() == b2.size()) {
        note(Kind::Pan, at, both);
        a = std::move(a2);
        b = std::move(b2);
      }
    }
    if (a.size() != b.size()) {
      // Halves that play alike on one side and apart on the other (a writer
      // that tunes or loops them alike, or apart) are compared half by half.
      const auto split = [](const std::vector<Voice>& voices) {
        std::vector<Voice> out;
        for (const Voice& v : voices)
          if (v.halves.empty()) out.push_back(v);
          else out.insert(out.end(), v.halves.begin(), v.halves.end());
        return out;
      };
      std::vector<Voice> a2 = split(a), b2 = split(b);
      // If splitting doesn't even out the counts, the unsplit voices stay and the mismatch is
      // reported below.
      if (a2.size() == b2.size()) {
        a = std::move(a2);
        b = std::move(b2);
      }
    }
    if (a.size() != b.size()) {
      const std::vector<Voice>& more = a.size() > b.size() ? a : b;
      const bool turns = std::any_of(more.begin(), more.end(), [](const Voice& v) { return v.turn > 1; });
      const bool switched = std::any_of(b.begin(), b.end(), [](const Voice& v) { return v.switched; });
      const bool legato = std::any_of(b.begin(), b.end(), [](const Voice& v) { return v.legato; }) ||
                          std::any_of(a.begin(), a.end(), [](const Voice& v) { return v.legato; });
      // One kind is noted for the mismatch, the most specific first. Three plain attack voices
      // with turns 1 to 3 before and one after give a round robin difference. With unequal counts
      // there is no full pairing, so the probe ends here.
      note(switched ? Kind::KeySwitch : legato ? Kind::Legato : turns ? Kind::RoundRobin : Kind::Voices, at, both);
      continue;
    }
    // Each voice before matched with the voice after it differs least from.
    std::vector<bool> used(a.size(), false);
    std::set<Kind> kinds;
    for (const Voice& v : b) {
      // The sizes are equal by now, so an unused voice is always left and best ends up a valid
      // index. Closeness is the number of differing kinds, not their size; on a tie the earlier
      // voice wins, and a pairing once made is not revisited.
      std::size_t best = a.size();
      std::set<Kind> best_kinds;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (used[i]) continue;
        std::set<Kind> apart = kinds_apart(v, a[i], res);
        if (best == a.size() || apart.size() < best_kinds.size()) {
          best = i;
          best_kinds = std::move(apart);
        }
      }
      used[best] = true;
      kinds.insert(best_kinds.begin(), best_kinds.end());
    }
    // Collecting into a set first means a kind shared by several pairs is noted once in this loop,
    // not once per pair.
    for (Kind k : kinds) note(k, at, both);
  }
  return d;
}

// Gives one line per kind, in the order of the enum, and an empty string when nothing differs.
// Every kind in count needs an entry in first, or at() throws; compare fills the two together.
std::string Differences::text() const {
  std::string s;
  for (const auto& [kind, n] : count)
    s += std::string(name_of(kind)) + ": " + std::to_string(n) + " probe(s), first " + first.at(kind) + "\n";
  return s;
}

}  // namespace qm::formats::roads::grid
