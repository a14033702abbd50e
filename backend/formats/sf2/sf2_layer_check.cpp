// The post-write check of write_sf2: the written bank is read back and every
// preset's instrument layers are compared with the round robins of the zones
// it was meant to hold, judged by the layers' sample names.
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "formats/sf2/sf2_bytes.hpp"
#include "formats/sf2/sf2_writer_state.hpp"

namespace qm::formats::sf2::detail {

namespace {

struct Header {
  std::string name;
  std::size_t bag_start = 0, bag_end = 0;
};

std::vector<Header> headers(const std::string& chunk, std::size_t size, std::size_t bag_at) {
  std::vector<Header> out;
  for (std::size_t at = 0; chunk.size() >= size && at < chunk.size() - size; at += size) {
    out.push_back({sf2_name_untrimmed(std::string_view(chunk).substr(at, 20)), get_u16(chunk, at + bag_at),
                   get_u16(chunk, at + size + bag_at)});
  }
  return out;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> records(const std::string& chunk) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  for (std::size_t at = 0; at < chunk.size(); at += 4) out.emplace_back(get_u16(chunk, at), get_u16(chunk, at + 2));
  return out;
}

// The digits of the round-robin tag the writer put on a sample's name:
// "_RR" and digits closing the name, or closing it before the stereo side
// ("_L", "_R"). Only that place is the writer's own: everything before the
// note and the velocity is the user's text (a layer or a source file name),
// which may hold an "RR2" of its own and is no tag.
std::optional<std::string_view> writer_rr_tag(std::string_view name) {
  if (name.size() > 2 && name[name.size() - 2] == '_' && (name.back() == 'L' || name.back() == 'R'))
    name.remove_suffix(2);
  std::size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (digits == name.size() || digits < 3 || name.substr(digits - 3, 3) != "_RR") return std::nullopt;
  return name.substr(digits);
}

bool has_marker(const std::string& name, int n) {
  const std::string d = std::to_string(n);
  return name.find("R" + d) != std::string::npos || name.find("R0" + d) != std::string::npos ||
         name.find("R_" + d) != std::string::npos;
}

}  // namespace

std::string layer_contains_only(const std::vector<std::string>& names, std::int64_t rr) {
  std::vector<std::string_view> tags;
  for (const auto& n : names)
    if (const auto tag = writer_rr_tag(n)) tags.push_back(*tag);
  const std::string own = "R" + std::to_string(rr);
  if (!names.empty() && tags.empty()) return own;
  const std::string digits = std::to_string(rr);
  if (!tags.empty() && std::all_of(tags.begin(), tags.end(), [&](std::string_view tag) { return tag == digits; }))
    return own;
  for (int n = 1; n <= 3; ++n)
    if (std::all_of(names.begin(), names.end(), [&](const std::string& name) { return has_marker(name, n); }))
      return "R" + std::to_string(n);
  return "UNKNOWN";
}

namespace {

struct Decoded {
  std::vector<Header> presets, instruments;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pbags, pgens, ibags, igens;
  std::vector<std::string> samples;
  std::vector<std::vector<std::int64_t>> instrument_sample_ids;
};

// The hydra's bytes are let go once they are cut into chunks, and each chunk
// once it is read: a whole bank's hydra, held whole beside its chunks and
// what was read of them, raised the write's peak.
Decoded decode(std::string data) {
  auto chunks = sf2_pdta_chunks(data);
  std::string().swap(data);
  const auto take = [&chunks](const char* id) {
    std::string chunk;
    if (const auto at = chunks.find(id); at != chunks.end()) {
      chunk = std::move(at->second);
      chunks.erase(at);
    }
    return chunk;
  };
  Decoded d;
  d.presets = headers(take("phdr"), 38, 24);
  d.instruments = headers(take("inst"), 22, 20);
  d.pbags = records(take("pbag"));
  d.pgens = records(take("pgen"));
  d.ibags = records(take("ibag"));
  d.igens = records(take("igen"));
  const std::string shdr = take("shdr");
  for (std::size_t at = 0; shdr.size() >= 46 && at < shdr.size() - 46; at += 46)
    d.samples.push_back(sf2_name_untrimmed(std::string_view(shdr).substr(at, 20)));
  for (const Header& inst : d.instruments) {
    std::vector<std::int64_t> ids;
    for (std::size_t b = inst.bag_start; b < inst.bag_end; ++b) {
      for (std::size_t g = d.ibags.at(b).first; g < d.ibags.at(b + 1).first; ++g) {
        if (d.igens.at(g).first == 53) {
          ids.push_back(d.igens.at(g).second);
          break;
        }
      }
    }
    d.instrument_sample_ids.push_back(std::move(ids));
  }
  return d;
}

std::vector<std::int64_t> preset_layers(const Decoded& d, const Header& preset, bool& global_zone) {
  std::vector<std::int64_t> layers;
  if (preset.bag_end > preset.bag_start) {
    global_zone = true;
    for (std::size_t g = d.pbags.at(preset.bag_start).first; g < d.pbags.at(preset.bag_start + 1).first; ++g)
      if (d.pgens.at(g).first == 41) global_zone = false;
  }
  for (std::size_t b = preset.bag_start; b < preset.bag_end; ++b) {
    for (std::size_t g = d.pbags.at(b).first; g < d.pbags.at(b + 1).first; ++g) {
      if (d.pgens.at(g).first == 41) {
        layers.push_back(d.pgens.at(g).second);
        break;
      }
    }
  }
  return layers;
}

// Runs the check; true when it passed.
bool run_check(const WriteState& s, const std::filesystem::path& path) {
  const Decoded d = decode(read_sf2_hydra(path));
  bool failed = false;
  // A line per layer: held until the check's outcome is known, and written
  // at the default level only when it failed (the error sends the reader to
  // them); a passing check shows them at the debug level.
  std::vector<std::string> details;
  const auto detail = [&details](std::string line) { details.push_back(std::move(line)); };
  std::map<std::int64_t, std::int64_t> sf2_counts;
  // A preset looks only at the zones of its instrument: read for every
  // preset from every zone, a whole bank's took longer than the rest of its
  // check. Each zone's round robin is its group key's, read from its record
  // when the zones were ordered (or by the plan that ordered them).
  std::map<std::int64_t, std::vector<std::size_t>> zones_of;  // by instrument, in zone order
  for (std::size_t z = 0; z < s.zones.size(); ++z) zones_of[s.zones[z].group_key.key.instrument].push_back(z);
  const auto rr_of = [&](std::size_t z) { return s.zones[z].group_key.key.round_robin; };
  const std::size_t visits = std::max<std::size_t>(1, d.presets.size());
  for (std::size_t position = 0; position < visits; ++position) {
    const Header* preset = position < d.presets.size() ? &d.presets[position] : nullptr;
    bool global_zone = false;
    const std::vector<std::int64_t> layers = preset ? preset_layers(d, *preset, global_zone)
                                                    : std::vector<std::int64_t>{};
    std::optional<std::int64_t> inst_index;
    if (preset && position < s.preset_instrument_indexes.size()) inst_index = s.preset_instrument_indexes[position];
    std::set<std::int64_t> expected_rrs;
    if (!inst_index) {
      for (std::size_t z = 0; z < s.zones.size(); ++z) expected_rrs.insert(rr_of(z));
    } else if (const auto own = zones_of.find(*inst_index); own != zones_of.end()) {
      for (const std::size_t z : own->second) expected_rrs.insert(rr_of(z));
    }
    const std::size_t expected = expected_rrs.size();

    detail("[SF2 PRESET] name=" + (d.presets.size() <= 1 || !preset ? s.project_name : preset->name));
    detail(std::string("[SF2 PRESET] globalZone=") + (global_zone ? "YES" : "NO"));
    detail("[SF2 PRESET] localInstrumentRefs=" + std::to_string(layers.size()));
    detail("");
    for (std::size_t n = 0; n < layers.size(); ++n) {
      const std::int64_t inst = layers[n];
      const Header& record = d.instruments.at(static_cast<std::size_t>(inst));
      const std::int64_t rr = inst >= 0 && static_cast<std::size_t>(inst) < s.group_keys.size()
                                  ? s.group_keys[static_cast<std::size_t>(inst)].key.round_robin
                                  : 1;
      static const std::vector<std::int64_t> none;
      const auto& ids = static_cast<std::size_t>(inst) < d.instrument_sample_ids.size()
                            ? d.instrument_sample_ids[static_cast<std::size_t>(inst)]
                            : none;
      std::vector<std::string> names;
      for (std::int64_t id : ids) {
        const std::string& name = d.samples.at(static_cast<std::size_t>(id));
        const auto solo = s.solo_sample_names.find(name);
        names.push_back(solo == s.solo_sample_names.end() ? name : solo->second);
      }
      const std::string label = layer_contains_only(names, rr);
      sf2_counts[rr] = static_cast<std::int64_t>(ids.size());
      const std::string head = "[SF2 LAYER] layer=" + std::to_string(n + 1);
      detail(head + " rrIndex=" + std::to_string(rr) + " instrumentName=" + record.name);
      detail(head + " sampleZoneCount=" + std::to_string(ids.size()));
      detail(head + " containsOnly=" + label);
      detail("");
      if (expected > 1 && label != "R" + std::to_string(rr)) failed = true;
    }
    if (expected > 1 && layers.size() < 2) failed = true;
  }
  for (const std::string& line : details) {
    if (failed) log_raw(line);
    else log_raw_detail(line);
  }
  log_raw(failed ? "[SF2 LAYER] result=FAIL" : "[SF2 LAYER] result=OK");

  std::map<std::int64_t, std::int64_t> sfz_counts;
  qm::ordered_parallel_chunked(
      s.regions.size(), 512, qm::helper_threads(), [&](std::size_t i) { return model::sf2_region_rr(*s.regions[i]); },
      [&](std::size_t, std::int64_t rr) { ++sfz_counts[rr]; });
  auto count = [](const std::map<std::int64_t, std::int64_t>& m, std::int64_t k) {
    const auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  };
  for (const auto& [source, counts] : {std::pair{"SFZ", &sfz_counts}, std::pair{"SF2", &sf2_counts}}) {
    log_raw_detail(std::string("\n[EXPORT LAYERS] source=") + source);
    for (std::int64_t rr = 1; rr <= 3; ++rr) {
      if (rr > 1 && count(sfz_counts, rr) == 0) continue;
      log_raw_detail("Layer " + std::to_string(rr) + " rrIndex=" + std::to_string(rr) +
                     " zoneCount=" + std::to_string(count(*counts, rr)));
    }
  }
  return !failed;
}

}  // namespace

bool check_written_layers(const WriteState& s, const std::filesystem::path& path) {
  bool passed = false;
  try {
    passed = run_check(s, path);
  } catch (const std::exception& e) {
    log_raw(std::string("Validation Exception: ") + e.what());
    set_last_error(std::string("Validation error while writing SF2: ") + e.what());
    return false;
  }
  if (!passed)
    set_last_error("Round-robin layer/instrument naming is inconsistent with the exported zones (post-write validation "
                   "failed) — see server logs for [SF2 LAYER] details.");
  return passed;
}

}  // namespace qm::formats::sf2::detail
