/*
 * Holds the steps around encoding zones for export: finding a region's audio on disk, splitting it
 * into channels, filling report records, patching a header and collecting waves. WaveShare::add
 * gives each zone a provisional wave number; once all zones are in, take_ordered sorts the waves
 * and returns the map from those numbers to table indices. Numbers from add must go through that
 * map before they are used as table positions.
 */
#include "formats/medeli/medeli_export_common.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>
#include <system_error>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"

namespace qm::formats::medeli {

namespace fs = std::filesystem;

std::string region_label(const qm::Json& region) {
  const qm::Json* name = qm::find_key(region, "name");
  return qm::value_text(name == nullptr ? qm::Json(nullptr) : *name);
}

std::optional<std::pair<fs::path, std::uintmax_t>> region_audio_sized(const qm::Json& region) {
  const qm::Json* given = qm::find_key(region, "absolute_path");
  // Only a missing or falsy `absolute_path` falls back to `sample`. One that is set but names no
  // usable file yields nothing, even if `sample` would.
  if (!qm::truthy(given)) given = qm::find_key(region, "sample");
  if (given == nullptr || !given->is_string()) return std::nullopt;
  fs::path path(given->get<std::string>());
  struct stat st {};
  // stat follows links, as is_regular_file does.
  if (!path.is_absolute() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair{std::move(path), static_cast<std::uintmax_t>(st.st_size)};
}

fs::path region_audio(const qm::Json& region) {
  if (auto found = region_audio_sized(region)) return std::move(found->first);
  throw VoiExportError(region_label(region) + ": audio file not found");
}

std::optional<std::vector<std::vector<std::int16_t>>> all_channels16(const fs::path& path, std::int64_t frames) {
  // Two bytes per frame must fit in 32 bits: 2147483647 frames make 4294967294 bytes and pass, one
  // more frame does not. The unsigned 64-bit product can't overflow for a non-negative count.
  if (frames < 0 || 2 * static_cast<std::uint64_t>(frames) > 0xFFFFFFFFULL) return std::nullopt;
  auto ints = qm::model::read_int_pcm<std::int16_t>(path, {.always_2d = true}).first;
  const std::size_t channels = ints.channels(), n = ints.frames();
  std::vector<std::vector<std::int16_t>> out(channels, std::vector<std::int16_t>(n));
  // Samples are interleaved, so in a stereo file frame 3 of channel 1 is at index 7.
  for (std::size_t f = 0; f < n; ++f)
    for (std::size_t c = 0; c < channels; ++c) out[c][f] = ints.data[f * channels + c];
  return out;
}

qm::Json reduction_record(const qm::Json& region, const qm::Json& report) {
  qm::Json out = qm::Json::object();
  const qm::Json* name = qm::find_key(region, "name");
  out["region"] = name == nullptr ? qm::Json(nullptr) : *name;
  // The report is copied last, so a "region" key in it would replace the name set above.
  for (const auto& [k, v] : report.items()) out[k] = v;
  return out;
}

bool is_conversion(const qm::Json& report) {
  const qm::Json* resampled = qm::find_key(report, "resampled");
  const qm::Json* subtype = qm::find_key(report, "source_subtype");
  // A report without a subtype reads as "None", which lacks the prefix and therefore counts as a
  // conversion.
  const std::string text = subtype == nullptr ? std::string("None") : qm::value_text(*subtype);
  return qm::truthy(resampled) || !text.starts_with("PCM_16");
}

namespace {

// An entry's position or value: an integer, or the decimal text of one.
std::optional<std::int64_t> whole(const qm::Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Eighteen digits always fit in 64 bits, so stoll can't overflow; signs and spaces are
    // refused.
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

}  // namespace

void apply_header_diff(std::string& header, const qm::Json& diff) {
  if (diff.is_null()) return;
  if (!diff.is_object()) throw qm::ValueError("header difference map is not a record");
  for (const auto& [key, value] : diff.items()) {
    const auto pos = whole(qm::Json(key));
    const auto byte = whole(value);
    // Keys arrive as text and `whole` accepts digits only, so a position can't be negative and
    // needs just the upper bound. Entries before a bad one have already been written when this
    // throws.
    if (!pos || *pos >= static_cast<std::int64_t>(header.size()) || !byte || *byte < 0 || *byte > 255)
      throw qm::ValueError("header difference entry " + key + ": out of range");
    // The skip follows the range check, so a bad value at 32 to 35 still throws.
    if (*pos >= 32 && *pos <= 35) continue;
    header[static_cast<std::size_t>(*pos)] = static_cast<char>(*byte);
  }
}

std::size_t WaveShare::add(EncodedZone& zone, WaveOrderKey key) {
  // The identity only narrows the search; the samples decide. A shared wave keeps the key of the
  // zone that brought it first, so the order of calls affects the table.
  std::vector<std::size_t>& same = by_identity_[zone.wave_id.dump()];
  for (std::size_t w : same)
    if (waves_[w].samples == zone.wave) {
      // Swapping with an empty vector gives the memory back at once, which clear() would not
      // promise.
      std::vector<std::int16_t>().swap(zone.wave);
      return w;
    }
  // A missing rate and a rate of 0 both become SAMPLE_RATE.
  const std::int64_t rate = zone.rate && *zone.rate != 0 ? *zone.rate : SAMPLE_RATE;
  waves_.push_back(LaidWave{std::move(zone.wave), rate});
  zone.wave = {};
  keys_.push_back(key);
  same.push_back(waves_.size() - 1);
  return waves_.size() - 1;
}

// `order` lists wave numbers by table position and `rank` is its inverse: an order of 2, 0, 1
// gives ranks 1, 2, 0, so wave 2 lands at index 0.
std::pair<std::vector<std::int64_t>, std::vector<LaidWave>> WaveShare::take_ordered() {
  std::vector<std::size_t> order(waves_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
  std::vector<std::int64_t> rank(waves_.size());
  std::vector<LaidWave> laid;
  laid.reserve(waves_.size());
  for (std::size_t r = 0; r < order.size(); ++r) {
    rank[order[r]] = static_cast<std::int64_t>(r);
    laid.push_back(std::move(waves_[order[r]]));
  }
  // The waves have been moved out, so the keys and identities that refer to them must go too;
  // numbering then starts again at 0.
  waves_.clear();
  keys_.clear();
  by_identity_.clear();
  return {std::move(rank), std::move(laid)};
}

}  // namespace qm::formats::medeli
