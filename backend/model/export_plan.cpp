/*
 * Sorts the regions of a bank into chains of interchangeable takes and picks the ones a writer may
 * keep when its format plays zones at note-on. Regions are read into small numeric rows, in
 * batches when there are many, and chain numbers are then unified over the bank. Round robins can
 * be marked after that, because takes of one chain may sit in different batches. The plan drops
 * release and legato rows, then walks the rest in take order and leaves out takes whose box is
 * already filled by kept lower ones. Positions into the input come back, with counts and warnings.
 */
#include "model/export_plan.hpp"

#include <algorithm>
#include <exception>
#include <functional>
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

// The marker has to close the layer name, blanks aside: "Pad (Release)" matches, "Pad (Release) 2"
// does not.
const Regex& imported_release_layer() {
  static const Regex re(R"(\(\s*release\s*\)\s*$)", Regex::IgnoreCase);
  return re;
}

// Blanks must follow the digits, so "01 Sustain" loses its number while "2nd Violins" keeps it.
const Regex& leading_ordinal() {
  static const Regex re(R"(^\d+\s+)");
  return re;
}

const Regex& separators() {
  static const Regex re(R"([\s_/-]+)");
  return re;
}

// Expects a key already reduced by articulation_key, and compares it whole: "Note-Off" arrives as
// "noteoff" and matches, "pianorelease" does not. No match is an answer of its own, which lets the
// caller go on to the next field.
std::optional<std::string_view> articulation_of_key(std::string_view key) {
  if (key == "noteoff" || key == "release") return ARTICULATION_RELEASE;
  if (key == "legatoup") return ARTICULATION_LEGATO_UP;
  if (key == "legatodown") return ARTICULATION_LEGATO_DOWN;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string articulation_key(const Json& text) {
  // The tags have to go before the label is reduced: "Release RR2" becomes "release", whereas
  // reducing first would leave "releaserr2", which matches no articulation. Bytes outside a-z and
  // 0-9 are dropped after folding, so a label without such characters gives an empty key.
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
  // One map per question, since the same layer name can be asked about in three ways with
  // different answers. The maps carry no lock; each batch owns its memo.
  std::unordered_map<std::string, bool> release_layer;
  std::unordered_map<std::string, std::optional<std::string_view>> articulation;
  std::unordered_map<std::string, std::string> identity;
};

// With a memo the answer is a reference into the map, which stays valid when later insertions
// rehash it. Without one it refers to a per-thread scratch value that the next call of the same
// instantiation overwrites, so callers read or copy it at once.
template <typename Map, typename Make>
const typename Map::mapped_type& remembered(Map* memo, const std::string& text, Make make) {
  thread_local typename Map::mapped_type scratch;
  if (memo == nullptr) return scratch = make(text);
  auto it = memo->find(text);
  if (it == memo->end()) it = memo->emplace(text, make(text)).first;
  return it->second;
}

// Evidence is tried in a fixed order and the first non-sustain answer wins: the SF2 reading, the
// release trigger flag, the "(release)" ending of the layer name, then the two labels. Sustain
// from the SF2 reading counts as "nothing special found", which is why the later fields are still
// asked.
std::string export_articulation_with(const Json& region, LabelMemo* memo) {
  std::string sf2 = sf2_region_articulation(region);
  if (sf2 != ARTICULATION_SUSTAIN) return sf2;
  const Json& release_trigger = entry(region, "release_trigger");
  // A JSON true is required here; a number such as 1 or the text "true" does not count as a
  // release trigger.
  if (release_trigger.is_boolean() && release_trigger.get<bool>()) return std::string(ARTICULATION_RELEASE);
  if (remembered(memo ? &memo->release_layer : nullptr, text_or_empty(entry(region, "layerName")),
                 [](const std::string& t) { return imported_release_layer().search(t).has_value(); }))
    return std::string(ARTICULATION_RELEASE);
  // The explicit articulation label comes before the layer name. A label that is not recognised
  // does not end the search: "Staccato" in the first field still lets a layer name of "Legato Up"
  // decide.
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

// The explicit chain name outranks the layer or group name, and the layer index serves when
// neither gives a text. What is returned must not depend on the take, otherwise takes of one round
// robin would land in different chains and be planned as unrelated layers.
std::string export_layer_identity_with(const Json& region, LabelMemo* memo) {
  const std::string chain = strip(text_or_empty(entry(region, "roundRobinChain")));
  if (!chain.empty()) return "#chain:" + chain;
  const Json& layer_name = entry(region, "layerName");
  const std::string name = strip(text_or_empty(truthy(layer_name) ? layer_name : entry(region, "groupName")));
  if (!name.empty()) {
    // "01 Sustain_RR2" loses its tag, then its ordinal, then its separators, and ends as
    // "sustain", the same as "01 Sustain_RR1". A name that is nothing but a tag, such as "RR2",
    // ends as an empty identity and does not fall through to the layer index.
    return remembered(memo ? &memo->identity : nullptr, name, [](std::string text) {
      text = rr_token().sub(" ", text);
      text = leading_ordinal().sub("", text, 1);
      text = separators().sub(" ", text);
      return casefold(strip(text));
    });
  }
  const Json& index = entry(region, "layerIndex");
  // Regions with neither name nor index share the empty identity, so instrument and articulation
  // alone tell their chains apart.
  if (index.is_null()) return {};
  return "#layer" + value_text(index);
}

}  // namespace

std::string export_articulation(const Json& region) { return export_articulation_with(region, nullptr); }

std::int64_t export_round_robin(const Json& region) { return sf2_region_rr(region); }

std::string export_layer_identity(const Json& region) { return export_layer_identity_with(region, nullptr); }

// ---------------------------------------------------------------------------

ZoneBox zone_box(const Json& region) {
  // A missing bound leaves its side open: a low key of 60 alone gives 60..127. Ordering the pairs
  // at the end turns keys 72..60 into 60..72, which the overlap and cover tests rely on.
  const std::int64_t lokey = clip_int(first(region, {"lokey", "low_key"}), 0, 127, std::int64_t{0});
  const std::int64_t hikey = clip_int(first(region, {"hikey", "high_key"}), 0, 127, std::int64_t{127});
  const std::int64_t lovel = clip_int(first(region, {"lovel", "low_vel"}), 0, 127, std::int64_t{0});
  const std::int64_t hivel = clip_int(first(region, {"hivel", "high_vel"}), 0, 127, std::int64_t{127});
  return {std::min(lokey, hikey), std::max(lokey, hikey), std::min(lovel, hivel), std::max(lovel, hivel)};
}

bool boxes_overlap(const ZoneBox& a, const ZoneBox& b) {
  // Bounds are inclusive, so keys 0..60 and 60..127 overlap at key 60, while 0..59 and 60..127 do
  // not.
  return a.lokey <= b.hikey && b.lokey <= a.hikey && a.lovel <= b.hivel && b.lovel <= a.hivel;
}

// Cuts the box into a grid along the edges of the other boxes. No edge runs through a cell, so a
// cell lies either wholly inside or wholly outside a given box, and one containing box per cell is
// enough. This finds cover made up of several boxes together, which testing them one by one would
// miss.
bool box_covered(const ZoneBox& box, std::span<const ZoneBox> others) {
  std::vector<ZoneBox> clipped;
  for (const ZoneBox& o : others) {
    // Disjoint boxes must be skipped before clipping, since cutting them to this box would give a
    // range whose low end lies above its high end.
    if (!boxes_overlap(box, o)) continue;
    clipped.push_back({std::max(box.lokey, o.lokey), std::min(box.hikey, o.hikey), std::max(box.lovel, o.lovel),
                       std::min(box.hivel, o.hivel)});
  }
  if (clipped.empty()) return false;
  // Edges are stored as the first value past a range, so neighbouring ranges share an edge. For
  // keys 60..71 against 60..65 and 66..71 the edges are 60, 66 and 72, giving two covered cells.
  // With 67..71 as the second range, key 66 becomes a cell of its own and stays uncovered.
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

namespace {

// The articulations by number, in the order a row keeps them.
constexpr std::string_view ARTICULATIONS[] = {ARTICULATION_SUSTAIN, ARTICULATION_RELEASE, ARTICULATION_LEGATO_UP,
                                              ARTICULATION_LEGATO_DOWN};

// The position in ARTICULATIONS is the number, and plan_note_on_rows turns it back into text
// through the same table. A text that is not in the table becomes 0, which is sustain.
std::uint8_t articulation_number(std::string_view articulation) {
  for (std::uint8_t n = 0; n < std::size(ARTICULATIONS); ++n)
    if (ARTICULATIONS[n] == articulation) return n;
  return 0;
}

// A region's classification as the plan works on it: its chain numbered,
// its articulation a number, its box in bytes. A whole bank's rows with
// their texts held once per region cost more than a tenth of the bank's
// records while the plan was made; the texts are held once per chain.
struct PlanRow {
  // An index into the chain list: the batch's own list while a batch is read, the bank's list
  // after add_batch has replaced it.
  std::uint32_t chain = 0;
  std::uint8_t articulation = 0;
  // Stays false until mark_round_robins has seen the rows of the whole bank, or is copied from a
  // classification made earlier.
  bool in_round_robin = false;
  std::uint8_t lokey = 0, hikey = 127, lovel = 0, hivel = 127;
  std::int64_t round_robin = 1;
  ZoneBox box() const { return {lokey, hikey, lovel, hivel}; }
};

struct PlanRows {
  std::vector<PlanRow> rows;
  std::vector<ExportChain> chains;  // by number, in order of first appearance
};

struct ChainHash {
  // Covers the three fields that ExportChain's equality compares, so equal chains get equal
  // hashes. The multiplications may wrap, which is well defined for unsigned values.
  std::size_t operator()(const ExportChain& c) const {
    std::size_t h = std::hash<std::int64_t>{}(c.instrument);
    h = h * 1000003u ^ std::hash<std::string>{}(c.articulation);
    return h * 1000003u ^ std::hash<std::string>{}(c.layer);
  }
};

// Chains numbered in order of first appearance (hashed: a whole bank's rows
// each looked their chain up among a thousand).
class ChainNumbers {
 public:
  // A new chain gets the current size of the list as its number and is appended at once, so number
  // and position agree. This holds as long as nothing else adds to the list and the same list is
  // passed each time.
  std::uint32_t number(ExportChain&& chain, std::vector<ExportChain>& chains) {
    const auto [it, fresh] = ids_.try_emplace(std::move(chain), static_cast<std::uint32_t>(chains.size()));
    if (fresh) chains.push_back(it->first);
    return it->second;
  }

 private:
  std::unordered_map<ExportChain, std::uint32_t, ChainHash> ids_;
};

// Clamping comes before the narrowing cast, which would otherwise wrap: 300 would turn into 44.
// Rows from plan_rows_of need this, as their boxes may not have come from zone_box.
std::uint8_t box_byte(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 127)); }

// Which rows share keys and velocities with another take of their chain.
void mark_round_robins(std::vector<PlanRow>& rows, std::size_t chain_count) {
  // Collects the distinct take numbers of each chain. A chain with a single number can hold no
  // other take, so its rows are neither indexed nor looked up.
  std::vector<std::set<std::int64_t>> chain_takes(chain_count);
  for (const PlanRow& r : rows) chain_takes[r.chain].insert(r.round_robin);
  struct Entry {
    std::int64_t take, lovel, hivel;
  };
  std::unordered_map<std::uint64_t, std::vector<Entry>> index;
  // Gives each chain 128 slots, one per key: chain 2, key 5 is slot 261. Slots of different chains
  // stay apart because row keys lie within 0..127.
  auto slot = [](std::size_t chain, std::int64_t key) { return static_cast<std::uint64_t>(chain) * 128 + key; };
  for (const PlanRow& r : rows) {
    if (chain_takes[r.chain].size() < 2) continue;
    for (std::int64_t key = r.lokey; key <= r.hikey; ++key)
      index[slot(r.chain, key)].push_back({r.round_robin, r.lovel, r.hivel});
  }
  for (PlanRow& r : rows) {
    if (chain_takes[r.chain].size() < 2) continue;
    for (std::int64_t key = r.lokey; key <= r.hikey && !r.in_round_robin; ++key) {
      const auto found = index.find(slot(r.chain, key));
      if (found == index.end()) continue;
      for (const Entry& e : found->second) {
        // Sharing a slot already means the same chain and key, which leaves take and velocity to
        // compare. Rows with the same take number do not mark each other, and this also keeps a
        // row from matching its own entry. The mark is mutual: take 1 on keys 60..64 and take 2 on
        // 64..70 with common velocities are both marked through key 64.
        if (e.take != r.round_robin && e.lovel <= r.hivel && r.lovel <= e.hivel) {
          r.in_round_robin = true;
          break;
        }
      }
    }
  }
}

PlanRows classify_plan_rows(std::span<const Json* const> regions) {
  PlanRows out;
  out.rows.reserve(regions.size());
  ChainNumbers numbers;
  // Each row reads its own region only: a whole bank's are read a batch at a
  // time on the helper threads (each batch with its own memo and its own
  // chains numbered), and numbered into the bank's chains here, in order.
  struct Batch {
    std::vector<PlanRow> rows;
    std::vector<ExportChain> chains;  // the batch's own numbers
    std::exception_ptr error;         // of the row after the last one read
  };
  // An exception is stored in the batch and not thrown from here, so the rows read before it still
  // travel with the batch and add_batch decides when it surfaces.
  const auto read_batch = [&regions](std::size_t first, std::size_t last) {
    Batch batch;
    batch.rows.reserve(last - first);
    LabelMemo memo;
    ChainNumbers local;
    try {
      for (std::size_t i = first; i < last; ++i) {
        const Json& region = *regions[i];
        PlanRow row;
        std::string articulation = export_articulation_with(region, &memo);
        row.articulation = articulation_number(articulation);
        ExportChain chain{clip_int(entry(region, "exportInstrumentIndex"), 0, 1073741824, std::int64_t{0}),
                          std::move(articulation), export_layer_identity_with(region, &memo)};
        row.round_robin = export_round_robin(region);
        const ZoneBox box = zone_box(region);
        row.lokey = box_byte(box.lokey);
        row.hikey = box_byte(box.hikey);
        row.lovel = box_byte(box.lovel);
        row.hivel = box_byte(box.hivel);
        row.chain = local.number(std::move(chain), batch.chains);
        // Appended last, so a region that fails part way leaves no half-filled row behind.
        batch.rows.push_back(row);
      }
    } catch (...) {
      batch.error = std::current_exception();
    }
    return batch;
  };
  // Translates the batch's chain numbers into the bank's. Since batches are added in input order
  // and each lists its chains by first appearance, the bank's numbers come out as one pass over
  // the regions would give them. If the bank already has A as 0 and B as 1, a batch starting with
  // B maps its own 0 to 1.
  const auto add_batch = [&](Batch batch) {
    std::vector<std::uint32_t> global;
    global.reserve(batch.chains.size());
    for (ExportChain& chain : batch.chains) global.push_back(numbers.number(std::move(chain), out.chains));
    for (PlanRow row : batch.rows) {
      row.chain = global[row.chain];
      out.rows.push_back(row);
    }
    // Thrown while batches are joined in order, so the earliest failing region decides which error
    // the caller sees, whatever the timing of the threads.
    if (batch.error) std::rethrow_exception(batch.error);
  };
  constexpr std::size_t kBatch = 256;
  // Below 1024 regions the work is one batch on the calling thread.
  if (regions.size() < 4 * kBatch) {
    add_batch(read_batch(0, regions.size()));
  } else {
    const unsigned threads = qm::helper_threads();
    // The batch count is rounded up: 1025 regions make five batches, and the upper bound in
    // read_batch's call limits the last one to a single region.
    qm::ordered_parallel((regions.size() + kBatch - 1) / kBatch, threads, 2 * static_cast<std::size_t>(threads),
                         [&](std::size_t b) {
                           return read_batch(b * kBatch, std::min(regions.size(), (b + 1) * kBatch));
                         },
                         [&](std::size_t, Batch batch) { add_batch(std::move(batch)); });
  }
  // Has to wait for the final chain numbers, as it compares rows by number across the whole bank.
  mark_round_robins(out.rows, out.chains.size());
  return out;
}

// The rows of classifications made elsewhere, their chains numbered.
std::vector<PlanRow> plan_rows_of(std::span<const RegionClass> classes) {
  std::vector<PlanRow> rows;
  rows.reserve(classes.size());
  // Needed only to hand out numbers. The plan compares chains for equality and does not read their
  // texts, so the list is dropped on return.
  std::vector<ExportChain> chains;
  ChainNumbers numbers;
  for (const RegionClass& c : classes) {
    PlanRow row;
    row.chain = numbers.number(ExportChain(c.chain), chains);
    row.articulation = articulation_number(c.articulation);
    // Taken over as given, not worked out again. For a subset of classified rows the mark may
    // therefore refer to a take that is not in the subset.
    row.in_round_robin = c.in_round_robin;
    row.lokey = box_byte(c.box.lokey);
    row.hikey = box_byte(c.box.hikey);
    row.lovel = box_byte(c.box.lovel);
    row.hivel = box_byte(c.box.hivel);
    row.round_robin = c.round_robin;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

// The whole classification is finished before row_at is first called, so an error while reading
// regions leaves the caller's rows as they were.
void classify_regions_in(std::span<const Json* const> regions, const std::function<RegionClass&(std::size_t)>& row_at) {
  const PlanRows plan = classify_plan_rows(regions);
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    const PlanRow& r = plan.rows[i];
    const ExportChain& chain = plan.chains[r.chain];
    RegionClass& row = row_at(i);
    row.articulation = chain.articulation;
    row.round_robin = r.round_robin;
    row.chain = chain;
    row.box = r.box();
    row.in_round_robin = r.in_round_robin;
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

namespace {

// Rows are compared with kept lower takes of their own chain. If takes 1 and 2 both span keys
// 60..72 at the same velocities, take 2 is counted as covered; a take 3 on 60..80 is kept and
// counted as partly overlapping. A candidate list shorter than the rows leaves the remaining rows
// unkept.
TakeChoice choose_plan_takes(std::span<const PlanRow> rows, const std::vector<bool>& candidate) {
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
  // Lower takes must be settled first, because a later one is judged against what was kept. The
  // stable sort keeps input order within a take, so the result does not vary between runs.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rows[a].round_robin < rows[b].round_robin; });
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::int64_t, ZoneBox>>> kept_boxes;
  // A dropped row's box is not recorded, which loses nothing: its area already lies inside boxes
  // that are.
  for (std::size_t pos : order) {
    if (pos >= candidate.size() || !candidate[pos]) continue;
    const PlanRow& row = rows[pos];
    const ZoneBox box = row.box();
    auto& earlier = kept_boxes[row.chain];
    // The mark may stem from a row that is no candidate. Then there may be no lower box to compare
    // with, box_covered answers false for the empty list, and the row is kept without being
    // counted.
    if (row.in_round_robin) {
      std::vector<ZoneBox> before;
      for (const auto& [take, box] : earlier)
        if (take < row.round_robin) before.push_back(box);
      if (box_covered(box, before)) {
        ++choice.covered;
        continue;
      }
      if (std::any_of(before.begin(), before.end(), [&](const ZoneBox& b) { return boxes_overlap(box, b); }))
        ++choice.partly_overlapping;
    }
    earlier.emplace_back(row.round_robin, box);
    choice.kept[pos] = true;
  }
  return choice;
}

}  // namespace

TakeChoice choose_takes(std::span<const RegionClass> rows, const std::vector<bool>& candidate) {
  return choose_plan_takes(plan_rows_of(rows), candidate);
}

// Reads the four counts and ignores any warnings already present in `counts`. A count of zero adds
// no line, so a plan without losses gives an empty list.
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
  // The list is a member of a local object, which a plain return would copy; the move hands it
  // over.
  return std::move(report.warnings);
}

namespace {

// For a sustain take 1, a release region, a sustain take 2 with the same chain and box as the
// first, and a legato region, the kept positions are {0}, with one release, one legato and one
// take skipped.
std::pair<std::vector<std::size_t>, NoteOnReport> plan_note_on_rows(std::span<const PlanRow> rows,
                                                                    std::string_view format_name) {
  NoteOnReport report;
  // Release and legato rows are taken out before takes are chosen, so they add to their own counts
  // and not to the round-robin ones.
  std::vector<bool> candidate(rows.size(), false);
  for (std::size_t pos = 0; pos < rows.size(); ++pos) {
    const std::string_view articulation = ARTICULATIONS[rows[pos].articulation];
    if (articulation == ARTICULATION_RELEASE) ++report.release_regions_skipped;
    else if (articulation == ARTICULATION_LEGATO_UP || articulation == ARTICULATION_LEGATO_DOWN)
      ++report.legato_regions_skipped;
    else candidate[pos] = true;
  }
  const TakeChoice choice = choose_plan_takes(rows, candidate);
  report.round_robin_takes_skipped = choice.covered;
  report.round_robin_takes_partly_overlapping = choice.partly_overlapping;
  // Built from the counts, so it has to follow the assignments above.
  report.warnings = note_on_warnings(report, format_name);
  std::vector<std::size_t> positions;
  // Walking by index restores input order, whatever order the takes were judged in.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (choice.kept[i]) positions.push_back(i);
  return {std::move(positions), std::move(report)};
}

}  // namespace

std::pair<std::vector<std::size_t>, NoteOnReport> plan_note_on(std::span<const RegionClass> rows,
                                                               std::string_view format_name) {
  // Relies on the round-robin marks in the rows: a row whose mark is false is kept even if a lower
  // take covers it.
  return plan_note_on_rows(plan_rows_of(rows), format_name);
}

std::pair<std::vector<std::size_t>, NoteOnReport> plan_note_on(std::span<const Json* const> regions,
                                                               std::string_view format_name) {
  // The temporary classification lives until the call has returned. The plan answers positions and
  // a report of its own, so nothing in the result points back into those rows.
  return plan_note_on_rows(classify_plan_rows(regions).rows, format_name);
}

}  // namespace qm::model
