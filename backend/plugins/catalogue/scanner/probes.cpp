/*
 * Starts the engine as a child process to learn what VST3 modules contain, and reworks the scan's
 * record list from the answers. Engine calls go through run_engine, which gives back the printed
 * lines and exit status, or nothing after a failed start or a timeout. The passes over the whole
 * list pick their records first, let run_pool's threads do the engine calls, and change records on
 * the calling thread once those threads have ended, so the records need no lock.
 */
#include "plugins/catalogue/scanner/probes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <limits>
#include <map>
#include <thread>

#include "common/process.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/catalogue/scanner/bundle_files.hpp"
#include "plugins/catalogue/scanner/classify.hpp"
#include "plugins/catalogue/scanner/manufacturer.hpp"
#include "app/storage/plugin_path_policy.hpp"
#include "platform/vst3/class_role.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

// Output beyond this is not kept: a plug-in decides what the engine prints.
constexpr std::size_t MAX_ONE_SHOT_OUTPUT = 4u * 1024u * 1024u;

struct OneShot {
  std::vector<std::string> lines;  // non-blank stdout lines, UTF-8 (bad bytes as U+FFFD)
  int status = 0;
};

bool engine_present(const ScannerSettings& s) {
  std::error_code ec;
  return !s.engine.empty() && fs::is_regular_file(s.engine, ec);
}

// Runs the engine once; nullopt when it cannot start or runs past `limit`
// (it is then killed). The child is always reaped before this returns.
std::optional<OneShot> run_engine(const ScannerSettings& s, std::string_view mode, const std::string& path,
                                  double limit_s) {
  // Shared with the on_text callback, which keeps its own reference after spec is moved into the
  // child. The mutex guards both the lines and the byte count in `kept`.
  auto state = std::make_shared<std::pair<std::mutex, OneShot>>();
  auto kept = std::make_shared<std::size_t>(0);
  WorkerSpawn spec;
  spec.argv = {s.engine, std::string(mode), path};
  spec.env = s.child_env;
  spec.log_tag = "PLUGIN SCAN";
  // A probe has nothing to put right, and the plug-in it loads may catch
  // SIGTERM: it goes with the scanner at once.
  spec.parent_death_signal = SIGKILL;
  spec.parse_json = false;
  spec.on_text = [state, kept](const std::string& line) {
    std::lock_guard lock(state->first);
    // A line that would pass the bound is dropped whole and leaves the count as it was, so a
    // later, shorter line may still fit.
    if (*kept + line.size() > MAX_ONE_SHOT_OUTPUT) return;
    *kept += line.size();
    state->second.lines.push_back(is_valid_utf8(line) ? line : utf8_encode(utf8_decode(line)));
  };
  spec.on_stderr = [](const std::string&) {};
  std::unique_ptr<WorkerProcess> child;
  try {
    child = std::make_unique<WorkerProcess>(std::move(spec));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  child->close_stdin();
  auto status = child->wait(std::chrono::milliseconds(static_cast<long long>(limit_s * 1000.0)));
  if (!status) {
    child->stop(std::chrono::milliseconds(0));
    return std::nullopt;
  }
  std::lock_guard lock(state->first);
  OneShot result = std::move(state->second);
  result.status = *status;
  return result;
}

// Runs `job(i)` for i in [0, count) on `workers` threads; every thread has
// ended when this returns. The error of the lowest index is rethrown after
// the results before it were taken by `take`.
template <class Result>
void run_pool(std::size_t count, unsigned workers, const std::function<Result(std::size_t)>& job,
              const std::function<void(std::size_t, Result&)>& take) {
  // One slot per index: `next` hands out an index once, so no two threads write the same slot. A
  // count above zero needs at least one worker; without one the slots stay empty and the loop
  // after the joins would dereference an empty optional.
  std::vector<std::optional<Result>> results(count);
  std::vector<std::exception_ptr> errors(count);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        try {
          results[i] = job(i);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < count; ++i) {
    // With three jobs where job 1 throws, `take` sees result 0 and then the error goes to the
    // caller; result 2 was computed but is dropped.
    if (errors[i]) std::rethrow_exception(errors[i]);
    take(i, *results[i]);
  }
}

// Finds a dotted number at the end of a name, with an architecture suffix allowed after it.
// Without that suffix in the pattern, "14.12 x64" would give 64 and not 14.12.
const Regex& shell_version() {
  static const Regex re(R"((\d+(?:\.\d+)*)(?:[ _-]?(?:x64|x86|x86_64|arm64))?\s*$)", Regex::IgnoreCase);
  return re;
}

bool is_shell(const PluginRecord& p) {
  const Json* type = find_key(p, "type");
  if (type == nullptr || *type != "VST3") return false;
  return to_lower(required_text(p, "name")).find("waveshell") != std::string::npos;
}

std::vector<std::string> tab_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

// The unsigned subtraction cannot wrap, as cpus is at least 1. One processor gives min(0, cap),
// raised to 1; sixteen give 8, or 4 on "win32".
unsigned probe_worker_count(unsigned processors, std::string_view platform) {
  const unsigned cpus = processors == 0 ? 2 : processors;
  const unsigned cap = platform == "win32" ? 4 : 8;
  return std::max(1u, std::min(cpus - 1, cap));
}

double probe_timeout_s(const ScannerSettings& s) { return s.platform == "win32" ? 30.0 : s.probe_timeout_s; }

// Stops at the first source that answers and tells that one exists, not which category it gives.
// The passes below use it to spare a record the engine run.
bool vst3_has_static_category(const PluginRecord& p) {
  const std::string name = required_text(p, "name");
  const std::string lower = to_lower(name);
  for (const auto& [fragment, category] : known_name_substrings()) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  if (category_from_moduleinfo(required_text(p, "path"))) return true;
  return category_from_name_rules(name, required_text(p, "manufacturer")).has_value();
}

// A missing engine or path gives neither a category nor a failure, so the record stays as it was;
// a failed start or a timeout counts as a failure. A module may hold several classes, so the roles
// are gathered first and then judged together, instrument before effect.
ProbeResult probe_vst3_factory(const std::string& path, const ScannerSettings& s) {
  std::error_code ec;
  if (!engine_present(s) || !fs::exists(path, ec)) return {};
  auto run = run_engine(s, "--subcategories", path, probe_timeout_s(s));
  if (!run) return {std::nullopt, true};
  std::set<std::string> roles;
  for (const auto& line : run->lines) {
    const std::string clean = strip(line);
    if (clean.empty()) continue;
    if (Role role = subcategory_role(clean)) roles.insert(*role);
  }
  ProbeResult result;
  if (roles.count("instrument")) {
    result.category = "instrument";
  } else if (roles.count("effect")) {
    result.category = "effect";
  }
  // A non-zero exit counts as a failure when no category was found; a child that printed a usable
  // line and then crashed still gives its answer.
  result.failed = !result.category && run->status != 0;
  return result;
}

void probe_vst3_factories(PluginList& plugins, const ScannerSettings& s) {
  std::vector<std::size_t> targets;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const Json* type = find_key(plugins[i], "type");
    if (type != nullptr && *type == "VST3" && !vst3_has_static_category(plugins[i])) targets.push_back(i);
  }
  if (targets.empty() || !engine_present(s)) return;
  std::vector<std::string> paths;
  for (std::size_t i : targets) paths.push_back(required_text(plugins[i], "path"));
  run_pool<ProbeResult>(
      targets.size(), probe_worker_count(s.processors, s.platform),
      [&](std::size_t k) { return probe_vst3_factory(paths[k], s); },
      [&](std::size_t k, ProbeResult& r) {
        // k counts the targets, not the records: with targets {1, 4}, k = 1 updates plugins[4]. A
        // probe without an answer leaves the old category in place.
        PluginRecord& p = plugins[targets[k]];
        if (r.category) p["category"] = *r.category;
        if (r.failed) p["probe_failed"] = true;
      });
}

// expand_vst3_shells tells the two poor outcomes apart: nullopt marks the shell as unsupported, an
// empty list does not.
ShellListing vst3_shell_classes(const std::string& path, const ScannerSettings& s) {
  if (!engine_present(s)) return std::vector<ShellClass>{};
  auto run = run_engine(s, "--list-classes", path, s.listing_timeout_s);
  if (!run) return std::nullopt;
  std::vector<ShellClass> classes;
  for (const auto& line : run->lines) {
    auto fields = tab_fields(line);
    // Lines of another shape are passed over, since a loaded module can print to the same stdout.
    // Id and name are needed to build a record; the subcategories may be empty.
    if (fields.size() != 3 || fields[0].empty() || fields[1].empty()) continue;
    classes.push_back({fields[0], fields[1], fields[2]});
  }
  if (classes.empty() && run->status != 0) return std::nullopt;
  return classes;
}

namespace {

// Compares whole trimmed parts between the bars, case included: "Fx | Instrument" names
// Instrument, "InstrumentFx" does not.
bool names_token(const std::string& subcategories, std::string_view token) {
  for (std::size_t start = 0;;) {
    const std::size_t bar = subcategories.find('|', start);
    if (strip(std::string_view(subcategories).substr(start, bar == std::string::npos ? bar : bar - start)) == token)
      return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

std::optional<ShellClass> effect_taken_as_instrument(const std::string& path, const ScannerSettings& s) {
  const auto [bundle, class_id] = app::split_plugin_class(path);
  if (ends_with(to_lower(bundle), ".component")) return std::nullopt;
  std::vector<ShellClass> classes;
  if (auto info = read_moduleinfo(bundle))
    for (const ModuleClass& c : moduleinfo_audio_classes(*info)) classes.push_back({c.id, c.name, c.subcategories});
  if (classes.empty()) {
    // The engine lists them in a process of its own: the selection runs no
    // plug-in code in the backend.
    std::error_code ec;
    if (!fs::exists(bundle, ec)) return std::nullopt;
    if (ShellListing listing = vst3_shell_classes(bundle, s)) classes = std::move(*listing);
  }
  const ShellClass* chosen = nullptr;
  for (const ShellClass& c : classes) {
    // A given id is matched alone; the instrument test applies when there is none. With classes A
    // "Fx" and B "Instrument|Synth", the plain bundle path picks B and the path with A's id picks
    // A.
    if (!class_id.empty() ? upper_ascii(c.id) == upper_ascii(class_id) : names_token(c.subcategories, "Instrument")) {
      chosen = &c;
      break;
    }
  }
  // An id that matched nothing gets no substitute, so the result is nullopt and not a verdict on
  // some other class.
  if (!chosen && class_id.empty() && !classes.empty()) chosen = &classes.front();
  // The token test comes on top of the role because the subcategories may name both an effect and
  // Instrument; such a class is not reported.
  if (!chosen || vst3::sub_category_role(chosen->subcategories) != vst3::ClassRole::Effect ||
      names_token(chosen->subcategories, "Instrument"))
    return std::nullopt;
  return *chosen;
}

namespace {

// Records in the order of their names, case aside; records of one name keep
// the order they came in.
PluginList sorted_by_name(PluginList result) {
  // The keys are built before a record is moved, so a name is lower-cased once and a missing one
  // throws while the list is still whole.
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < result.size(); ++i) keys.emplace_back(to_lower(required_text(result[i], "name")), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  PluginList sorted;
  for (const auto& [key, i] : keys) sorted.push_back(std::move(result[i]));
  return sorted;
}

}  // namespace

// Reads the moduleinfo files, asks the engine about some of the rest, then builds the result.
// Records that stay single are moved out of `plugins`, so the caller must go on with the returned
// list.
PluginList expand_multi_class_bundles(PluginList& plugins, const ScannerSettings& s) {
  std::vector<std::vector<ModuleClass>> listed(plugins.size());
  std::vector<std::size_t> ask_engine;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const PluginRecord& p = plugins[i];
    const Json* type = find_key(p, "type");
    const std::string path = required_text(p, "path");
    // A bundle folder, or a single-file module (the plain library, which
    // has no moduleinfo beside it): the engine lists the classes of either.
    std::error_code ec;
    if (type == nullptr || *type != "VST3" || is_shell(p) || path.find(PLUGIN_CLASS_MARKER) != std::string::npos ||
        !(fs::is_directory(path, ec) || fs::is_regular_file(path, ec)))
      continue;
    if (auto info = read_moduleinfo(path)) listed[i] = moduleinfo_audio_classes(*info);
    // A bundle without usable moduleinfo whose category is already known stays one record, however
    // many classes it holds; that spares loading it.
    if (listed[i].empty() && engine_present(s) && !vst3_has_static_category(p)) ask_engine.push_back(i);
  }
  if (!ask_engine.empty()) {
    run_pool<ShellListing>(
        ask_engine.size(), probe_worker_count(s.processors, s.platform),
        [&](std::size_t k) { return vst3_shell_classes(required_text(plugins[ask_engine[k]], "path"), s); },
        [&](std::size_t k, ShellListing& listing) {
          if (!listing) return;
          // The engine's listing names no maker, so the vendor stays empty and the bundle's
          // manufacturer is kept below.
          for (const ShellClass& c : *listing) listed[ask_engine[k]].push_back({c.id, c.name, "", c.subcategories});
        });
  }
  PluginList result;
  bool expanded = false;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    if (listed[i].size() < 2) {
      // A bundle of one class is listed under the class's name, not its
      // file's, as a class of a bundle of several is.
      if (listed[i].size() == 1 && !listed[i][0].name.empty() &&
          required_text(plugins[i], "name") != listed[i][0].name) {
        plugins[i]["name"] = listed[i][0].name;
        // A new name can change the record's place, so the result has to be sorted again.
        expanded = true;
      }
      result.push_back(std::move(plugins[i]));
      continue;
    }
    expanded = true;
    const PluginRecord& bundle = plugins[i];
    const std::string path = required_text(bundle, "path");
    for (const ModuleClass& c : listed[i]) {
      PluginRecord record = bundle;
      record["name"] = c.name;
      record["path"] = path + std::string(PLUGIN_CLASS_MARKER) + c.id;
      if (!c.vendor.empty()) record["manufacturer"] = normalise_manufacturer(c.vendor);
      const Role role = subcategory_role(c.subcategories);
      record["category"] = role ? *role : text_or_empty(bundle, "category");
      record["bundle_path"] = path;
      result.push_back(std::move(record));
    }
  }
  if (!expanded) return result;
  return sorted_by_name(std::move(result));
}

// Version parts are compared as numbers from the left, so 14.12 ranks above 14.2; a name without a
// version gives an empty list, the lowest. The flag comes first in the pair, so a name containing
// "ara" ranks below one without it whatever the versions.
std::pair<bool, std::vector<long long>> shell_rank(const std::string& name) {
  std::vector<long long> version;
  if (auto m = shell_version().search(name)) {
    const std::string digits = m->group_or(1);
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = digits.find('.', start);
      const std::string group = digits.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // Groups too long for a number rank as the largest one.
      try {
        version.push_back(std::stoll(group));
      } catch (const std::out_of_range&) {
        version.push_back(std::numeric_limits<long long>::max());
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  return {to_lower(name).find("ara") == std::string::npos, version};
}

// Lists the shells, marks those whose listing failed, then lets the others claim class names from
// the highest rank down. The marks are set in `plugins` itself, so both later returns carry them.
PluginList expand_vst3_shells(PluginList& plugins, const ScannerSettings& s) {
  std::vector<std::size_t> shells;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    if (is_shell(plugins[i])) shells.push_back(i);
  }
  if (shells.empty()) return plugins;

  std::vector<std::string> shell_paths;
  for (std::size_t i : shells) shell_paths.push_back(required_text(plugins[i], "path"));
  std::map<std::string, ShellListing> listings;
  run_pool<ShellListing>(
      shells.size(), static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(4, shells.size()))),
      [&](std::size_t k) { return vst3_shell_classes(shell_paths[k], s); },
      [&](std::size_t k, ShellListing& listing) { listings[shell_paths[k]] = std::move(listing); });

  for (std::size_t k = 0; k < shells.size(); ++k) {
    if (listings[shell_paths[k]]) continue;
    PluginRecord& shell = plugins[shells[k]];
    shell["supported"] = false;
    shell["unsupported_reason"] = SHELL_UNLISTED_REASON;
    shell["probe_failed"] = true;
  }

  std::vector<std::size_t> order(shells.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::vector<std::pair<bool, std::vector<long long>>> ranks;
  for (std::size_t i : shells) ranks.push_back(shell_rank(required_text(plugins[i], "name")));
  // Sorting `order` and not `shells` keeps k a common index into shells, shell_paths and ranks.
  // Shells of equal rank stay in list order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks[a] > ranks[b]; });

  std::vector<PluginRecord> expanded;
  std::set<std::string> taken;
  bool replaced = false;
  for (std::size_t k : order) {
    const ShellListing& listing = listings[shell_paths[k]];
    if (!listing || listing->empty()) continue;
    replaced = true;
    const PluginRecord& shell = plugins[shells[k]];
    for (const auto& cls : *listing) {
      if (!ends_with(cls.name, " Stereo")) continue;
      // The first shell to insert a name keeps it: if 14.12 and 9.6 both list "Delay Stereo", the
      // record points into 14.12.
      if (!taken.insert(to_lower(cls.name)).second) continue;
      PluginRecord record = shell;
      record["name"] = cls.name;
      record["path"] = shell_paths[k] + std::string(PLUGIN_CLASS_MARKER) + cls.id;
      record["manufacturer"] = "Waves";
      record["category"] =
          subcategory_role(cls.subcategories) == std::optional<std::string>("instrument") ? "instrument" : "effect";
      // Erased first so that the key goes in as a new one, behind the others; records keep their
      // keys in the order of creation.
      record.erase("shell_path");
      record["shell_path"] = shell_paths[k];
      expanded.push_back(std::move(record));
    }
  }
  if (!replaced) return plugins;

  std::set<std::string> dropped;
  for (const auto& path : shell_paths) {
    if (listings[path]) dropped.insert(path);
  }
  PluginList result;
  for (const auto& p : plugins) {
    const std::string path = required_text(p, "path");
    if (dropped.count(path)) continue;
    // Audio Unit records named as a shell go too, once a VST3 shell has been replaced by its
    // classes.
    if (text_or_empty(p, "type") == "AU" && to_lower(required_text(p, "name")).find("waveshell") != std::string::npos) {
      continue;
    }
    result.push_back(p);
  }
  for (auto& r : expanded) result.push_back(std::move(r));
  return sorted_by_name(std::move(result));
}

}  // namespace qm::plugins
