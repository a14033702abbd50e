#include "formats/sf2/sf2_verify.hpp"

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "formats/sf2/sf2_bytes.hpp"

namespace qm::formats::sf2 {

namespace {

constexpr std::string_view SUMMARY_TAG = "[SF2 EXPORT VERIFY] ";

// Calls `at` for the offset of every record of a table less its terminal
// record (a stray tail shorter than one record still lets the last whole
// record count).
template <typename At>
void each_record(std::string_view chunk, std::size_t size, At&& at) {
  for (std::size_t offset = 0; chunk.size() >= size && offset < chunk.size() - size; offset += size) at(offset);
}

std::string name_at(std::string_view chunk, std::size_t at) { return sf2_name(chunk.substr(at, 20)); }

// The sample zones of every instrument with what they play: a zone's own
// ranges and sample mode, else its instrument's global zone's, else the
// format's defaults (every key, every velocity, no loop).
std::vector<Sf2SummaryZone> read_zones(std::string_view inst, std::string_view ibag, std::string_view igen,
                                       std::int64_t& loops_enabled) {
  const std::size_t rows = igen.size() / 4;
  std::vector<std::size_t> starts;
  starts.reserve(ibag.size() / 4);
  for (std::size_t at = 0; at + 4 <= ibag.size(); at += 4) starts.push_back(get_u16(ibag, at));
  // First bag of each instrument, the terminal record's included; a bank
  // without instruments is read as one instrument over every bag.
  std::vector<std::size_t> first_bags;
  for (std::size_t at = 0; at + 22 <= inst.size(); at += 22) first_bags.push_back(get_u16(inst, at + 20));
  if (first_bags.size() < 2) first_bags = {0, starts.empty() ? 0 : starts.size() - 1};
  std::vector<Sf2SummaryZone> zones;
  zones.reserve(starts.size());
  for (std::size_t i = 0; i + 1 < first_bags.size(); ++i) {
    Sf2SummaryZone global;  // every key, every velocity, no loop
    const std::size_t to_bag = std::min(first_bags[i + 1], starts.empty() ? 0 : starts.size() - 1);
    for (std::size_t z = first_bags[i]; z < to_bag; ++z) {
      const std::size_t from = starts[z], to = std::min(starts[z + 1], rows);
      Sf2SummaryZone zone = global;
      bool has_sample = false;
      for (std::size_t g = from; g < to; ++g) {
        const std::uint16_t op = get_u16(igen, 4 * g), amount = get_u16(igen, 4 * g + 2);
        if (op == 43) {
          zone.key_lo = static_cast<std::uint8_t>(amount & 0xFF);
          zone.key_hi = static_cast<std::uint8_t>(amount >> 8);
        }
        if (op == 44) {
          zone.vel_lo = static_cast<std::uint8_t>(amount & 0xFF);
          zone.vel_hi = static_cast<std::uint8_t>(amount >> 8);
        }
        if (op == 53) {
          zone.sample_id = amount;
          has_sample = true;
        }
        if (op == 54) zone.modes = amount;
      }
      if (!has_sample) {
        if (z == first_bags[i]) global = zone;  // the global zone
        continue;
      }
      if (zone.modes != 0) ++loops_enabled;
      zones.push_back(zone);
    }
  }
  return zones;
}

std::int64_t count_stereo_pairs(const std::vector<Sf2SummarySample>& samples) {
  std::int64_t pairs = 0;
  for (std::size_t id = 0; id < samples.size(); ++id) {
    const Sf2SummarySample& s = samples[id];
    if (s.type != 4 || s.link >= samples.size()) continue;
    const Sf2SummarySample& other = samples[s.link];
    if (other.type == 2 && other.link == id) ++pairs;
  }
  return pairs;
}

Json preset_json(const Sf2SummaryPreset& p) {
  return Json{{"name", p.name}, {"preset", p.preset}, {"bank", p.bank}, {"bag", p.bag}};
}
Json instrument_json(const Sf2SummaryInstrument& i) { return Json{{"name", i.name}, {"bag", i.bag}}; }
Json generator_json(const Sf2SummaryGenerator& g) { return Json{{"op", g.op}, {"amount", g.amount}}; }
Json sample_json(const Sf2SummarySample& s, std::size_t id) {
  return Json{{"id", id},
              {"name", s.name},
              {"start", s.start},
              {"end", s.end},
              {"loopStart", s.loop_start},
              {"loopEnd", s.loop_end},
              {"root", s.root},
              {"link", s.link},
              {"type", s.type}};
}
Json zone_json(const Sf2SummaryZone& z) {
  Json zone = Json::object();
  zone["keyRange"] = Json::array({int{z.key_lo}, int{z.key_hi}});
  zone["velRange"] = Json::array({int{z.vel_lo}, int{z.vel_hi}});
  zone["sampleID"] = z.sample_id;
  zone["sampleModes"] = static_cast<std::int64_t>(z.modes);
  return zone;
}

template <typename T, typename ToJson>
Json list_json(const std::vector<T>& items, ToJson&& to_json) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

// The whole bank in eight lines: detail, and only formed when written.
void log_summary(const Sf2BankSummary& s) {
  if (!log_detail_enabled()) return;
  Json names = Json::array();
  for (const Sf2SummarySample& sample : s.samples) names.push_back(sample.name);
  const std::string tag(SUMMARY_TAG);
  log_raw(tag + "preset=" + value_text(s.presets.empty() ? Json::object() : preset_json(s.presets[0])));
  log_raw(tag + "instrument=" + value_text(s.instruments.empty() ? Json::object() : instrument_json(s.instruments[0])));
  log_raw(tag + "instruments=" + value_text(list_json(s.instruments, instrument_json)));
  log_raw(tag + "presetGenerators=" + value_text(list_json(s.preset_generators, generator_json)));
  log_raw(tag + "sampleNames=" + value_text(names));
  log_raw(tag + "stereoPairs=" + std::to_string(s.stereo_pairs));
  log_raw(tag + "zones=" + value_text(list_json(s.zones, zone_json)));
  log_raw(tag + "loopsEnabled=" + std::to_string(s.loops_enabled));
}

}  // namespace

Sf2BankSummary read_sf2_bank_summary(const std::filesystem::path& path) {
  // Only the hydra is read from disk (a few hundred kilobytes of a bank of
  // hundreds of megabytes), and its tables are read in place.
  const std::string data = read_sf2_hydra(path);
  const std::string_view phdr = sf2_pdta_chunk_view(data, "phdr"), inst = sf2_pdta_chunk_view(data, "inst"),
                         shdr = sf2_pdta_chunk_view(data, "shdr"), pgen = sf2_pdta_chunk_view(data, "pgen"),
                         ibag = sf2_pdta_chunk_view(data, "ibag"), igen = sf2_pdta_chunk_view(data, "igen");
  Sf2BankSummary s;
  each_record(phdr, 38, [&](std::size_t at) {
    s.presets.push_back({name_at(phdr, at), get_u16(phdr, at + 20), get_u16(phdr, at + 22), get_u16(phdr, at + 24)});
  });
  each_record(inst, 22, [&](std::size_t at) { s.instruments.push_back({name_at(inst, at), get_u16(inst, at + 20)}); });
  s.samples.reserve(shdr.size() / 46);
  each_record(shdr, 46, [&](std::size_t at) {
    s.samples.push_back({name_at(shdr, at), get_u32(shdr, at + 20), get_u32(shdr, at + 24), get_u32(shdr, at + 28),
                         get_u32(shdr, at + 32), static_cast<std::uint8_t>(shdr[at + 40]), get_u16(shdr, at + 42),
                         get_u16(shdr, at + 44)});
  });
  for (std::size_t at = 0; pgen.size() >= 4 && at < pgen.size() - 4; at += 4)
    if (const auto op = get_u16(pgen, at); op != 0) s.preset_generators.push_back({op, get_u16(pgen, at + 2)});
  s.zones = read_zones(inst, ibag, igen, s.loops_enabled);
  s.stereo_pairs = count_stereo_pairs(s.samples);
  log_summary(s);
  return s;
}

Json sf2_bank_summary_json(const Sf2BankSummary& s) {
  Json samples = Json::array();
  for (std::size_t id = 0; id < s.samples.size(); ++id) samples.push_back(sample_json(s.samples[id], id));
  // Room for every entry first: the ordered map copies its entries, lists
  // and all, each time it grows (its keys are const, so never moved).
  Json summary = object_with_room(9);
  summary["preset"] = s.presets.empty() ? Json::object() : preset_json(s.presets[0]);
  summary["presets"] = list_json(s.presets, preset_json);
  summary["instrument"] = s.instruments.empty() ? Json::object() : instrument_json(s.instruments[0]);
  summary["instruments"] = list_json(s.instruments, instrument_json);
  summary["presetGenerators"] = list_json(s.preset_generators, generator_json);
  summary["samples"] = std::move(samples);
  summary["stereoPairs"] = s.stereo_pairs;
  summary["zones"] = list_json(s.zones, zone_json);
  summary["loopsEnabled"] = s.loops_enabled;
  return summary;
}

Json verify_sf2_export(const std::filesystem::path& path) { return sf2_bank_summary_json(read_sf2_bank_summary(path)); }

}  // namespace qm::formats::sf2
