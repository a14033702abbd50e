/*
 * Turns a plug-in path into a loaded instance, with two recoveries from a failed load.
 * instantiate_plugin drives the rest: it refuses VST2 paths, picks a class from the path and tries
 * to load without a sub-plug-in name. The text of the error then decides what follows: an Audio
 * Unit scan failure leads to the VST3 twin, a complaint about several plug-ins leads to a second
 * load with a chosen name, and anything else is rethrown. The wording of the hosting layer's
 * errors is therefore part of what this code depends on.
 */
#include "plugins/plugin_load_util.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace qm::plugins {

namespace {

constexpr std::string_view VST2_EXTENSIONS[] = {".dll", ".vst", ".so"};
// Each ending starts with a space, so "synth fx" counts as an effect but "synthfx" does not. The
// entries are lower case because they are compared with normalised names.
constexpr std::string_view FX_ENDINGS[] = {" fx", " mfx", " effect"};
constexpr std::string_view FX_INNER[] = {" fx ", "surround"};
constexpr std::string_view NAME_LIST_MARKER = "following values";
constexpr std::string_view AU_SCAN_FAILURE = "unsupported plugin format or scan failure";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string rstrip_chars(std::string text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.pop_back();
  return text;
}

// Splits at "/" only and gives an empty text for a path ending in "/", so callers that may get a
// trailing separator strip it first.
std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A component without its extension; leading dots do not start one
// (".vst" has none).
std::string without_extension(const std::string& component) {
  const auto dot = component.rfind('.');
  if (dot == std::string::npos) return component;
  // True when only dots stand before the last dot, or when the whole component is dots. For ".vst"
  // the first other character is at 1 and the dot at 0, so the component is returned whole.
  if (component.find_first_not_of('.') >= dot) return component;
  return component.substr(0, dot);
}

std::string normalised(std::string_view name) { return to_lower(strip(name)); }

std::string stem_of(const std::string& plugin_path) {
  return normalised(without_extension(last_component(plugin_path)));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

enum class ClassChoice { None, Vst3, AudioUnit };

// A path inside a bundle counts as the bundle: "/x/Foo.vst3/Contents/a.so" gives Vst3 through the
// ".vst3/" test although its extension is "so". None is no error; it leads to the generic loader.
ClassChoice choose_class(const std::string& plugin_path) {
  const std::string lower = to_lower(plugin_path);
  const auto dot = lower.rfind('.');
  const std::string ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
  if (ext == "vst3" || contains(lower, ".vst3/")) return ClassChoice::Vst3;
  if (ext == "component" || contains(lower, ".component/")) return ClassChoice::AudioUnit;
  return ClassChoice::None;
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out + "]";
}

}  // namespace

HostingLibrary HostingLibrary::real() {
  HostingLibrary lib;
  lib.load_plugin = [](const std::string& path, const std::optional<std::string>& name) {
    return plughost::load_plugin(path, name);
  };
  lib.vst3_plugin =
      PluginClass{[](const std::string& path, const std::optional<std::string>& name) -> PluginPtr {
                    return std::make_unique<plughost::VST3Plugin>(path, name);
                  },
                  [](const std::string& path) { return plughost::VST3Plugin::get_plugin_names_for_file(path); }};
  lib.audio_unit_plugin =
      PluginClass{[](const std::string& path, const std::optional<std::string>& name) -> PluginPtr {
                    return std::make_unique<plughost::AudioUnitPlugin>(path, name);
                  },
                  [](const std::string& path) { return plughost::AudioUnitPlugin::get_plugin_names_for_file(path); }};
  return lib;
}

void refuse_unhostable_format(const std::optional<std::string>& path) {
  const std::string text = path.value_or("");
  const std::string lowered = rstrip_chars(to_lower(text), "/\\");
  // Must come before the VST2 test, because the binary inside a VST3 bundle can itself end in
  // ".so" or ".dll".
  if (ends_with(lowered, ".vst3") || ends_with(lowered, ".component") || contains(lowered, ".vst3/")) return;
  bool vst2 = false;
  for (auto ext : VST2_EXTENSIONS) vst2 = vst2 || ends_with(lowered, ext);
  if (!vst2) return;
  // The message is built from the original text to keep its case; "C:\Plug\Foo.dll" gives the base
  // "Foo.dll" and the name "Foo".
  std::string forward = text;
  for (char& c : forward)
    if (c == '\\') c = '/';
  const std::string base = last_component(rstrip_chars(forward, "/"));
  const std::string name = without_extension(base);
  throw ValueError("'" + base +
                   "' is a VST2 plug-in. The audio engine hosts VST3 and Audio Unit only, so this file can never load. "
                   "Install or select the VST3 build of " +
                   name + " instead.");
}

bool is_fx_variant(std::string_view lname) {
  for (auto e : FX_ENDINGS)
    if (ends_with(lname, e)) return true;
  for (auto i : FX_INNER)
    if (contains(lname, i)) return true;
  return false;
}

// Tries an exact match with the file stem, then a sole non-effect name, then a prefix match, then
// the first of the pool. For "Foo.vst3", the names "Foo 2 FX" and "Foo 2" give "Foo 2", as it is
// the only one that is no effect. The result is an element of `names` with its spelling untouched,
// since the loader receives it as is.
std::string choose_sub_plugin_name(const std::string& plugin_path, const std::vector<std::string>& names) {
  if (names.empty()) throw ValueError("choose_sub_plugin_name needs at least one name");
  const std::string stem = stem_of(plugin_path);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& n : names) pairs.emplace_back(n, normalised(n));
  for (const auto& [name, lname] : pairs)
    if (lname == stem) return name;
  std::vector<std::pair<std::string, std::string>> non_fx;
  for (const auto& p : pairs)
    if (!is_fx_variant(p.second)) non_fx.push_back(p);
  if (non_fx.size() == 1) return non_fx.front().first;
  // When every name looks like an effect, all of them stay in play, so the pool is never empty and
  // front() below is valid.
  const auto& pool = non_fx.empty() ? pairs : non_fx;
  // Compared both ways, so the stem "foo 5" finds the name "foo" and the stem "foo" finds "foo 5".
  // The first in list order wins.
  for (const auto& [name, lname] : pool)
    if (starts_with(lname, stem) || starts_with(stem, lname)) return name;
  return pool.front().first;
}

// Collects the quoted runs after the marker: following values: "A", "B" gives A and B. Quotes
// before the marker are ignored, and an empty or unclosed run is dropped. Without the marker the
// result is empty.
std::vector<std::string> parse_names_from_error(std::string_view exc_text) {
  std::vector<std::string> names;
  const auto marker = exc_text.find(NAME_LIST_MARKER);
  if (marker == std::string_view::npos) return names;
  const std::string_view rest = exc_text.substr(marker + NAME_LIST_MARKER.size());
  bool inside = false;
  std::string run;
  for (char c : rest) {
    if (c == '"') {
      if (inside && !run.empty()) names.push_back(run);
      run.clear();
      inside = !inside;
    } else if (inside) {
      run.push_back(c);
    }
  }
  return names;
}

// Prefers the class's own query and falls back to the error text when there is no class, no query,
// an empty answer or an exception.
std::vector<std::string> names_for_file(const PluginClass* cls, const std::string& plugin_path,
                                        std::string_view exc_text) {
  if (cls && cls->get_plugin_names_for_file) {
    try {
      auto names = cls->get_plugin_names_for_file(plugin_path);
      if (!names.empty()) return names;
    } catch (const std::exception&) {
      // A bundle the query cannot read still names its plug-ins in the error.
    }
  }
  return parse_names_from_error(exc_text);
}

bool is_au_scan_failure(std::string_view exc_text) { return contains(to_lower(exc_text), AU_SCAN_FAILURE); }

// The parent folder must be named exactly "Components", case included:
// "/A/Components/Foo.component" is looked up as "/A/VST3/Foo.vst3". An absent path gives nullopt.
std::optional<std::string> vst3_twin_for_component(const std::optional<std::string>& plugin_path) {
  const std::string path = rstrip_chars(plugin_path.value_or(""), "/");
  const auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (last_component(parent) != "Components") return std::nullopt;
  const std::string stem = without_extension(last_component(path));
  const fs::path twin = fs::path(parent).parent_path() / "VST3" / (stem + ".vst3");
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be examined counts as having no
  // twin.
  if (!fs::exists(twin, ec)) return std::nullopt;
  return twin.string();
}

PluginPtr instantiate_plugin(const std::string& plugin_path, const HostingLibrary& library, const PluginLog& log) {
  refuse_unhostable_format(plugin_path);
  const ClassChoice choice = choose_class(plugin_path);
  // Stays null for an unknown extension or a class the library lacks; both then use the generic
  // loader. Otherwise it points into `library`, which outlives this call.
  const PluginClass* cls = nullptr;
  if (choice == ClassChoice::Vst3 && library.vst3_plugin) cls = &*library.vst3_plugin;
  if (choice == ClassChoice::AudioUnit && library.audio_unit_plugin) cls = &*library.audio_unit_plugin;

  std::exception_ptr first;
  std::string text;
  try {
    if (cls) return cls->construct(plugin_path, std::nullopt);
    if (!library.load_plugin) throw RuntimeError("the hosting library offers no loader");
    return library.load_plugin(plugin_path, std::nullopt);
  } catch (const std::exception& e) {
    // Kept so that a later rethrow gives the caller the first failure with its own type, even
    // after a fallback has failed too.
    first = std::current_exception();
    text = e.what();
  }

  if (choice == ClassChoice::AudioUnit && is_au_scan_failure(text)) {
    const auto twin = vst3_twin_for_component(plugin_path);
    if (twin && library.vst3_plugin) {
      if (log) log("AU could not be scanned; falling back to VST3 " + *twin);
      try {
        // Recurses at most once: the twin ends in ".vst3", so it is classed as Vst3 and cannot
        // enter this branch again. The twin still gets the sub-plug-in retry below.
        return instantiate_plugin(*twin, library, log);
      } catch (const std::exception& e) {
        if (log) log(std::string("VST3 fallback failed: ") + e.what());
      }
    }
    std::rethrow_exception(first);
  }

  // Both words must appear before the error is taken as a bundle asking for a name; other failures
  // go back unchanged.
  if (!(contains(text, "plugin_name") && contains(text, "contains"))) std::rethrow_exception(first);
  const auto names = names_for_file(cls, plugin_path, text);
  if (names.empty()) std::rethrow_exception(first);
  const std::string chosen = choose_sub_plugin_name(plugin_path, names);
  if (log)
    log("bundle holds " + std::to_string(names.size()) + " plugins " + quoted_name_list(names) + "; loading " +
        quoted(chosen));
  // Uses the same loader as the first attempt, now outside the try, so a failure here reaches the
  // caller directly in place of the first one.
  if (cls) return cls->construct(plugin_path, chosen);
  return library.load_plugin(plugin_path, chosen);
}

}  // namespace qm::plugins
