#include "formats/sf2/sf2_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/sf2/sf2_drum_mode.hpp"
#include "model/extracted_wav.hpp"
#include "model/sf2_units.hpp"

namespace qm::formats::sf2 {

namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "SF2";
constexpr double IMPORT_ATTACK_SECONDS = 0.0;
constexpr double IMPORT_RELEASE_SECONDS = 0.1;
constexpr std::uint16_t SAMPLE_MONO = 1, SAMPLE_RIGHT = 2, SAMPLE_LEFT = 4;
constexpr std::uint16_t SAMPLE_COMPRESSED = 0x10, SAMPLE_ROM = 0x8000;

void say(const std::string& message) { log_line(TAG, message); }

std::uint32_t u32(std::string_view d, std::size_t at) {
  if (at + 4 > d.size()) throw ValueError("record too short to unpack");
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}
std::uint16_t u16(std::string_view d, std::size_t at) {
  if (at + 2 > d.size()) throw ValueError("record too short to unpack");
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}

// Bytes before the first zero byte, bytes above 0x7F dropped.
std::string decode_name(std::string_view field) {
  field = field.substr(0, field.find('\0'));
  std::string out;
  for (char c : field)
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  return out;
}

struct Chunks {
  std::optional<std::string_view> smpl, sm24;
  std::map<std::string, std::string_view> pdta;
};

// Steps over the subchunks of one list body; sizes past the end are cut.
template <typename Fn>
void walk_subchunks(std::string_view body, Fn&& fn) {
  std::uint64_t at = 0;
  while (at + 8 <= body.size()) {
    const std::uint32_t size = u32(body, at + 4);
    const std::uint64_t end = std::min<std::uint64_t>(at + 8 + size, body.size());
    fn(body.substr(at, 4), body.substr(at + 8, end - (at + 8)));
    at += 8ULL + size + (size & 1);
  }
}

Chunks walk_chunks(std::string_view data) {
  Chunks chunks;
  std::uint64_t idx = 12;
  while (idx < data.size()) {
    if (idx + 8 > data.size()) break;
    const std::string_view id = data.substr(idx, 4);
    const std::uint32_t size = u32(data, idx + 4);
    if (id == "LIST" && idx + 12 <= data.size()) {
      const std::string_view type = data.substr(idx + 8, 4);
      const std::uint64_t end = std::min<std::uint64_t>(idx + 8 + size, data.size());
      const std::string_view body = end > idx + 12 ? data.substr(idx + 12, end - (idx + 12)) : std::string_view();
      if (type == "sdta") {
        walk_subchunks(body, [&](std::string_view sub, std::string_view sub_body) {
          if (sub == "smpl") chunks.smpl = sub_body;
          if (sub == "sm24") chunks.sm24 = sub_body;
        });
      } else if (type == "pdta") {
        walk_subchunks(body, [&](std::string_view sub, std::string_view sub_body) {
          chunks.pdta[std::string(sub)] = sub_body;
        });
      }
    }
    idx += 8ULL + size + (size & 1);
  }
  return chunks;
}

struct SampleHeader {
  std::string name;
  std::uint32_t start, end, start_loop, end_loop, rate;
  int original_pitch, pitch_correction;
  std::uint16_t link, type;
};

struct Instrument {
  std::string name;
  std::uint32_t bag, next_bag;
};

struct InstZone {
  GeneratorMap gens;
  std::int64_t sample_id;
};
struct ZoneSet {
  GeneratorMap global;
  std::vector<InstZone> zones;
};
struct PresetZone {
  GeneratorMap gens;
  std::int64_t instrument;
};
struct Preset {
  std::string name;
  std::int64_t preset;
  Json bank;  // null for the instrument-order stand-in
  GeneratorMap global_gens;
  std::vector<PresetZone> zones;
};

std::string_view pdta_or_empty(const Chunks& c, const char* id) {
  const auto it = c.pdta.find(id);
  return it == c.pdta.end() ? std::string_view() : it->second;
}

std::vector<SampleHeader> read_sample_headers(std::string_view raw) {
  std::vector<SampleHeader> out;
  for (std::size_t off = 0; raw.size() > 46 && off < raw.size() - 46; off += 46) {
    const std::string_view r = raw.substr(off, 46);
    SampleHeader h{decode_name(r.substr(0, 20)),
                   u32(r, 20),
                   u32(r, 24),
                   u32(r, 28),
                   u32(r, 32),
                   std::max<std::uint32_t>(1, u32(r, 36)),
                   static_cast<unsigned char>(r[40]),
                   static_cast<signed char>(r[41]),
                   u16(r, 42),
                   u16(r, 44)};
    if (h.name.empty()) h.name = "smp" + std::to_string(out.size());
    out.push_back(std::move(h));
  }
  return out;
}

// Zones of one bag range: generator `id_op` names the target (sample or
// instrument); the first zone without it is the global zone, later ones drop.
template <typename Zone, typename BagGens>
void gather_zones(std::uint64_t start, std::uint64_t end, std::size_t bag_count, BagGens&& bag_gens, int id_op,
                  GeneratorMap& global, std::vector<Zone>& zones) {
  bool first = true;
  for (std::uint64_t b = start; b < end; ++b) {
    if (b + 1 >= bag_count) break;
    GeneratorMap gens;
    std::optional<std::int64_t> target;
    bag_gens(b, [&](int op, std::int64_t amount) {
      if (op == id_op)
        target = amount;
      else
        gens[op] = amount;
    });
    if (!target) {
      if (first) global = gens;
    } else {
      zones.push_back({std::move(gens), *target});
    }
    first = false;
  }
}

struct PresetTables {
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::uint32_t>> headers;  // name, preset, bank, bag
  std::vector<std::uint32_t> pbags;
  std::vector<std::pair<int, std::int64_t>> pgens;
};

std::optional<PresetTables> read_preset_tables(const Chunks& c) {
  const std::string_view phdr = pdta_or_empty(c, "phdr"), pbag = pdta_or_empty(c, "pbag"),
                         pgen = pdta_or_empty(c, "pgen");
  if (phdr.empty() || pbag.empty() || pgen.empty()) return std::nullopt;
  PresetTables t;
  for (std::size_t off = 0; off + 38 <= phdr.size(); off += 38)
    t.headers.emplace_back(decode_name(phdr.substr(off, 20)), u16(phdr, off + 20), u16(phdr, off + 22),
                           u16(phdr, off + 24));
  if (t.headers.size() < 2) return std::nullopt;
  for (std::size_t off = 0; off + 2 <= pbag.size(); off += 4) t.pbags.push_back(u16(pbag, off));
  for (std::size_t off = 0; off + 4 <= pgen.size(); off += 4) t.pgens.emplace_back(u16(pgen, off), u16(pgen, off + 2));
  return t;
}

template <typename Fn>
void for_preset_bag_gens(const PresetTables& t, std::uint64_t b, Fn&& fn) {
  const std::uint64_t from = t.pbags[b], to = std::min<std::uint64_t>(t.pbags[b + 1], t.pgens.size());
  for (std::uint64_t g = from; g < to; ++g) fn(t.pgens[g].first, t.pgens[g].second);
}

std::vector<Preset> parse_presets(const Chunks& c) {
  try {
    const auto t = read_preset_tables(c);
    if (!t) return {};
    std::vector<Preset> out;
    for (std::size_t i = 0; i + 1 < t->headers.size(); ++i) {
      const auto& [name, number, bank, bag] = t->headers[i];
      Preset p{name, number, bank, {}, {}};
      const std::uint64_t end = std::get<3>(t->headers[i + 1]);
      gather_zones(bag, end, t->pbags.size(), [&](std::uint64_t b, auto&& fn) { for_preset_bag_gens(*t, b, fn); },
                   GEN_INSTRUMENT, p.global_gens, p.zones);
      out.push_back(std::move(p));
    }
    return out;
  } catch (const std::exception& error) {
    say(std::string("Preset hierarchy scan skipped (") + error.what() + ")");
    return {};
  }
}

std::string layer_group_name_of(const fs::path& input) {
  const std::string text = input.string();
  const std::size_t slash = text.rfind('/');
  const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || base.find_first_not_of('.') >= dot) return base;
  return base.substr(0, dot);
}

std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

// Sample points of [first, last) as integers: 16-bit, or 24-bit with sm24.
struct PointReader {
  std::string_view smpl;
  std::optional<std::string_view> sm24;
  std::vector<std::int32_t> operator()(std::uint64_t first, std::uint64_t last) const {
    const std::uint64_t words = smpl.size() / 2;
    last = std::min(last, words);
    std::vector<std::int32_t> out;
    if (first >= last) return out;
    out.resize(last - first);
    for (std::uint64_t i = first; i < last; ++i) {
      const auto hi = static_cast<std::int16_t>(u16(smpl, i * 2));
      out[i - first] = sm24 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(hi) << 8 |
                                                        static_cast<unsigned char>((*sm24)[i]))
                            : hi;
    }
    return out;
  }
};

std::int64_t gen_or(const GeneratorMap& gens, int op, std::int64_t fallback) {
  const auto it = gens.find(op);
  return it == gens.end() ? fallback : it->second;
}
std::int64_t address_offset(const GeneratorMap& gens, int fine, int coarse) {
  return signed16(gen_or(gens, fine, 0)) + 32768 * signed16(gen_or(gens, coarse, 0));
}

struct Extracted {
  std::string filename;
  fs::path path;
  std::int64_t frames;
};

struct Import {
  fs::path input_path;
  fs::path output_dir;
  std::string data;
  std::vector<SampleHeader> samples;
  std::vector<Instrument> instruments;
  std::vector<std::string> names;
  std::vector<ZoneSet> zone_sets;
  std::vector<Preset> presets;
  std::string layer_group_name;
  fs::path samples_dir;
  PointReader points;
  int bits = 16;
  std::set<std::string> used_wav_names;
  std::map<std::pair<std::int64_t, std::int64_t>, Extracted> wav_cache;
  std::set<std::int64_t> compressed_named;
  std::int64_t zones_seen = 0, zones_skipped = 0;
  Json regions = Json::array();
  std::vector<std::tuple<std::size_t, std::size_t, int>> layer_keys;

  std::optional<Json> run();
  bool read_tables();
  void name_instruments();
  void gather_instrument_zones(std::string_view ibag_raw, std::string_view igen_raw);
  std::optional<Extracted> extract(std::int64_t sample_id, std::optional<std::int64_t> linked_id);
  void convert(std::size_t preset_index, std::size_t preset_zone_index, std::size_t inst_idx);
  Json result();
};

bool Import::read_tables() {
  data = read_file(input_path);
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "sfbk") != 0) {
    say("Not a valid SF2 file: " + input_path.string());
    return false;
  }
  const Chunks chunks = walk_chunks(data);
  if (!chunks.smpl) {
    say("No smpl chunk found.");
    return false;
  }
  std::optional<std::string_view> sm24 = chunks.sm24;
  if (sm24 && sm24->size() < chunks.smpl->size() / 2) sm24.reset();
  points = {*chunks.smpl, sm24};
  bits = sm24 ? 24 : 16;
  if (chunks.pdta.empty()) {
    say("No pdta chunk found.");
    return false;
  }
  const std::string_view shdr = pdta_or_empty(chunks, "shdr"), igen = pdta_or_empty(chunks, "igen"),
                         ibag = pdta_or_empty(chunks, "ibag"), inst = pdta_or_empty(chunks, "inst");
  if (shdr.empty() || igen.empty() || ibag.empty() || inst.empty()) {
    say("Missing required pdta subchunk(s).");
    return false;
  }
  samples = read_sample_headers(shdr);
  if (ibag.size() % 4 == 1) throw ValueError("ibag table ends in a partial record");
  if (igen.size() % 4 != 0) throw ValueError("igen table ends in a partial record");
  const std::size_t ibag_count = (ibag.size() + 3) / 4;
  for (std::size_t off = 0; inst.size() > 22 && off < inst.size() - 22; off += 22) {
    const std::uint32_t next =
        off + 44 <= inst.size() ? u16(inst, off + 42) : static_cast<std::uint32_t>(ibag_count > 0 ? ibag_count - 1 : 0);
    instruments.push_back({decode_name(inst.substr(off, 20)), u16(inst, off + 20), next});
  }
  layer_group_name = layer_group_name_of(input_path);
  say("Loaded: " + std::to_string(instruments.size()) + " instruments, " + std::to_string(samples.size()) +
      " samples \u2014 " + input_path.string());
  say("Layer group name: " + quoted(layer_group_name));
  name_instruments();
  if (output_dir.empty()) throw ValueError("no output folder for the extracted samples");
  samples_dir = output_dir / "Samples";
  fs::create_directories(samples_dir);
  gather_instrument_zones(ibag, igen);
  presets = parse_presets(chunks);
  if (presets.empty()) {
    say("No preset hierarchy; falling back to instrument order.");
    Preset all{"", 0, nullptr, {}, {}};
    for (std::size_t i = 0; i < instruments.size(); ++i) all.zones.push_back({{}, static_cast<std::int64_t>(i)});
    presets.push_back(std::move(all));
  }
  return true;
}

void Import::name_instruments() {
  std::map<std::string, int> counts;
  for (const auto& inst : instruments) {
    std::string clean = inst.name;
    const auto blank = [](char ch) { return std::strchr(" \t\n\v\f\r\x1c\x1d\x1e\x1f", ch) != nullptr && ch != 0; };
    while (!clean.empty() && blank(clean.front())) clean.erase(clean.begin());
    while (!clean.empty() && blank(clean.back())) clean.pop_back();
    if (clean.empty()) clean = "SF2 Layer " + std::to_string(names.size() + 1);
    const auto it = counts.find(clean);
    if (it != counts.end())
      names.push_back(clean + " " + std::to_string(++it->second));
    else {
      counts[clean] = 1;
      names.push_back(clean);
    }
  }
}

void Import::gather_instrument_zones(std::string_view ibag_raw, std::string_view igen_raw) {
  std::vector<std::uint32_t> ibags;
  for (std::size_t off = 0; off < ibag_raw.size(); off += 4) ibags.push_back(u16(ibag_raw, off));
  const std::size_t igen_count = igen_raw.size() / 4;
  for (const auto& inst : instruments) {
    ZoneSet set;
    gather_zones(
        inst.bag, inst.next_bag, ibags.size(),
        [&](std::uint64_t b, auto&& fn) {
          const std::uint64_t to = std::min<std::uint64_t>(ibags[b + 1], igen_count);
          for (std::uint64_t g = ibags[b]; g < to; ++g) fn(u16(igen_raw, g * 4), u16(igen_raw, g * 4 + 2));
        },
        GEN_SAMPLE_ID, set.global, set.zones);
    zone_sets.push_back(std::move(set));
  }
}

std::optional<Extracted> Import::extract(std::int64_t sample_id, std::optional<std::int64_t> linked_id) {
  const auto key = std::make_pair(sample_id, linked_id.value_or(-1));
  if (const auto it = wav_cache.find(key); it != wav_cache.end()) return it->second;
  const SampleHeader& s = samples[sample_id];
  std::vector<std::int32_t> interleaved;
  std::int64_t n = 0;
  std::string base = s.name;
  int channels = 1;
  if (linked_id) {
    const SampleHeader& r = samples[*linked_id];
    const auto left = points(s.start, s.end), right = points(r.start, r.end);
    n = static_cast<std::int64_t>(std::min(left.size(), right.size()));
    if (n == 0) return std::nullopt;
    interleaved.resize(static_cast<std::size_t>(n) * 2);
    for (std::int64_t i = 0; i < n; ++i) {
      interleaved[i * 2] = left[i];
      interleaved[i * 2 + 1] = right[i];
    }
    const std::string lower = to_lower(base);
    if (lower.size() >= 2 && (lower.ends_with("_l") || lower.ends_with("-l"))) base.resize(base.size() - 2);
    channels = 2;
  } else {
    interleaved = points(s.start, s.end);
    n = static_cast<std::int64_t>(interleaved.size());
    if (n == 0) return std::nullopt;
  }
  auto written = model::write_extracted_wav(samples_dir, base, used_wav_names, interleaved, channels, s.rate, bits);
  Extracted e{written.filename, written.path, n};
  wav_cache.emplace(key, e);
  return e;
}

void Import::convert(std::size_t preset_index, std::size_t preset_zone_index, std::size_t inst_idx) {
  const Preset& preset = presets[preset_index];
  const PresetZone& preset_zone = preset.zones[preset_zone_index];
  const ZoneSet& zone_set = zone_sets[inst_idx];
  for (std::size_t zone_index = 0; zone_index < zone_set.zones.size(); ++zone_index) {
    const InstZone& zone = zone_set.zones[zone_index];
    ++zones_seen;
    if (zone.sample_id < 0 || static_cast<std::size_t>(zone.sample_id) >= samples.size()) {
      ++zones_skipped;
      continue;
    }
    const SampleHeader& s = samples[zone.sample_id];
    if (s.type == SAMPLE_RIGHT || (s.type & SAMPLE_ROM) != 0) {
      ++zones_skipped;
      continue;
    }
    if ((s.type & SAMPLE_COMPRESSED) != 0) {
      // Compressed sample data decoded as PCM would play as noise.
      if (compressed_named.insert(zone.sample_id).second)
        say("Skipping compressed sample " + quoted(s.name) + " (compressed samples are not supported)");
      ++zones_skipped;
      continue;
    }
    const auto merged = merge_sf2_generators(preset.global_gens, preset_zone.gens, zone_set.global, zone.gens);
    if (!merged.playable) {
      ++zones_skipped;
      continue;
    }
    const GeneratorMap& g = merged.values;
    const auto [lokey, hikey] = merged.key_range.value_or(Range{0, 127});
    const auto [lovel, hivel] = merged.vel_range.value_or(Range{0, 127});
    // Pitch correction plus fine tune may pass a semitone: whole semitones
    // move to the coarse tune so no cents are lost to a clip.
    const std::int64_t fine_gen = signed16(gen_or(g, GEN_FINE_TUNE, 0));
    const std::int64_t coarse_gen = std::clamp<std::int64_t>(gen_or(g, GEN_COARSE_TUNE, 0), -120, 120);
    const std::int64_t fine_total = s.pitch_correction + fine_gen;
    const std::int64_t fine_tune = fine_total % 100;
    const std::int64_t coarse_tune = std::clamp<std::int64_t>(coarse_gen + fine_total / 100, -120, 120);

    const std::int64_t linked = s.link;
    const bool has_stereo = s.type == SAMPLE_LEFT && linked < static_cast<std::int64_t>(samples.size()) &&
                            linked != zone.sample_id && (samples[linked].type & (SAMPLE_ROM | SAMPLE_COMPRESSED)) == 0;
    const double pan = s.type == SAMPLE_LEFT ? 0.0 : static_cast<double>(gen_or(g, 17, 0)) / 5.0;
    const double volume = -static_cast<double>(gen_or(g, GEN_INITIAL_ATTENUATION, 0)) / 10.0;
    const auto modes = g.find(GEN_SAMPLE_MODES);
    const bool looped = modes != g.end() && ((modes->second & 3) == 1 || (modes->second & 3) == 3);
    double decay = 0.08, sustain = 100.0;
    if (const auto d = g.find(36); d != g.end())
      decay = std::max(0.001, std::pow(2.0, static_cast<double>(signed16(d->second)) / 1200.0));
    if (const auto su = g.find(GEN_SUSTAIN_VOL_ENV); su != g.end()) sustain = model::sf2_sustain_percent(su->second);

    const auto extracted = extract(zone.sample_id, has_stereo ? std::optional<std::int64_t>(linked) : std::nullopt);
    if (!extracted) {
      ++zones_skipped;
      continue;
    }
    const std::int64_t n = extracted->frames;
    const std::int64_t start_rel = address_offset(g, 0, 4);
    const std::int64_t end_rel = (static_cast<std::int64_t>(s.end) - s.start) + address_offset(g, 1, 12);
    const std::int64_t zone_start = std::min(std::max<std::int64_t>(0, start_rel), n - 1);
    const std::int64_t zone_end = std::min(n, end_rel);
    if (start_rel < 0)
      say("zone " + std::to_string(zone_index) + " of " + quoted(instruments[inst_idx].name) + " starts " +
          std::to_string(-start_rel) + " frame(s) before its sample; clamped to the sample start");
    const std::int64_t loop_start_rel =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(s.start_loop) + address_offset(g, 2, 45) - s.start);
    const std::int64_t loop_end_rel =
        std::min<std::int64_t>(n, static_cast<std::int64_t>(s.end_loop) + address_offset(g, 3, 50) - s.start);
    const bool has_loop = looped && loop_start_rel < loop_end_rel;

    const auto fields = build_sf2_drum_fields({preset.bank, gen_or(g, GEN_SAMPLE_MODES, 0),
                                               gen_or(g, GEN_SCALE_TUNING, 100), gen_or(g, GEN_EXCLUSIVE_CLASS, 0),
                                               signed16(gen_or(g, GEN_OVERRIDING_ROOT_KEY, 0xFFFF)),
                                               s.original_pitch, s.pitch_correction, coarse_gen, fine_gen});
    const int zone_choke = fields.choke_group.value_or(0);
    const int channels = has_stereo ? 2 : 1;
    Json region = Json::object();
    region["id"] = "sf2_" + std::to_string(preset_index) + "_" + std::to_string(preset_zone_index) + "_" +
                   std::to_string(inst_idx) + "_" + std::to_string(zone_index);
    region["sample"] = "Samples/" + extracted->filename;
    region["absolute_path"] = extracted->path.string();
    region["name"] = s.name;
    region["pitch_keycenter"] = fields.root_key;
    region["lokey"] = std::clamp(lokey, 0, 127);
    region["hikey"] = std::clamp(hikey, 0, 127);
    region["lovel"] = std::clamp(lovel, 0, 127);
    region["hivel"] = std::clamp(hivel, 0, 127);
    region["loop_start"] = has_loop ? Json(loop_start_rel) : Json(nullptr);
    region["loop_end"] = has_loop ? Json(loop_end_rel) : Json(nullptr);
    region["loop_mode"] = looped ? "loop_forward" : "loop_off";
    region["volume"] = round_to(volume, 2);
    region["pan"] = round_to(pan, 2);
    region["fine_tune"] = fine_tune;
    region["coarse_tune"] = coarse_tune;
    region["ampeg_attack"] = round_to(IMPORT_ATTACK_SECONDS, 4);
    region["ampeg_decay"] = round_to(decay, 4);
    region["ampeg_sustain"] = round_to(sustain, 2);
    region["ampeg_release"] = round_to(IMPORT_RELEASE_SECONDS, 4);
    region["layerIndex"] = inst_idx;
    region["layerName"] = names[inst_idx];
    region["type"] = "sf2";
    region["sf2InstrumentName"] = instruments[inst_idx].name;
    region["sf2InstrumentIndex"] = inst_idx;
    region["sf2LayerGroupName"] = layer_group_name;
    region["channels"] = channels;
    region["channel_count"] = channels;
    region["sf2PresetIndex"] = preset_index;
    region["sf2PresetBank"] = preset.bank;
    if (zone_start > 0) {
      region["sample_start"] = zone_start;
      region["trimStart"] = zone_start;
    }
    if (zone_start < zone_end && zone_end < n) {
      region["sample_end"] = zone_end;
      region["trimEnd"] = zone_end;
    } else if (end_rel < n) {
      say("zone " + std::to_string(zone_index) + " of " + quoted(instruments[inst_idx].name) +
          " ends at or before its start; it plays to the sample end");
    }
    region = apply_sf2_drum_fields_preserving_app_loop_mode(region, fields);
    // A loop that collapses under the zone's offsets cannot play as a loop.
    if (!has_loop) region["loop_mode"] = "loop_off";
    if (regions.size() >= MAX_IMPORT_REGIONS)
      throw ValueError("the bank yields more than " + std::to_string(MAX_IMPORT_REGIONS) + " regions");
    regions.push_back(std::move(region));
    layer_keys.emplace_back(preset_index, inst_idx, zone_choke);
  }
}

Json Import::result() {
  std::vector<std::string> layer_names;
  Json layer_meta = Json::array();
  std::map<std::tuple<std::size_t, std::size_t, int>, std::size_t> index_by_key;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const auto& key = layer_keys[r];
    auto it = index_by_key.find(key);
    if (it == index_by_key.end()) {
      const auto [p, inst, choke] = key;
      std::string base = names[inst];
      if (choke != 0) base += " (Choke " + std::to_string(choke) + ")";
      std::string unique = base;
      for (int bump = 2; std::find(layer_names.begin(), layer_names.end(), unique) != layer_names.end(); ++bump)
        unique = base + " " + std::to_string(bump);
      it = index_by_key.emplace(key, layer_names.size()).first;
      layer_names.push_back(unique);
      layer_meta.push_back(Json{{"name", unique},
                                {"chokeGroup", choke != 0 ? Json(choke) : Json(nullptr)},
                                {"sf2PresetIndex", p},
                                {"sf2PresetBank", presets[p].bank},
                                {"sf2InstrumentIndex", inst},
                                {"sf2ExclusiveClass", choke}});
    }
    regions[r]["layerIndex"] = it->second;
    regions[r]["layerName"] = layer_names[it->second];
  }
  const std::vector<std::string>& layers = layer_names.empty() ? names : layer_names;

  Json preset_detections = Json::array();
  std::set<std::int64_t> banks;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    preset_detections.push_back(Json{{"preset_index", i},
                                     {"name", presets[i].name},
                                     {"preset", presets[i].preset},
                                     {"bank", presets[i].bank},
                                     {"detection", build_sf2_map_mode_detection(presets[i].bank)}});
    if (!presets[i].bank.is_null()) banks.insert(presets[i].bank.get<std::int64_t>());
  }
  const bool drum_bank = banks.count(128) != 0;
  std::vector<std::string> bank_texts;
  for (auto b : banks) bank_texts.push_back(std::to_string(b));
  say("Preset banks: " + (banks.empty() ? std::string("unknown") : bracketed(bank_texts)) +
      " (percussion bank 128 present: " + (drum_bank ? "True" : "False") + ")");
  const Json map_mode_detection = build_sf2_map_mode_detection(drum_bank ? Json(128) : Json(nullptr));

  std::vector<std::size_t> preset_order;
  for (const auto& meta : layer_meta) {
    const std::size_t p = meta["sf2PresetIndex"].get<std::size_t>();
    if (std::find(preset_order.begin(), preset_order.end(), p) == preset_order.end()) preset_order.push_back(p);
  }
  Json instruments_out = Json::array();
  if (preset_order.size() > 1) {
    std::vector<std::string> quoted_names;
    for (std::size_t p : preset_order) {
      Json layer_records = Json::array();
      for (std::size_t l = 0; l < layer_meta.size(); ++l) {
        if (layer_meta[l]["sf2PresetIndex"].get<std::size_t>() != p) continue;
        Json members = Json::array();
        for (const auto& region : regions)
          if (region["layerIndex"].get<std::size_t>() == l) members.push_back(region);
        layer_records.push_back(Json{{"layerId", "sf2_p" + std::to_string(p) + "_layer_" +
                                                     std::to_string(layer_records.size())},
                                     {"name", layer_names[l]},
                                     {"regions", std::move(members)},
                                     {"samples", Json::array()}});
      }
      std::string name = strip(presets[p].name);
      if (name.empty()) name = "Preset " + std::to_string(presets[p].preset);
      quoted_names.push_back(quoted(name));
      instruments_out.push_back(Json{{"instrumentId", "sf2_instrument_" + std::to_string(p)},
                                     {"name", name},
                                     {"selectedLayerId", "sf2_p" + std::to_string(p) + "_layer_0"},
                                     {"layers", std::move(layer_records)},
                                     {"sourceFormat", "sf2"},
                                     {"sourceInstrumentIndex", p}});
    }
    say("Presets as instruments: " + std::to_string(instruments_out.size()) + " " + bracketed(quoted_names));
  }
  Json bank_list = Json::array();
  for (auto b : banks) bank_list.push_back(b);
  Json report{{"instruments_found", instruments.size()}, {"samples_found", samples.size()},
              {"zones_seen", zones_seen},                {"zones_skipped", zones_skipped},
              {"regions_created", regions.size()},       {"presets_found", presets.size()},
              {"preset_banks", bank_list},               {"drum_preset", drum_bank}};
  say("Result: " + std::to_string(regions.size()) + " regions (" + std::to_string(zones_seen) + " zones seen, " +
      std::to_string(zones_skipped) + " skipped)");
  for (std::size_t r = 0; r < regions.size() && r < 10; ++r) {
    const Json& region = regions[r];
    std::error_code ec;
    const bool ok = fs::exists(region["absolute_path"].get<std::string>(), ec);
    say("  " + region["id"].get<std::string>() + "  key=" + value_text(region["lokey"]) + "-" +
        value_text(region["hikey"]) + "  vel=" + value_text(region["lovel"]) + "-" + value_text(region["hivel"]) +
        "  root=" + value_text(region["pitch_keycenter"]) + "  wav_ok=" + (ok ? "True" : "False") + "  " +
        region["sample"].get<std::string>());
  }
  Json active = instruments_out.empty() ? Json(nullptr) : instruments_out[0]["instrumentId"];
  return Json{{"project_name", layer_group_name},
              {"layer_group_name", layer_group_name},
              {"layers", layers},
              {"layers_meta", std::move(layer_meta)},
              {"regions", regions},
              {"map_mode_detection", map_mode_detection},
              {"preset_detections", std::move(preset_detections)},
              {"instruments", std::move(instruments_out)},
              {"activeInstrumentId", std::move(active)},
              {"import_report", std::move(report)}};
}

std::optional<Json> Import::run() {
  struct stat st {};
  if (::stat(input_path.c_str(), &st) != 0) throw OSError(std::strerror(errno), errno);
  // A FIFO or device would never end a whole-file read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw OSError("not a regular file");
  if (!read_tables()) return std::nullopt;
  for (std::size_t p = 0; p < presets.size(); ++p)
    for (std::size_t z = 0; z < presets[p].zones.size(); ++z) {
      const std::int64_t inst = presets[p].zones[z].instrument;
      if (inst < 0 || static_cast<std::size_t>(inst) >= instruments.size()) continue;
      convert(p, z, static_cast<std::size_t>(inst));
    }
  return result();
}

}  // namespace

std::optional<Json> read_sf2(const fs::path& input_path, const fs::path& output_dir) {
  std::error_code ec;
  if (input_path.empty() || input_path.string().find('\0') != std::string::npos ||
      !fs::exists(input_path, ec) || ec)
    return std::nullopt;
  Import import;
  import.input_path = input_path;
  import.output_dir = output_dir;
  try {
    return import.run();
  } catch (const std::exception& error) {
    say("Error parsing " + input_path.string() + ": " + error.what());
    log_line(TAG, std::string("while reading ") + input_path.string() + ": " + error.what(), LogStream::Err);
    return std::nullopt;
  }
}

std::optional<Json> read_sf2_wrapper(const fs::path& sf2_path, const std::optional<fs::path>& extract_dir) {
  return read_sf2(sf2_path, extract_dir.value_or(fs::path()));
}

}  // namespace qm::formats::sf2
