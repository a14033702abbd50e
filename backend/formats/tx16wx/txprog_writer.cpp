#include "formats/tx16wx/txprog_writer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/midi_range.hpp"
#include "model/amp_envelope.hpp"
#include "model/region_schema.hpp"
#include "model/wide_sources.hpp"
#include "model/key_tracking.hpp"
#include "model/merged_presets.hpp"
#include "model/export_plan.hpp"
#include "model/sample_names.hpp"
#include "model/sf2_region.hpp"
#include "common/log.hpp"

namespace qm::formats::tx16wx {

namespace {

// A group's name is an XML attribute, where a reader sees every line break
// and tab as a space: written as spaces, the program reads back as written.
std::string one_line(std::string name) {
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return name;
}

// A wave's TX16Wx loop as its line reads it: its texts already escaped, held
// once for all the waves whose loops name them (a wave holds their number).
// Held as a record, it cost each of a bank's thousands of waves a few
// hundred bytes until the program was written.
struct WaveLoop {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint32_t words = 0;  // its name and mode, among the writer's loop words
  bool operator==(const WaveLoop&) const = default;
};

// A wave's id is its place among the waves.
struct Wave {
  std::int64_t root = 60;
  std::string path;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::optional<WaveLoop> loop;  // none, or the TX16Wx loop
  // One file can become two waves: a wave is its file, root, start, end and
  // loop together.
  bool operator==(const Wave&) const = default;
};

struct Group {
  TxGroupKey key;
  std::vector<Json*> regions;
  std::vector<std::size_t> waves;  // each region's
  TxSoundSettings raw;
  std::string base_name;
  std::string display_name;
  TxFormattedSettings formatted;
  TxResolvedSettings resolved;
  std::string soundshape_id;
  bool reused = false;
};

void print(const std::string& line) { qm::log_raw(line); }

std::string flag(bool b) { return b ? "True" : "False"; }

std::string sample_name(const Json& region) {
  const Json* sample = find_key(region, "sample");
  return truthy(sample) ? value_text(*sample) : std::string("sample.wav");
}

class Writer {
 public:
  Writer(std::string_view samples_dir, std::string_view project, bool strict, bool prefix)
      : samples_dir_(samples_dir), project_(project), strict_(strict), prefix_(prefix) {}

  TxprogWriteResult run(const std::string& path, const std::vector<Json*>& regions, std::string_view choice) {
    collect_waves(regions);
    collect_groups(regions);
    name_groups();
    group_report(regions.size());
    // The text goes to the file a piece at a time: a bank's program is
    // megabytes, which were held whole, and line by line before that.
    atomic_write_fd(path, [&](int fd) {
      fd_ = fd;
      path_ = &path;
      emit(R"(<?xml version="1.0" encoding="UTF-8"?>)");
      emit("<tx:program xmlns:tx=\"" + TXPROG_NAMESPACE + "\" xmlns:xsi=\"" + std::string(XSI_NAMESPACE) +
           "\" xsi:schemaLocation=\"" + tx_schema_location("program") + "\" tx:created-by=\"" +
           std::string(CREATED_BY) + "\" tx:quality=\"Default\" tx:name=\"" + xml_attr(project_) + "\">");
      write_waves();
      sound_shapes(choice);
      for (const Group& g : groups_) write_group(g);
      emit("</tx:program>");
      flush();
    });
    TxprogWriteResult result;
    result.expected_layer_count = static_cast<std::int64_t>(groups_.size());
    for (const Group& g : groups_) result.expected_layer_names.push_back(g.display_name);
    result.warnings = std::move(warnings_);
    return result;
  }

 private:
  // One line of the program, written out once enough text is waiting.
  void emit(std::string_view text) {
    pending_ += text;
    pending_ += '\n';
    if (pending_.size() >= WRITE_STEP) flush();
  }

  void flush() {
    qm::write_piece_to(fd_, *path_, pending_);
    pending_.clear();
  }

  void collect_waves(const std::vector<Json*>& regions) {
    // The waves found so far, by what makes each one (a candidate is looked
    // up as the last wave and dropped when it is already there).
    const auto hash = [this](std::size_t i) {
      const Wave& w = waves_[i];
      std::size_t h = std::hash<std::string>()(w.path);
      for (const std::int64_t v : {w.root, w.start.value_or(-1), w.end.value_or(-1), w.loop ? w.loop->start : -1,
                                   w.loop ? w.loop->end : -1, w.loop ? std::int64_t(w.loop->words) : -1})
        h = h * 1000003u ^ std::hash<std::int64_t>()(v);
      return h;
    };
    const auto same = [this](std::size_t a, std::size_t b) { return waves_[a] == waves_[b]; };
    std::unordered_set<std::size_t, decltype(hash), decltype(same)> made(regions.size(), hash, same);
    wave_of_.reserve(regions.size());
    for (Json* region : regions) {
      const std::string sample = sample_name(*region);
      Wave& w = waves_.emplace_back();
      w.root = region_root(*region);
      w.start = region_start_frames(*region);
      w.end = region_end_frames(*region);
      const Json loop = region_tx_loop(*region);
      if (!loop.is_null()) {
        w.loop = WaveLoop{loop.at("start").get<std::int64_t>(), loop.at("end").get<std::int64_t>(),
                          loop_words(xml_attr(loop.at("name")), xml_attr(loop.at("mode")))};
      }
      w.path = std::string(samples_dir_) + "/" + sample;
      const auto [at, fresh] = made.insert(waves_.size() - 1);
      if (!fresh) waves_.pop_back();
      (*region)["_txprog_wave_id"] = std::to_string(*at);
      wave_of_.push_back(*at);
    }
  }

  std::uint32_t loop_words(std::string name, std::string mode) {
    std::pair<std::string, std::string> words{std::move(name), std::move(mode)};
    const auto it = std::find(loop_words_.begin(), loop_words_.end(), words);
    if (it != loop_words_.end()) return static_cast<std::uint32_t>(it - loop_words_.begin());
    loop_words_.push_back(std::move(words));
    return static_cast<std::uint32_t>(loop_words_.size() - 1);
  }

  void collect_groups(const std::vector<Json*>& regions) {
    // A group plays one sound shape: regions of one key whose envelopes
    // differ go to groups of their own, each keeping its own envelope.
    using Envelope = std::array<std::optional<double>, 4>;
    std::map<std::pair<TxGroupKey, Envelope>, std::size_t> index;
    for (std::size_t i = 0; i < regions.size(); ++i) {
      TxSoundSettings settings = region_sound_settings(*regions[i]);
      std::pair<TxGroupKey, Envelope> key{region_group_key(*regions[i]),
                                          {settings.attack, settings.decay, settings.sustain, settings.release}};
      auto it = index.find(key);
      if (it == index.end()) {
        Group g;
        g.key = key.first;
        g.raw = std::move(settings);
        it = index.emplace(std::move(key), groups_.size()).first;
        groups_.push_back(std::move(g));
      }
      groups_[it->second].regions.push_back(regions[i]);
      groups_[it->second].waves.push_back(wave_of_[i]);
    }
    std::vector<std::size_t>().swap(wave_of_);
  }

  std::string base_name_of(const Group& g) const {
    std::set<std::string> live;
    for (const Json* r : g.regions) {
      const Json* name = find_key(*r, "layerName");
      std::string cleaned = model::clean_live_layer_name(name == nullptr ? Json(nullptr) : *name);
      if (!cleaned.empty()) live.insert(std::move(cleaned));
    }
    const Json& first = *g.regions.front();
    if (live.size() != 1) return region_group_name(first);
    std::string base = *live.begin();
    if (model::sf2_region_has_round_robin(first)) base += "_RR" + std::to_string(model::sf2_region_rr(first));
    return base;
  }

  void name_groups() {
    std::unordered_map<std::string, int> base_counts, used;
    for (Group& g : groups_) {
      const std::string base = base_name_of(g);
      g.base_name = strip(one_line(prefix_ ? std::string(project_) + " " + base : base));
      ++base_counts[to_lower(g.base_name)];
    }
    for (Group& g : groups_) {
      std::string candidate = g.base_name;
      if (base_counts[to_lower(g.base_name)] > 1)
        candidate += " v" + std::to_string(g.key.low_vel) + "-" + std::to_string(g.key.high_vel);
      const int seen = ++used[to_lower(candidate)];
      g.display_name = seen == 1 ? candidate : candidate + " " + std::to_string(seen);
    }
  }

  void group_report(std::size_t region_count) {
    Json names = Json::array(), per_group = Json::object(), single = Json::array();
    for (const Group& g : groups_) {
      names.push_back(g.display_name);
      per_group[g.display_name] = static_cast<std::int64_t>(g.regions.size());
    }
    Json group_names = Json::array();
    for (const auto& [name, count] : per_group.items()) {
      group_names.push_back(name);
      if (count == 1) single.push_back(name);
    }
    const bool suspicious = groups_.size() > 1 && groups_.size() == region_count;
    print("[TX16 GROUP VALIDATION]");
    print("- Quillmere group count: " + std::to_string(groups_.size()));
    print("- Quillmere group names: " + value_repr(names));
    print("- tx:group count: " + std::to_string(groups_.size()));
    print("- tx:group names: " + value_repr(group_names));
    print("- regions per tx:group: " + value_repr(per_group));
    print("- total tx:region count: " + std::to_string(region_count));
    print("- wave count (unique sample files): " + std::to_string(waves_.size()));
    print("- groups with only one region: " + value_repr(single));
    print("- suspicious (tx:group count == region count \u2014 looks like one group per region instead of per "
          "group): " +
          flag(suspicious));
  }

  void write_waves() {
    for (std::size_t id = 0; id < waves_.size(); ++id) {
      const Wave& w = waves_[id];
      std::string line = "  <tx:wave tx:root=\"" + xml_attr(tx_note_name(w.root)) + "\" tx:id=\"" + std::to_string(id) +
                         "\" tx:path=\"" + xml_attr(w.path) + "\"";
      if (w.start && *w.start != 0 && !strict_) line += " tx:start=\"" + std::to_string(*w.start) + "\"";
      // A zone into a shared file also stops where its region stops, not at
      // the file's end.
      if (w.end && *w.end > w.start.value_or(0) && !strict_) line += " tx:end=\"" + std::to_string(*w.end) + "\"";
      if (!w.loop) {
        emit(line + "/>");
        continue;
      }
      emit(line + ">");
      const auto& [name, mode] = loop_words_[w.loop->words];
      emit("     <tx:loop tx:name=\"" + name + "\" tx:start=\"" + std::to_string(w.loop->start) + "\" tx:end=\"" +
           std::to_string(w.loop->end) + "\" tx:mode=\"" + mode + "\"/>");
      emit("  </tx:wave>");
    }
    emit("  <tx:bounds tx:high-vel=\"127\" tx:high-key=\"" + tx_note_name(127) + "\" tx:low-vel=\"0\" tx:low-key=\"" +
         tx_note_name(0) + "\"/>");
  }

  void sound_shapes(std::string_view choice) {
    const auto [tmpl, key] = choose_soundshape_template(strict_, choice);
    using Sharing = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
    std::map<Sharing, std::string> id_by_sharing;
    std::set<std::string> owned;
    for (Group& g : groups_) {
      std::tie(g.formatted, g.resolved) = resolve_group_settings(g.raw, key);
      const TxFormattedSettings& f = g.formatted;
      const Sharing sharing{f.volume, f.pan, f.attack, f.decay1, f.sustain, f.release};
      auto it = id_by_sharing.find(sharing);
      if (it == id_by_sharing.end()) it = id_by_sharing.emplace(sharing, random_uuid4()).first;
      g.soundshape_id = it->second;
      g.reused = !owned.insert(g.soundshape_id).second;
      if (!g.reused) emit(render_soundshape(tmpl, g.soundshape_id, g.display_name, f));
    }
  }

  std::string region_lines(const Group& g, const Json& region, std::size_t wave_id) {
    const TxSoundSettings own = region_sound_settings(region);
    const Wave& wave = waves_[wave_id];
    const std::int64_t root = region_root(region);
    std::int64_t fine = own.fine_tune ? *own.fine_tune - g.resolved.fine_tune : 0;
    // Strict programs write no tune on a region: the group's fine tune plays.
    if (strict_ && fine != 0)
      warnings_.push_back(sample_name(region) + ": fine tune " + std::to_string(*own.fine_tune) +
                          " cents not written (strict mode: the group's " + std::to_string(g.resolved.fine_tune) +
                          " applies)");
    // The group carries one coarse tune; a region's own differs only here.
    const std::int64_t own_coarse = own.coarse_tune.value_or(0);
    if (own_coarse != g.resolved.coarse_tune) {
      if (strict_) {
        warnings_.push_back(sample_name(region) + ": coarse tune " + std::to_string(own_coarse) +
                            " not written (strict mode: the group's " + std::to_string(g.resolved.coarse_tune) +
                            " applies)");
      } else {
        fine += (own_coarse - g.resolved.coarse_tune) * 100;
      }
    }
    const double pan = own.pan ? *own.pan - g.resolved.pan : 0.0;
    const double attenuation = own.volume ? *own.volume - g.resolved.volume : 0.0;
    const Json* lokey = find_key(region, "lokey");
    const Json* hikey = find_key(region, "hikey");
    const Json* lovel = find_key(region, "lovel");
    const Json* hivel = find_key(region, "hivel");
    const std::int64_t lo = (lokey && !lokey->is_null()) ? strict_int(*lokey) : root;
    const std::int64_t hi = (hikey && !hikey->is_null()) ? strict_int(*hikey) : root;
    const std::int64_t lv = (lovel && !lovel->is_null()) ? strict_int(*lovel) : 1;
    const std::int64_t hv = (hivel && !hivel->is_null()) ? strict_int(*hivel) : 127;
    std::string line = "    <tx:region";
    if (!strict_) line += " tx:fine=\"" + std::to_string(fine) + "\" tx:root=\"" + xml_attr(tx_note_name(root)) + "\"";
    line += " tx:wave=\"" + std::to_string(wave_id) + "\"";
    if (wave.loop) line += " tx:loop=\"0\"";
    line += " tx:pan=\"" + format_pan_percent(pan) + "\" tx:attenuation=\"" +
            format_gain_db(round_to(attenuation, 2) + 0.0) + "\" tx:mode=\"DFD\">";
    line += "\n      <tx:bounds tx:high-vel=\"" + std::to_string(hv) + "\" tx:high-key=\"" +
            xml_attr(tx_note_name(hi)) + "\" tx:low-vel=\"" + std::to_string(lv) + "\" tx:low-key=\"" +
            xml_attr(tx_note_name(lo)) + "\"/>";
    line += "\n    </tx:region>";
    return line;
  }

  void write_group(const Group& g) {
    const Json& first = *g.regions.front();
    const std::string playmode = model::sf2_region_articulation(first) == "release" ? "Release" : "Normal";
    std::string line = "  <tx:group tx:soundshape=\"" + g.soundshape_id + "\"";
    if (const Json* layer = find_key(first, "layerIndex"); layer && !layer->is_null())
      line += " tx:layer=\"" + xml_attr(*layer) + "\"";
    line += " tx:color=\"antiquewhite\" tx:scale=\"100\" tx:output=\"--\" tx:noteprio=\"Last\" tx:quality=\"Default\" "
            "tx:playback=\"Resample\" tx:polymode=\"Poly\" tx:playmode=\"" +
            playmode + "\" tx:fine=\"" + g.formatted.fine + "\" tx:coarse=\"" + g.formatted.coarse +
            "\" tx:choke-group=\"" + std::to_string(g.key.choke) + "\" tx:pan=\"0%\" tx:volume=\"0 dB\" tx:name=\"" +
            xml_attr(g.display_name) + "\">";
    emit(line);
    for (std::size_t k = 0; k < g.regions.size(); ++k) emit(region_lines(g, *g.regions[k], g.waves[k]));
    emit("  </tx:group>");
    // A block per group: the debug level's; the group report above
    // already counts them at the default level.
    if (!qm::log_detail_enabled()) return;
    const TxFormattedSettings& f = g.formatted;
    print("[KORG STRICT TX16 SOUND SETTINGS]");
    print("- group name: " + g.display_name);
    print("- soundshape id: " + g.soundshape_id);
    print("- attack: " + f.attack);
    print("- decay: " + f.decay1);
    print("- sustain: " + f.sustain);
    print("- release: " + f.release);
    print("- volume: " + f.volume);
    print("- pan: " + f.pan);
    print("- tune/fine/coarse: " + f.fine + "/" + f.coarse);
    print("- reused soundshape: " + flag(g.reused));
  }

  std::string_view samples_dir_;
  std::string_view project_;
  bool strict_;
  bool prefix_;
  std::vector<Wave> waves_;
  std::vector<std::pair<std::string, std::string>> loop_words_;  // (name, mode) of the waves' loops
  std::vector<std::size_t> wave_of_;                             // each region's, until the groups hold them
  std::vector<Group> groups_;
  static constexpr std::size_t WRITE_STEP = 256 * 1024;
  int fd_ = -1;
  const std::string* path_ = nullptr;
  std::string pending_;
  std::vector<std::string> warnings_;
};

}  // namespace

std::string random_uuid4() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

std::optional<TxprogWriteResult> write_txprog(const std::string& txprog_path, std::string_view samples_dir_name,
                                              Json& regions, std::string_view project_name,
                                              std::string_view soundshape_template, bool korg_strict_mode,
                                              bool group_name_prefix) {
  set_last_txprog_write_error(std::nullopt);
  try {
    // A program's region tracks a semitone a key: one key's region keeps its
    // pitch in its root and tune, a wider one is named.
    const std::int64_t tracking_lost = model::fold_key_tracking_all(regions);
    auto [exportable, skipped] = split_exportable_regions(regions);
    if (exportable.empty()) {
      set_last_txprog_write_error(std::string(NO_EXPORTABLE_REGIONS));
      return std::nullopt;
    }
    // A program keeps no round-robin cycle: its groups all sound at once, so
    // later takes that earlier ones cover are left out, and said so.
    std::vector<model::RegionClass> rows =
        model::classify_regions(std::vector<const Json*>(exportable.begin(), exportable.end()));
    for (model::RegionClass& row : rows) row.articulation = model::ARTICULATION_SUSTAIN;
    auto [positions, plan] = model::plan_note_on(rows, "a TX16Wx program");
    std::vector<Json*> kept;
    for (std::size_t p : positions) kept.push_back(exportable[p]);
    // The classes of a bank's thousands of regions are read by the plan
    // only: they go before the program is made.
    std::vector<model::RegionClass>().swap(rows);
    // Read before the writer works on the records: a program's amp envelope
    // as written here has four stages, and no pitch envelope, filter or sends.
    std::vector<std::string> voice_losses = model::voice_loss_warnings("A TX16Wx program as written here", regions, {});
    if (auto w = model::midi_range_warning("A TX16Wx program", model::outside_midi_range(regions)))
      voice_losses.push_back(std::move(*w));
    Writer writer(samples_dir_name, project_name, korg_strict_mode, group_name_prefix);
    TxprogWriteResult result = writer.run(txprog_path, kept, soundshape_template);
    result.warnings.insert(result.warnings.begin(), plan.warnings.begin(), plan.warnings.end());
    for (std::string& w : voice_losses) result.warnings.push_back(std::move(w));
    if (auto w = model::key_tracking_loss_warning("A TX16Wx program as written here", tracking_lost))
      result.warnings.push_back(std::move(*w));
    if (auto w = model::merged_presets_warning("A TX16Wx program", regions)) result.warnings.push_back(std::move(*w));
    // Its groups answer to their keys alone: articulations chosen by key
    // switch sound together.
    if (auto w = model::keyswitch_loss_warning("A TX16Wx program as written here", regions))
      result.warnings.push_back(std::move(*w));
    if (auto w = model::wide_sources_warning("A TX16Wx program", regions)) result.warnings.push_back(std::move(*w));
    result.round_robin_dropped_count = plan.round_robin_takes_skipped;
    result.skipped_release_count = static_cast<std::int64_t>(skipped.size());
    return result;
  } catch (const std::exception& e) {
    set_last_txprog_write_error(std::string(e.what()));
    return std::nullopt;
  }
}

}  // namespace qm::formats::tx16wx
