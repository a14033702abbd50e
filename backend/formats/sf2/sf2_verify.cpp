#include "formats/sf2/sf2_verify.hpp"

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "formats/sf2/sf2_bytes.hpp"

namespace qm::formats::sf2 {

namespace {

constexpr std::string_view SUMMARY_TAG = "[SF2 EXPORT VERIFY] ";

// Offsets of the records of a table less its terminal record (a stray tail
// shorter than one record still lets the last whole record count).
std::vector<std::size_t> record_offsets(const std::string& chunk, std::size_t size) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; chunk.size() >= size && at < chunk.size() - size; at += size) out.push_back(at);
  return out;
}

Json range_of(std::uint16_t amount) { return Json::array({amount & 0xFF, (amount >> 8) & 0xFF}); }

// The sample zones of every instrument with what they play: a zone's own
// ranges and sample mode, else its instrument's global zone's, else the
// format's defaults (every key, every velocity, no loop).
Json read_zones(const std::string& inst, const std::string& ibag, const std::string& igen,
                std::int64_t& loops_enabled) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> rows;
  for (std::size_t at = 0; at + 4 <= igen.size(); at += 4) rows.emplace_back(get_u16(igen, at), get_u16(igen, at + 2));
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + 4 <= ibag.size(); at += 4) starts.push_back(get_u16(ibag, at));
  // First bag of each instrument, the terminal record's included; a bank
  // without instruments is read as one instrument over every bag.
  std::vector<std::size_t> first_bags;
  for (std::size_t at = 0; at + 22 <= inst.size(); at += 22) first_bags.push_back(get_u16(inst, at + 20));
  if (first_bags.size() < 2) first_bags = {0, starts.empty() ? 0 : starts.size() - 1};
  Json zones = Json::array();
  for (std::size_t i = 0; i + 1 < first_bags.size(); ++i) {
    Json key_default = Json::array({0, 127}), vel_default = Json::array({0, 127});
    std::int64_t modes_default = 0;
    const std::size_t to_bag = std::min(first_bags[i + 1], starts.empty() ? 0 : starts.size() - 1);
    for (std::size_t z = first_bags[i]; z < to_bag; ++z) {
      const std::size_t from = starts[z], to = std::min(starts[z + 1], rows.size());
      Json key_range = key_default, vel_range = vel_default, sample_id;
      std::int64_t modes = modes_default;
      for (std::size_t g = from; g < to; ++g) {
        const auto [op, amount] = rows[g];
        if (op == 43) key_range = range_of(amount);
        if (op == 44) vel_range = range_of(amount);
        if (op == 53) sample_id = amount;
        if (op == 54) modes = amount;
      }
      if (sample_id.is_null()) {
        if (z == first_bags[i]) {  // the global zone
          key_default = key_range;
          vel_default = vel_range;
          modes_default = modes;
        }
        continue;
      }
      Json zone = Json::object();
      zone["keyRange"] = key_range;
      zone["velRange"] = vel_range;
      zone["sampleID"] = sample_id;
      zone["sampleModes"] = modes;
      if (modes != 0) ++loops_enabled;
      zones.push_back(std::move(zone));
    }
  }
  return zones;
}

std::int64_t count_stereo_pairs(const Json& samples) {
  std::int64_t pairs = 0;
  for (const Json& s : samples) {
    if (s["type"] != 4) continue;
    const auto link = s["link"].get<std::int64_t>();
    if (link >= static_cast<std::int64_t>(samples.size())) continue;
    const Json& other = samples[static_cast<std::size_t>(link)];
    if (other["type"] == 2 && other["link"] == s["id"]) ++pairs;
  }
  return pairs;
}

}  // namespace

Json verify_sf2_export(const std::filesystem::path& path) {
  const std::string data = read_sf2_hydra(path);
  const std::string phdr = sf2_pdta_chunk(data, "phdr"), inst = sf2_pdta_chunk(data, "inst"),
                    shdr = sf2_pdta_chunk(data, "shdr"), pgen = sf2_pdta_chunk(data, "pgen"),
                    ibag = sf2_pdta_chunk(data, "ibag"), igen = sf2_pdta_chunk(data, "igen");
  auto name_at = [](const std::string& chunk, std::size_t at) {
    return sf2_name(std::string_view(chunk).substr(at, 20));
  };

  Json presets = Json::array();
  for (std::size_t at : record_offsets(phdr, 38))
    presets.push_back(Json{{"name", name_at(phdr, at)},
                           {"preset", get_u16(phdr, at + 20)},
                           {"bank", get_u16(phdr, at + 22)},
                           {"bag", get_u16(phdr, at + 24)}});
  Json instruments = Json::array();
  for (std::size_t at : record_offsets(inst, 22))
    instruments.push_back(Json{{"name", name_at(inst, at)}, {"bag", get_u16(inst, at + 20)}});
  Json samples = Json::array();
  for (std::size_t at : record_offsets(shdr, 46))
    samples.push_back(Json{{"id", samples.size()},
                           {"name", name_at(shdr, at)},
                           {"start", get_u32(shdr, at + 20)},
                           {"end", get_u32(shdr, at + 24)},
                           {"loopStart", get_u32(shdr, at + 28)},
                           {"loopEnd", get_u32(shdr, at + 32)},
                           {"root", static_cast<unsigned char>(shdr[at + 40])},
                           {"link", get_u16(shdr, at + 42)},
                           {"type", get_u16(shdr, at + 44)}});
  Json generators = Json::array();
  for (std::size_t at = 0; pgen.size() >= 4 && at < pgen.size() - 4; at += 4)
    if (const auto op = get_u16(pgen, at); op != 0)
      generators.push_back(Json{{"op", op}, {"amount", get_u16(pgen, at + 2)}});
  std::int64_t loops_enabled = 0;
  Json zones = read_zones(inst, ibag, igen, loops_enabled);

  // The lists go into the summary once their lines are logged: a whole
  // bank's zones and samples are held once, not twice.
  const Json first_preset = presets.empty() ? Json::object() : presets[0];
  const Json first_instrument = instruments.empty() ? Json::object() : instruments[0];
  const std::int64_t stereo_pairs = count_stereo_pairs(samples);
  // The whole bank in eight lines: detail, and only formed when written.
  if (log_detail_enabled()) {
    Json names = Json::array();
    for (const Json& s : samples) names.push_back(s["name"]);
    const std::string tag(SUMMARY_TAG);
    log_raw(tag + "preset=" + value_text(first_preset));
    log_raw(tag + "instrument=" + value_text(first_instrument));
    log_raw(tag + "instruments=" + value_text(instruments));
    log_raw(tag + "presetGenerators=" + value_text(generators));
    log_raw(tag + "sampleNames=" + value_text(names));
    log_raw(tag + "stereoPairs=" + std::to_string(stereo_pairs));
    log_raw(tag + "zones=" + value_text(zones));
    log_raw(tag + "loopsEnabled=" + std::to_string(loops_enabled));
  }
  // Room for every entry first: the ordered map copies its entries, lists
  // and all, each time it grows (its keys are const, so never moved).
  Json summary = object_with_room(9);
  summary["preset"] = first_preset;
  summary["presets"] = std::move(presets);
  summary["instrument"] = first_instrument;
  summary["instruments"] = std::move(instruments);
  summary["presetGenerators"] = std::move(generators);
  summary["samples"] = std::move(samples);
  summary["stereoPairs"] = stereo_pairs;
  summary["zones"] = std::move(zones);
  summary["loopsEnabled"] = loops_enabled;
  return summary;
}

}  // namespace qm::formats::sf2
