// Which groups of a source preset's zones share an instrument written
// before, told apart by their zone records' share keys.
#include "formats/sf2/sf2_instrument_sharing.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/background_release.hpp"
#include "common/text.hpp"
#include "formats/sf2/sf2_rules.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::sf2::detail {

std::string_view written_text(const std::string& text, std::string& repaired) {
  if (is_valid_utf8(text)) return text;
  repaired = utf8_encode(utf8_decode(text));
  return repaired;
}

namespace {

// Whether two scalar values are written as the same canonical text: whole
// numbers by value whatever their kind, other numbers by their bits (any
// NaN is "NaN"), texts and truth values as they are; a whole number and a
// number with a fraction never are.
bool same_scalar_text(const Json& a, const Json& b) {
  if (a.is_number_integer() || b.is_number_integer()) {
    if (!a.is_number_integer() || !b.is_number_integer()) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned())
      return a.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                    : a.get<std::int64_t>() == b.get<std::int64_t>();
    const Json& whole = a.is_number_unsigned() ? a : b;
    const std::int64_t other = (a.is_number_unsigned() ? b : a).get<std::int64_t>();
    return other >= 0 && static_cast<std::uint64_t>(other) == whole.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::string: {
      const std::string &x = a.get_ref<const std::string&>(), &y = b.get_ref<const std::string&>();
      if (x == y) return true;
      std::string x_repaired, y_repaired;
      return written_text(x, x_repaired) == written_text(y, y_repaired);
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: return false;
  }
}

// A hash of a scalar that values of one text share.
std::size_t scalar_text_hash(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(INT64_MAX) ? std::hash<std::int64_t>{}(static_cast<std::int64_t>(n))
                                                      : std::hash<std::uint64_t>{}(n);
  }
  if (v.is_number_integer()) return std::hash<std::int64_t>{}(v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (std::isnan(x)) return 0x5bd1e995u;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof x);
    return std::hash<std::uint64_t>{}(bits) ^ 0x2545f491u;
  }
  if (v.is_boolean()) return v.get<bool>() ? 0x27d4eb2du : 0x165667b1u;
  std::string repaired;
  return std::hash<std::string_view>{}(written_text(v.get_ref<const std::string&>(), repaired));
}

bool share_kept(const std::string& key, const Json& value) {
  return !value.is_null() && !sf2_instrument_share_ignores(key);
}

// Whether two records whose kept members are all scalars give the same
// sf2_instrument_share_text: the same names with values of the same text,
// in any order (the text sorts them).
bool same_share_text(const Json& a, const Json& b) {
  auto x = a.begin(), y = b.begin();
  const auto skip = [](auto& it, const auto& end) {
    while (it != end && !share_kept(it.key(), it.value())) ++it;
  };
  // Records made alike hold their members in one order.
  for (;;) {
    skip(x, a.end());
    skip(y, b.end());
    if (x == a.end() || y == b.end()) {
      if (x == a.end() && y == b.end()) return true;
      break;
    }
    if (x.key() != y.key()) break;
    if (!same_scalar_text(x.value(), y.value())) return false;
    ++x;
    ++y;
  }
  using Member = std::pair<std::string_view, const Json*>;
  const auto kept = [](const Json& record) {
    std::vector<Member> members;
    for (auto it = record.begin(); it != record.end(); ++it)
      if (share_kept(it.key(), it.value())) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const Member& m, const Member& n) { return m.first < n.first; });
    return members;
  };
  const std::vector<Member> p = kept(a), q = kept(b);
  if (p.size() != q.size()) return false;
  for (std::size_t k = 0; k < p.size(); ++k)
    if (p[k].first != q[k].first || !same_scalar_text(*p[k].second, *q[k].second)) return false;
  return true;
}

void mix(std::size_t& hash, std::size_t part) { hash ^= part + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); }

}  // namespace

std::vector<std::optional<std::int64_t>> SharedInstruments::decide(const WriteState& s, const Runs& runs) {
  std::vector<std::optional<std::int64_t>> out(runs.size());
  std::vector<std::size_t> source;  // the groups of source presets
  for (std::size_t g = 0; g < runs.size(); ++g)
    if (s.zones[runs[g].first].group_key.key.instrument >= model::SF2_SOURCE_PRESET_BASE) source.push_back(g);
  std::vector<std::size_t> first_of_kind(source.size());  // per source group, by its place in `source`
  if (!source.empty()) {
    parts_ = zone_parts(s.zones);
    std::vector<std::size_t> hashes(source.size());
    std::vector<char> drums(source.size());
    qm::ordered_parallel_chunked(
        source.size(), 16, qm::helper_threads(),
        [&](std::size_t k) {
          const auto [first, last] = runs[source[k]];
          drums[k] = s.drum_instrument_indexes.count(s.zones[first].group_key.key.instrument) != 0;
          hashes[k] = key_hash(s, first, last, drums[k] != 0);
          return true;
        },
        [](std::size_t, bool) {});
    std::unordered_map<std::size_t, std::vector<std::size_t>> buckets;  // hash -> groups, in order
    for (std::size_t k = 0; k < source.size(); ++k) buckets[hashes[k]].push_back(k);
    std::vector<const std::vector<std::size_t>*> lists;
    lists.reserve(buckets.size());
    for (const auto& [hash, list] : buckets) lists.push_back(&list);
    qm::ordered_parallel_chunked(
        lists.size(), 8, qm::helper_threads(),
        [&](std::size_t b) {
          std::vector<std::size_t> firsts;  // the groups of this hash that write their own, in order
          for (const std::size_t k : *lists[b]) {
            std::size_t first = k;
            for (const std::size_t f : firsts) {
              if (drums[f] == drums[k] && same_key(s, runs[source[f]], runs[source[k]])) {
                first = f;
                break;
              }
            }
            if (first == k) firsts.push_back(k);
            first_of_kind[k] = first;
          }
          return true;
        },
        [](std::size_t, bool) {});
  }
  std::vector<std::int64_t> number(runs.size(), -1);
  std::int64_t instruments = 0;
  for (std::size_t g = 0, k = 0; g < runs.size(); ++g) {
    if (k < source.size() && source[k] == g) {
      const std::size_t first = first_of_kind[k++];
      if (source[first] != g) {
        out[g] = number[source[first]];
        continue;
      }
    }
    number[g] = instruments++;
  }
  return out;
}

SharedInstruments::~SharedInstruments() {
  // Made on the helpers: freed in the background.
  if (parts_) release_in_background(std::move(parts_->parts));
}

SharedInstruments::Part SharedInstruments::text_part(const Json& record) {
  Part part{sf2_instrument_share_text(record)};
  part.hash = std::hash<std::string>{}(part.text);
  return part;
}

// The hash of the members the text holds, in any order; nullopt when one
// of them is no scalar (or the record is no object).
std::optional<std::size_t> SharedInstruments::member_hash(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  std::size_t sum = 0;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (!share_kept(it.key(), it.value())) continue;
    if (it.value().is_structured() || it.value().is_binary() || it.value().is_discarded()) return std::nullopt;
    std::size_t member = std::hash<std::string>{}(it.key());
    mix(member, scalar_text_hash(it.value()));
    sum += member;
  }
  return sum;
}

// Every distinct zone record's part, made side by side.
SharedInstruments::Parts SharedInstruments::zone_parts(const std::vector<Zone>& zones) {
  Parts out;
  std::atomic<bool> scalars{true};
  out.parts = distinct_record_values<Part>(zones, [&](const Json& record) {
    Part part;
    if (const auto hash = member_hash(record)) part.hash = *hash;
    else scalars = false;
    return part;
  });
  if (!scalars) {
    out.texts = true;
    out.parts = distinct_record_values<Part>(zones, text_part);
  }
  return out;
}

// sf2_instrument_share_key of a group's zones, with the round robin,
// stack and side, which stay apart (the layer check reads them by
// instrument), is compared part by part: no part holds the line breaks
// that join them, so two keys are equal when their parts are. Its hash
// is made of the parts' hashes.
std::size_t SharedInstruments::key_hash(const WriteState& s, std::size_t first, std::size_t last, bool drum) const {
  const ZoneKey& key = s.zones[first].group_key;
  std::size_t hash = drum ? 1 : 2;
  for (std::size_t z = first; z < last; ++z) {
    mix(hash, std::hash<std::string>{}(s.zones[z].stereo_side.value_or("")));
    // Every zone's record has its part (zone_parts).
    mix(hash, parts_->parts.at(&s.zones[z].region()).hash);
  }
  mix(hash, static_cast<std::size_t>(key.key.round_robin));
  mix(hash, static_cast<std::size_t>(key.key.stack));
  mix(hash, static_cast<std::size_t>(key.side));
  return hash;
}

bool SharedInstruments::same_part(const Json& x, const Json& y) const {
  if (&x == &y) return true;
  if (!parts_->texts) return same_share_text(x, y);
  return parts_->parts.at(&x).text == parts_->parts.at(&y).text;
}

// Whether two groups of one drum mark have equal keys.
bool SharedInstruments::same_key(const WriteState& s, std::pair<std::size_t, std::size_t> earlier,
                                 std::pair<std::size_t, std::size_t> group) const {
  if (earlier.second - earlier.first != group.second - group.first) return false;
  const ZoneKey& a = s.zones[earlier.first].group_key;
  const ZoneKey& b = s.zones[group.first].group_key;
  if (a.key.round_robin != b.key.round_robin || a.key.stack != b.key.stack || a.side != b.side) return false;
  for (std::size_t k = 0; k < group.second - group.first; ++k) {
    const Zone& x = s.zones[earlier.first + k];
    const Zone& y = s.zones[group.first + k];
    if (x.stereo_side.value_or("") != y.stereo_side.value_or("")) return false;
    if (!same_part(x.region(), y.region())) return false;
  }
  return true;
}

}  // namespace qm::formats::sf2::detail
