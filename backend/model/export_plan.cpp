#include "model/export_plan.hpp"

#include <functional>

#include <algorithm>
#include <exception>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>

#include "common/ordered_parallel.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "model/sf2_region.hpp"

namespace qm::model {

namespace {

// Round-robin tags inside labels: RR2, rr 3, "RR: 12", the RR1 of
// "Sustain_RR1"; not the RR2 of "BARR2".
const Regex& rr_token() {
  static const Regex re(R"((?<![A-Za-z])RR\s*:?\s*\d+)", Regex::IgnoreCase);
  return re;
}

const Regex& imported_release_layer() {
  static const Regex re(R"(\(\s*release\s*\)\s*$)", Regex::IgnoreCase);
  return re;
}

const Regex& leading_ordinal() {
  static const Regex re(R"(^\d+\s+)");
  return re;
}

const Regex& separators() {
  static const Regex re(R"([\s_/-]+)");
  return re;
}

std::optional<std::string_view> articulation_of_key(std::string_view key) {
  if (key == "noteoff" || key == "release") return ARTICULATION_RELEASE;
  if (key == "legatoup") return ARTICULATION_LEGATO_UP;
  if (key == "legatodown") return ARTICULATION_LEGATO_DOWN;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string articulation_key(const Json& text) {
  const std::string folded = casefold(rr_token().sub(" ", text_or_empty(text)));
  std::string key;
  for (char c : folded)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) key.push_back(c);
  return key;
}

namespace {

// What the labels of a bank's regions give, worked out once per distinct
// text: a whole bank repeats a few hundred labels over thousands of
// regions, and each reading takes patterns and case folding.
struct LabelMemo {
  std::unordered_map<std::string, bool> release_layer;
  std::unordered_map<std::string, std::optional<std::string_view>> articulation;
  std::unordered_map<std::string, std::string> identity;
};

template <typename Map, typename Make>
const typename Map::mapped_type& remembered(Map* memo, const std::string& text, Make make) {
  thread_local typename Map::mapped_type scratch;
  if (memo == nullptr) return scratch = make(text);
  auto it = memo->find(text);
  if (it == memo->end()) it = memo->emplace(text, make(text)).first;
  return it->second;
}

std::string export_articulation_with(const Json& region, LabelMemo* memo) {
  std::string sf2 = sf2_region_articulation(region);
  if (sf2 != ARTICULATION_SUSTAIN) return sf2;
  const Json& release_trigger = entry(region, "release_trigger");
  if (release_trigger.is_boolean() && release_trigger.get<bool>()) return std::string(ARTICULATION_RELEASE);
  if (remembered(memo ? &memo->release_layer : nullptr, text_or_empty(entry(region, "layerName")),
                 [](const std::string& t) { return imported_release_layer().search(t).has_value(); }))
    return std::string(ARTICULATION_RELEASE);
  for (std::string_view key : {"articulation", "layerName"}) {
    const Json& value = entry(region, key);
    // articulation_key reads a value's text only where it is truthy.
    const std::optional<std::string_view> found =
        truthy(value) && value.is_string()
            ? remembered(memo ? &memo->articulation : nullptr, value.get_ref<const std::string&>(),
                         [](const std::string& t) { return articulation_of_key(articulation_key(Json(t))); })
            : articulation_of_key(articulation_key(value));
    if (found) return std::string(*found);
  }
  return std::string(ARTICULATION_SUSTAIN);
}

std::string export_layer_identity_with(const Json& region, LabelMemo* memo) {
  const std::string chain = strip(text_or_empty(entry(region, "roundRobinChain")));
  if (!chain.empty()) return "#chain:" + chain;
  const Json& layer_name = entry(region, "layerName");
  const std::string name = strip(text_or_empty(truthy(layer_name) ? layer_name : entry(region, "groupName")));
  if (!name.empty()) {
    return remembered(memo ? &memo->identity : nullptr, name, [](std::string text) {
      text = rr_token().sub(" ", text);
      text = leading_ordinal().sub("", text, 1);
      text = separators().sub(" ", text);
      return casefold(strip(text));
    });
  }
  const Json& index = entry(region, "layerIndex");
  if (index.is_null()) return {};
  return "#layer" + value_text(index);
}

}  // namespace

std::string export_articulation(const Json& region) { return export_articulation_with(region, nullptr); }

std::int64_t export_round_robin(const Json& region) { return sf2_region_rr(region); }

std::string export_layer_identity(const Json& region) { return export_layer_identity_with(region, nullptr); }

// ---------------------------------------------------------------------------

ZoneBox zone_box(const Json& region) {
  const std::int64_t lokey = clip_int(first(region, {"lokey", "low_key"}), 0, 127, std::int64_t{0});
  const std::int64_t hikey = clip_int(first(region, {"hikey", "high_key"}), 0, 127, std::int64_t{127});
  const std::int64_t lovel = clip_int(first(region, {"lovel", "low_vel"}), 0, 127, std::int64_t{0});
  const std::int64_t hivel = clip_int(first(region, {"hivel", "high_vel"}), 0, 127, std::int64_t{127});
  return {std::min(lokey, hikey), std::max(lokey, hikey), std::min(lovel, hivel), std::max(lovel, hivel)};
}

bool boxes_overlap(const ZoneBox& a, const ZoneBox& b) {
  return a.lokey <= b.hikey && b.lokey <= a.hikey && a.lovel <= b.hivel && b.lovel <= a.hivel;
}

bool box_covered(const ZoneBox& box, std::span<const ZoneBox> others) {
  std::vector<ZoneBox> clipped;
  for (const ZoneBox& o : others) {
    if (!boxes_overlap(box, o)) continue;
    clipped.push_back({std::max(box.lokey, o.lokey), std::min(box.hikey, o.hikey), std::max(box.lovel, o.lovel),
                       std::min(box.hivel, o.hivel)});
  }
  if (clipped.empty()) return false;
  std::set<std::int64_t> keys = {box.lokey, box.hikey + 1};
  std::set<std::int64_t> vels = {box.lovel, box.hivel + 1};
  for (const ZoneBox& c : clipped) {
    keys.insert({c.lokey, c.hikey + 1});
    vels.insert({c.lovel, c.hivel + 1});
  }
  const std::vector<std::int64_t> kb(keys.begin(), keys.end());
  const std::vector<std::int64_t> vb(vels.begin(), vels.end());
  for (std::size_t i = 0; i + 1 < kb.size(); ++i) {
    for (std::size_t j = 0; j + 1 < vb.size(); ++j) {
      const std::int64_t key_lo = kb[i], key_hi = kb[i + 1] - 1, vel_lo = vb[j], vel_hi = vb[j + 1] - 1;
      const bool covered = std::any_of(clipped.begin(), clipped.end(), [&](const ZoneBox& c) {
        return c.lokey <= key_lo && key_hi <= c.hikey && c.lovel <= vel_lo && vel_hi <= c.hivel;
      });
      if (!covered) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------

void classify_regions_in(std::span<const Json* const> regions, const std::function<RegionClass&(std::size_t)>& row_at) {
  // Chains are numbered in order of first appearance so the per-key index
  // can use a flat key.
  // Hashed: a whole bank's rows each looked their chain up among a thousand.
  struct ChainHash {
    std::size_t operator()(const ExportChain& c) const {
      std::size_t h = std::hash<std::int64_t>{}(c.instrument);
      h = h * 1000003u ^ std::hash<std::string>{}(c.articulation);
      return h * 1000003u ^ std::hash<std::string>{}(c.layer);
    }
  };
  std::unordered_map<ExportChain, std::size_t, ChainHash> chain_ids;
  std::vector<std::set<std::int64_t>> chain_takes;
  std::vector<std::size_t> row_chain;
  row_chain.reserve(regions.size());
  // Each row reads its own region only: a whole bank's are read a batch at a
  // time on the helper threads (each batch with its own memo), and numbered
  // into chains here, in order.
  const auto read_row = [](const Json& region, LabelMemo& memo) {
    RegionClass row;
    row.articulation = export_articulation_with(region, &memo);
    row.chain = {clip_int(entry(region, "exportInstrumentIndex"), 0, 1073741824, std::int64_t{0}), row.articulation,
                 export_layer_identity_with(region, &memo)};
    row.round_robin = export_round_robin(region);
    row.box = zone_box(region);
    return row;
  };
  const auto number_row = [&](const RegionClass& row) {
    auto [it, inserted] = chain_ids.try_emplace(row.chain, chain_takes.size());
    if (inserted) chain_takes.emplace_back();
    chain_takes[it->second].insert(row.round_robin);
    row_chain.push_back(it->second);
  };
  constexpr std::size_t kBatch = 256;
  if (regions.size() < 4 * kBatch) {
    LabelMemo memo;
    for (std::size_t i = 0; i < regions.size(); ++i) {
      RegionClass& row = row_at(i);
      row = read_row(*regions[i], memo);
      number_row(row);
    }
  } else {
    // Each batch's rows are made in their places on the helper threads (no
    // batch holds rows of its own to be moved), and numbered into chains
    // here, in order.
    struct Batch {
      std::size_t read = 0;      // the rows read, from the batch's first
      std::exception_ptr error;  // of the row after the last one read
    };
    const unsigned threads = qm::helper_threads();
    qm::ordered_parallel((regions.size() + kBatch - 1) / kBatch, threads, 2 * static_cast<std::size_t>(threads),
                         [&](std::size_t b) {
                           Batch batch;
                           LabelMemo memo;
                           try {
                             for (std::size_t i = b * kBatch; i < std::min(regions.size(), (b + 1) * kBatch);
                                  ++i, ++batch.read)
                               row_at(i) = read_row(*regions[i], memo);
                           } catch (...) {
                             batch.error = std::current_exception();
                           }
                           return batch;
                         },
                         [&](std::size_t b, Batch batch) {
                           for (std::size_t i = b * kBatch; i < b * kBatch + batch.read; ++i) number_row(row_at(i));
                           if (batch.error) std::rethrow_exception(batch.error);
                         });
  }

  struct Entry {
    std::int64_t take, lovel, hivel;
  };
  std::unordered_map<std::uint64_t, std::vector<Entry>> index;
  auto slot = [](std::size_t chain, std::int64_t key) { return static_cast<std::uint64_t>(chain) * 128 + key; };
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (chain_takes[row_chain[i]].size() < 2) continue;
    const RegionClass& r = row_at(i);
    for (std::int64_t key = r.box.lokey; key <= r.box.hikey; ++key)
      index[slot(row_chain[i], key)].push_back({r.round_robin, r.box.lovel, r.box.hivel});
  }
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (chain_takes[row_chain[i]].size() < 2) continue;
    RegionClass& r = row_at(i);
    for (std::int64_t key = r.box.lokey; key <= r.box.hikey && !r.in_round_robin; ++key) {
      const auto found = index.find(slot(row_chain[i], key));
      if (found == index.end()) continue;
      for (const Entry& e : found->second) {
        if (e.take != r.round_robin && e.lovel <= r.box.hivel && r.box.lovel <= e.hivel) {
          r.in_round_robin = true;
          break;
        }
      }
    }
  }
}

std::vector<RegionClass> classify_regions(std::span<const Json* const> regions) {
  std::vector<RegionClass> rows(regions.size());
  classify_regions_in(regions, [&rows](std::size_t i) -> RegionClass& { return rows[i]; });
  return rows;
}

// ---------------------------------------------------------------------------

Json NoteOnReport::to_json() const {
  Json out = Json::object();
  out["release_regions_skipped"] = release_regions_skipped;
  out["legato_regions_skipped"] = legato_regions_skipped;
  out["round_robin_takes_skipped"] = round_robin_takes_skipped;
  out["round_robin_takes_partly_overlapping"] = round_robin_takes_partly_overlapping;
  out["warnings"] = warnings;
  return out;
}

TakeChoice choose_takes(std::span<const RegionClass> rows, const std::vector<bool>& candidate) {
  TakeChoice choice;
  choice.kept.assign(rows.size(), false);
  // Only a take in a round robin can be covered: with none among the
  // candidates, every candidate is kept (a whole bank's rows were sorted and
  // looked up by chain here for nothing).
  bool any_in_round_robin = false;
  for (std::size_t pos = 0; pos < rows.size() && pos < candidate.size(); ++pos)
    if (candidate[pos] && rows[pos].in_round_robin) any_in_round_robin = true;
  if (!any_in_round_robin) {
    for (std::size_t pos = 0; pos < rows.size() && pos < candidate.size(); ++pos) choice.kept[pos] = candidate[pos];
    return choice;
  }
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rows[a].round_robin < rows[b].round_robin; });
  std::map<ExportChain, std::vector<std::pair<std::int64_t, ZoneBox>>> kept_boxes;
  for (std::size_t pos : order) {
    if (pos >= candidate.size() || !candidate[pos]) continue;
    const RegionClass& row = rows[pos];
    auto& earlier = kept_boxes[row.chain];
    if (row.in_round_robin) {
      std::vector<ZoneBox> before;
      for (const auto& [take, box] : earlier)
        if (take < row.round_robin) before.push_back(box);
      if (box_covered(row.box, before)) {
        ++choice.covered;
        continue;
      }
      if (std::any_of(before.begin(), before.end(), [&](const ZoneBox& b) { return boxes_overlap(row.box, b); }))
        ++choice.partly_overlapping;
    }
    earlier.emplace_back(row.round_robin, row.box);
    choice.kept[pos] = true;
  }
  return choice;
}

std::vector<std::string> note_on_warnings(const NoteOnReport& counts, std::string_view format_name) {
  NoteOnReport report;
  const std::string fmt(format_name);
  if (counts.release_regions_skipped != 0)
    report.warnings.push_back(std::to_string(counts.release_regions_skipped) +
                              " Note Off (release) region(s) were left out: " + fmt +
                              " as written here plays every zone at note-on, so the release tail would sound "
                              "together with the note.");
  if (counts.legato_regions_skipped != 0)
    report.warnings.push_back(std::to_string(counts.legato_regions_skipped) + " legato region(s) were left out: " +
                              fmt + " as written here has no legato trigger, so they would sound on every note.");
  if (counts.round_robin_takes_skipped != 0)
    report.warnings.push_back(std::to_string(counts.round_robin_takes_skipped) +
                              " round-robin take(s) were left out: only the first take of each round robin is "
                              "exported, because " +
                              fmt + " as written here would play every take at once.");
  if (counts.round_robin_takes_partly_overlapping != 0)
    report.warnings.push_back(std::to_string(counts.round_robin_takes_partly_overlapping) +
                              " round-robin take(s) were kept because they are the only take on some of their keys "
                              "or velocities; where they overlap an earlier take, both sound.");
  return std::move(report.warnings);
}

std::pair<std::vector<std::size_t>, NoteOnReport> plan_note_on(std::span<const RegionClass> rows,
                                                               std::string_view format_name) {
  NoteOnReport report;
  std::vector<bool> candidate(rows.size(), false);
  for (std::size_t pos = 0; pos < rows.size(); ++pos) {
    const std::string& articulation = rows[pos].articulation;
    if (articulation == ARTICULATION_RELEASE) ++report.release_regions_skipped;
    else if (articulation == ARTICULATION_LEGATO_UP || articulation == ARTICULATION_LEGATO_DOWN)
      ++report.legato_regions_skipped;
    else candidate[pos] = true;
  }
  const TakeChoice choice = choose_takes(rows, candidate);
  report.round_robin_takes_skipped = choice.covered;
  report.round_robin_takes_partly_overlapping = choice.partly_overlapping;
  report.warnings = note_on_warnings(report, format_name);
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (choice.kept[i]) positions.push_back(i);
  return {std::move(positions), std::move(report)};
}

}  // namespace qm::model
