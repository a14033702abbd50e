/*
 * Turns a drum kit into its ordered list of SFZ groups. A first pass over the assignments checks
 * their shape and ranks the articulations of the whole kit. A second pass splits each velocity
 * layer's takes into families by trigger, writes each take's stackIndex, puts the takes in playing
 * order and hands them to a group. The groups are then sorted by key, trigger, articulation and
 * velocity. Both public planners share this path and differ only in whether takes are copied or
 * moved out, and each group keeps a pointer to its assignment inside the kit.
 */
#include "formats/sfz/drum_plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_vocab.hpp"
#include "model/record_fields.hpp"

namespace qm::formats::sfz {

namespace {

// The list under `key`, or nullptr when it is absent or false; planning
// must not add keys to the kit it writes into.
Json* list_at(Json& record, std::string_view key) {
  // find is used because indexing with [] would insert the missing key into the kit.
  auto it = record.find(std::string(key));
  if (it == record.end() || !truthy(*it)) return nullptr;
  if (!it->is_array()) throw TypeError(std::string(key) + " must be a list, not " + value_repr(*it));
  return &*it;
}

void require_record(const Json& value, std::string_view what) {
  if (!value.is_object()) throw TypeError(std::string(what) + " must be a key/value record, not " + value_repr(value));
}

// Triggers that are not text, or not in the table, share one rank, so the stable sorts keep them
// in order of arrival among themselves.
int trigger_rank(const Json& trigger) {
  if (!trigger.is_string()) return TRIGGER_SORT_UNKNOWN;
  return lookup(TRIGGER_SORT, trigger.get_ref<const std::string&>()).value_or(TRIGGER_SORT_UNKNOWN);
}

std::string articulation_of(const Json& assignment) {
  const Json& a = model::entry(assignment, "articulation");
  if (a.is_null()) return "";
  return a.is_string() ? a.get<std::string>() : value_text(a);
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value_text(value); }

// A sort value of a key or velocity bound: absent ones after every real one.
double bound_sort_value(const Json& value) { return value.is_number() ? value.get<double>() : 128.0; }

// The takes of one layer that share a trigger. The members point into the layer's own list, so
// that list must not grow or shrink while a family is in use.
struct Family {
  Json trigger;
  std::vector<Json*> members;
};

// A group with the two sort values it does not hold itself, worked out once rather than at each
// comparison.
struct Pending {
  PlannedGroup group;
  int trigger_rank;
  std::string assignment_id;
};

// Families of one layer in plan order, their stackIndex written and their
// members in playing order.
std::vector<Family> layer_families(Json& layer, const Json& assignment) {
  std::vector<Family> families;
  Json* takes = list_at(layer, "roundRobins");
  if (!takes) return families;
  const Json& own_default = model::entry(assignment, "triggerMode");
  for (auto& take : *takes) {
    require_record(take, "round robin");
    const Json& own = model::entry(take, "triggerMode");
    // The take's own trigger wins, then the assignment's, then attack; null or any other false
    // value falls through to the next.
    const Json trigger = truthy(own) ? own : truthy(own_default) ? own_default : Json(TRIGGER_ATTACK);
    // Compared by value, not by rank: two different unknown triggers rank alike but still make two
    // families.
    auto it = std::find_if(families.begin(), families.end(), [&](const Family& f) { return f.trigger == trigger; });
    if (it == families.end()) {
      families.push_back({trigger, {}});
      it = families.end() - 1;
    }
    it->members.push_back(&take);
  }
  // One articulation per assignment, so the trigger alone orders a layer's families.
  std::stable_sort(families.begin(), families.end(),
                   [](const Family& x, const Family& y) { return trigger_rank(x.trigger) < trigger_rank(y.trigger); });
  return families;
}

// Numbers the stack names of a family by their sorted place, without duplicates, and returns the
// sorted names. Takes named "B", "A", "B" give the names A, B and the indexes 1, 0, 1. Takes
// without a name all get the same text and so share one index.
std::vector<std::string> write_stack_indexes(Family& family) {
  std::set<std::string> names;
  for (const Json* take : family.members) names.insert(text_of(model::entry(*take, "stackName")));
  std::vector<std::string> sorted(names.begin(), names.end());
  for (Json* take : family.members) {
    const std::string name = text_of(model::entry(*take, "stackName"));
    (*take)["stackIndex"] =
        static_cast<std::int64_t>(std::lower_bound(sorted.begin(), sorted.end(), name) - sorted.begin());
  }
  return sorted;
}

// Orders by round-robin index, then stackIndex, then id, so voices that sound together stand side
// by side: (1, 0), (0, 1), (0, 0) becomes (0, 0), (0, 1), (1, 0). It reads the stackIndex that
// write_stack_indexes put there, so it must run after it.
void order_members(Family& family) {
  struct Key {
    Json index;
    std::int64_t stack_index;
    std::string id;
  };
  // The sort values are gathered once per take; the comparator then only looks them up by pointer.
  std::map<const Json*, Key> keys;
  for (const Json* take : family.members)
    keys[take] = {model::entry(*take, "index"), model::entry(*take, "stackIndex").get<std::int64_t>(),
                  text_of(model::entry(*take, "id"))};
  std::stable_sort(family.members.begin(), family.members.end(), [&](const Json* x, const Json* y) {
    const Key& a = keys[x];
    const Key& b = keys[y];
    if (a.index != b.index) return a.index < b.index;
    if (a.stack_index != b.stack_index) return a.stack_index < b.stack_index;
    return a.id < b.id;
  });
}

}  // namespace

namespace {

std::vector<PlannedGroup> plan_groups(Json& kit, const Json& round_robin_mode, bool taking) {
  std::vector<PlannedGroup> plan;
  if (!truthy(kit)) return plan;
  require_record(kit, "kit");
  const Json& metadata = model::entry(kit, "metadata");
  if (truthy(metadata)) require_record(metadata, "kit metadata");
  const Json& kit_mode = model::entry(metadata, "roundRobinMode");
  const Json mode = truthy(round_robin_mode) ? round_robin_mode
                    : truthy(kit_mode)       ? kit_mode
                                             : Json(ROUND_ROBIN_SEQUENTIAL);

  Json* assignments = list_at(kit, "drumAssignments");
  if (!assignments) return plan;

  // Ranks of the articulations of every take of the kit, the empty one first.
  std::set<std::string> articulations;
  // The ranks need every articulation before the first group is built, hence a pass of its own. It
  // also checks all assignments and layers before any take is written to or moved.
  for (auto& assignment : *assignments) {
    require_record(assignment, "assignment");
    if (Json* layers = list_at(assignment, "velocityLayers")) {
      for (auto& layer : *layers) {
        require_record(layer, "velocity layer");
        // Only assignments with at least one take add an articulation, so the ranks have no gaps
        // for drums that yield no group.
        if (list_at(layer, "roundRobins")) articulations.insert(articulation_of(assignment));
      }
    }
  }
  const std::vector<std::string> ranked(articulations.begin(), articulations.end());

  // A drum is mostly one group: a bank's worth grown by doubling held
  // twice its groups while it grew.
  std::vector<Pending> pending;
  pending.reserve(assignments->size());
  for (auto& assignment : *assignments) {
    Json* layers = list_at(assignment, "velocityLayers");
    if (!layers) continue;
    const std::string articulation = articulation_of(assignment);
    // Place in the sorted list: with "closed" and "open" in the kit, "open" has rank 1. An
    // articulation not in the list belongs to a drum without takes, whose rank is never used.
    const auto rank =
        static_cast<std::int64_t>(std::lower_bound(ranked.begin(), ranked.end(), articulation) - ranked.begin());
    for (auto& layer : *layers) {
      for (auto& family : layer_families(layer, assignment)) {
        std::vector<std::string> stacks = write_stack_indexes(family);
        order_members(family);
        Json takes = Json::array();
        std::vector<Json> distinct;
        for (Json* take : family.members) {
          const Json& index = model::entry(*take, "index");
          // Counts different indexes, not takes: indexes 0, 0, 1 give a sequence length of 2,
          // since the two takes at 0 are stacked voices of one step.
          if (std::find(distinct.begin(), distinct.end(), index) == distinct.end()) distinct.push_back(index);
          // The move comes last for each take: `index` refers into the take, and its copy in
          // `distinct` has to be made first.
          if (taking) {
            takes.push_back(std::move(*take));
          } else {
            takes.push_back(*take);
          }
        }
        PlannedGroup group{&assignment,
                           family.trigger,
                           articulation,
                           rank,
                           model::entry(layer, "velocityLow"),
                           model::entry(layer, "velocityHigh"),
                           model::entry(layer, "id"),
                           std::move(takes),
                           static_cast<std::int64_t>(distinct.size()),
                           mode,
                           std::move(stacks)};
        pending.push_back({std::move(group), trigger_rank(family.trigger), text_of(model::entry(assignment, "id"))});
      }
      // Every take is in its group now: the layer's list holds only what
      // was moved from.
      if (Json* moved = taking ? list_at(layer, "roundRobins") : nullptr) *moved = Json::array();
    }
  }

  // Key range first, then trigger, articulation and velocity range. A missing bound counts as 128,
  // so a drum without keyLow comes after one on key 127.
  std::stable_sort(pending.begin(), pending.end(), [](const Pending& x, const Pending& y) {
    const auto key = [](const Pending& p) {
      return std::make_tuple(bound_sort_value(model::entry(*p.group.assignment, "keyLow")),
                             bound_sort_value(model::entry(*p.group.assignment, "keyHigh")), p.trigger_rank,
                             p.group.articulation_rank, bound_sort_value(p.group.velocity_low),
                             bound_sort_value(p.group.velocity_high));
    };
    // The assignment id only breaks ties, and is compared by reference here instead of being
    // copied into each tuple. Groups equal in this too keep their kit order.
    const auto kx = key(x), ky = key(y);
    if (kx != ky) return kx < ky;
    return x.assignment_id < y.assignment_id;
  });
  plan.reserve(pending.size());
  // Groups are moved out only now, as the comparator reads their assignment and velocity bounds.
  for (auto& p : pending) plan.push_back(std::move(p.group));
  return plan;
}

}  // namespace

std::vector<PlannedGroup> plan_sfz_regions(Json& kit, const Json& round_robin_mode) {
  return plan_groups(kit, round_robin_mode, false);
}

std::vector<PlannedGroup> plan_sfz_regions_taking(Json& kit, const Json& round_robin_mode) {
  return plan_groups(kit, round_robin_mode, true);
}

// Copies everything, so the group can still be used afterwards; a null assignment pointer becomes
// a null field.
Json planned_group_record(const PlannedGroup& group) {
  Json record = Json::object();
  record["assignment"] = group.assignment ? *group.assignment : Json(nullptr);
  record["trigger"] = group.trigger;
  record["articulation"] = group.articulation;
  record["articulationRank"] = group.articulation_rank;
  record["velocityLow"] = group.velocity_low;
  record["velocityHigh"] = group.velocity_high;
  record["layerId"] = group.layer_id;
  record["roundRobins"] = group.round_robins;
  record["seqLength"] = group.seq_length;
  record["roundRobinMode"] = group.round_robin_mode;
  record["stackedVoices"] = group.stacked_voices;
  return record;
}

}  // namespace qm::formats::sfz
