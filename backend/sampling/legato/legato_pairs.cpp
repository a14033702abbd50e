/*
 * Groups the jobs by root key, sorts the distinct roots and joins each to its neighbour, giving
 * one pair for each distinct source, target and velocity. The groups hold pointers into the
 * caller's vector, which must stay unchanged during the call. The helpers compare JSON values by
 * number and not by type, so 60 and 60.0 are one root.
 */
#include "sampling/legato/legato_pairs.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace qm::sampling {

namespace {

const Json& required(const Json& job, std::string_view key) {
  const Json* v = find_key(job, key);
  if (v == nullptr) throw KeyError(quoted(std::string(key)));
  return *v;
}

// Python's names for the types, used in the text of the TypeError.
std::string kind(const Json& v) {
  if (v.is_number()) return v.is_number_float() ? "float" : "int";
  if (v.is_boolean()) return "bool";
  if (v.is_string()) return "str";
  if (v.is_null()) return "NoneType";
  return v.is_array() ? "list" : "dict";
}

bool orderable(const Json& v) { return v.is_number() || v.is_boolean() || v.is_string(); }

// a < b with the ordering of record values; TypeError across kinds.
bool less(const Json& a, const Json& b) {
  bool an = a.is_number() || a.is_boolean();
  bool bn = b.is_number() || b.is_boolean();
  if (an && bn) {
    auto num = [](const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); };
    // Two integers are compared as integers, since a double cannot tell neighbours apart above
    // 2^53. Other mixes go through double, with true as 1 and false as 0.
    if (a.is_number_integer() && b.is_number_integer()) return a.get<std::int64_t>() < b.get<std::int64_t>();
    return num(a) < num(b);
  }
  if (a.is_string() && b.is_string()) return a.get<std::string>() < b.get<std::string>();
  throw TypeError("'<' not supported between instances of '" + kind(a) + "' and '" + kind(b) + "'");
}

// Never reaches the throw in less: values without an order use plain equality, and a number
// against a string is simply unequal.
bool same(const Json& a, const Json& b) {
  if (!orderable(a) || !orderable(b)) return a == b;
  bool an = a.is_number() || a.is_boolean();
  bool bn = b.is_number() || b.is_boolean();
  if (an != bn) return false;
  return !less(a, b) && !less(b, a);
}

}  // namespace

std::vector<Json> legato_pairs(const std::vector<Json>& jobs, std::string_view direction) {
  std::vector<Json> roots;
  std::vector<std::vector<const Json*>> by_root;
  // Whole-number roots (every planned job's) are found by their value: a
  // plan of tens of thousands of notes would take billions of comparisons
  // one by one. Roots of other kinds keep the comparison by value.
  std::unordered_map<std::int64_t, std::size_t> whole_roots;
  for (const Json& job : jobs) {
    const Json& root = required(job, "root_key");
    std::size_t at = roots.size();
    // The map is complete only while it is as long as roots. The first root of another kind ends
    // that for good, and later roots are searched one by one, so that 60 still finds an earlier
    // 60.0.
    if (root.is_number_integer() && whole_roots.size() == roots.size()) {
      if (auto [it, fresh] = whole_roots.try_emplace(root.get<std::int64_t>(), roots.size()); !fresh) at = it->second;
    } else {
      const auto it = std::find_if(roots.begin(), roots.end(), [&](const Json& r) { return same(r, root); });
      at = static_cast<std::size_t>(it - roots.begin());
    }
    if (at == roots.size()) {
      roots.push_back(root);
      by_root.push_back({&job});
    } else {
      by_root[at].push_back(&job);
    }
  }
  std::vector<std::size_t> order(roots.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions and not the roots themselves, which keeps roots and by_root aligned.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less(roots[a], roots[b]); });

  std::vector<Json> pairs;
  std::set<std::string> made;
  bool up = direction == "up";
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    // The root at the end has no neighbour on that side and gets no pair. Roots 60, 64, 67 give 60
    // to 64 and 64 to 67 for "up", and 64 to 60 and 67 to 64 otherwise.
    if (up && pos == 0) continue;
    if (!up && pos + 1 == order.size()) continue;
    const Json& root = roots[order[pos]];
    const Json& source = roots[order[up ? pos - 1 : pos + 1]];
    for (const Json* job : by_root[order[pos]]) {
      const Json& velocity = required(*job, "capture_velocity");
      std::string identity = to_json_text(Json::array({source, root, velocity}), JsonStyle::Canonical);
      // Jobs that repeat a root and velocity, such as round robins, add nothing; the first one's
      // velocity range is the one kept.
      if (!made.insert(identity).second) continue;
      Json pair = Json::object();
      pair["source"] = source;
      pair["target"] = root;
      pair["velocity"] = velocity;
      pair["lo_vel"] = required(*job, "lo_vel");
      pair["hi_vel"] = required(*job, "hi_vel");
      pairs.push_back(std::move(pair));
    }
  }
  return pairs;
}

}  // namespace qm::sampling
