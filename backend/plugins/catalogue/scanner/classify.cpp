/*
 * Gives every plug-in record a category in successive passes over the list. classify_plugin first
 * judges each record alone, from its name, vendor and files; the list then goes to
 * probe_vst3_factories; after that, records still unknown take over the category of records
 * sharing their name. The order matters, because each pass builds on the categories left by the
 * one before.
 */
#include "plugins/catalogue/scanner/classify.hpp"

#include <map>
#include <set>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/catalogue/scanner/host_marks.hpp"
#include "plugins/catalogue/scanner/probes.hpp"

namespace qm::plugins {

namespace {

// Keys must be lower case without outer blanks, since the name is brought to that form before the
// lookup and has to match in full.
const std::map<std::string, std::string, std::less<>>& known_names() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"spire", "instrument"},
      {"super 808", "instrument"},
      {"uviworkstation", "instrument"},
      {"uviworkstationvst", "instrument"},
      {"vps avenger", "instrument"},
      {"vps avenger 2", "instrument"},
      {"wavelab", "effect"},
  };
  return table;
}

const std::map<std::string, std::string, std::less<>>& known_vendor_category() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"izotope", "effect"},           {"east west", "instrument"},
      {"eastwest", "instrument"},      {"audio modeling", "instrument"},
      {"audiomodeling", "instrument"}, {"swam", "instrument"},
  };
  return table;
}

// Matches "fx" or "mfx" only as a word of its own: "Echo FX" and "Echo (MFX)" match, "EchoFX" does
// not.
const Regex& fx_name_token() {
  static const Regex re(R"((?:^|[\s_(])m?fx(?:$|[\s_)]))", Regex::IgnoreCase);
  return re;
}

// One suffix at the end: a parenthesised part, a format or channel word set off by a blank or
// underscore, or "vst" even when attached. "synthvst" thus loses its ending, while "synthx64"
// keeps it.
const Regex& name_suffix() {
  static const Regex re(R"((\s*\([^)]*\)|[\s_]+(?:x64|vst|mono|stereo|surround|sc|8out|16out)|vst)\s*$)",
                        Regex::IgnoreCase);
  return re;
}

Role known_fragment(const std::string& name) {
  const std::string lower = to_lower(name);
  // The fragment may stand anywhere in the name, and the first match in table order wins.
  for (const auto& [fragment, category] : known_name_substrings()) {
    if (lower.find(fragment) != std::string::npos) return std::string(category);
  }
  return std::nullopt;
}

bool decided(const Role& role) { return role.has_value() && !role->empty(); }

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& known_name_substrings() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"waveshell", "effect"}, {"kontakt", "instrument"}, {"auhook", "effect"}};
  return table;
}

// The first rule that matches decides, so a listed vendor outranks an "fx" in the name.
Role category_from_name_rules(const std::string& name, const std::string& manufacturer) {
  const std::string lower = strip(to_lower(name));
  if (auto it = known_names().find(lower); it != known_names().end()) return it->second;
  const std::string vendor = to_lower(strip(manufacturer));
  if (auto it = known_vendor_category().find(vendor); it != known_vendor_category().end()) return it->second;
  if (fx_name_token().search(name)) return "effect";
  // The blank is part of the prefix, so longer words that merely begin with these letters do not
  // match.
  if (lower.rfind("swam ", 0) == 0) return "instrument";
  return std::nullopt;
}

// Removes one suffix per round, so "Echo (Stereo) x64" goes to "echo (stereo)" and then "echo". It
// stops when nothing changes or nothing would be left: a plug-in called "VST" keeps "vst" and does
// not end up with an empty key.
std::string base_name(const std::string& name) {
  std::string lower = strip(to_lower(name));
  for (;;) {
    const std::string stripped = strip(name_suffix().sub("", lower, 1));
    if (stripped.empty() || stripped == lower) return lower;
    lower = stripped;
  }
}

// A known name fragment overrules whatever the files declare. For VST3 the binary search comes
// last, as it may have to go through whole executables where the other sources read little.
Role classify_plugin(const PluginRecord& p, const ScannerSettings& s) {
  const std::string name = required_text(p, "name");
  if (Role fragment = known_fragment(name)) return fragment;
  const std::string type = required_text(p, "type");
  auto by_name = [&] { return category_from_name_rules(name, required_text(p, "manufacturer")); };
  if (type == "AU") {
    if (Role role = category_from_plist(required_text(p, "path"), s.platform); decided(role)) return role;
    return by_name();
  }
  if (type == "VST3") {
    const std::string path = required_text(p, "path");
    if (Role role = category_from_moduleinfo(path); decided(role)) return role;
    if (Role role = by_name(); decided(role)) return role;
    return category_from_vst3_binary(path);
  }
  return by_name();
}

void classify_plugins(PluginList& plugins, const ScannerSettings& s) {
  for (auto& p : plugins) {
    Role role = classify_plugin(p, s);
    // "unknown" is the mark by which the propagation below finds the records it may fill.
    p["category"] = decided(role) ? *role : std::string("unknown");
  }
  // Has to run before the names are collected, so that a category set there can spread as well.
  probe_vst3_factories(plugins, s);

  // Complete before propagation, so a propagated category spreads no further.
  std::map<std::string, std::set<std::string>> known;
  for (const auto& p : plugins) {
    const std::string category = text_or_empty(p, "category");
    if (category != "instrument" && category != "effect") continue;
    const std::string name = required_text(p, "name");
    // Sets expose disagreement: a key whose records carry both categories ends up with two members
    // and is not used.
    known[name_key(name)].insert(category);
    known[base_name(name)].insert(category);
  }
  for (auto& p : plugins) {
    if (text_or_empty(p, "category") != "unknown") continue;
    const std::string name = required_text(p, "name");
    // The closer key is tried first. If "Echo" is an effect, an unknown "Echo x64" gets effect
    // through the base name "echo"; were "Echo (Mono)" an instrument, it would stay unknown.
    for (const std::string& key : {name_key(name), base_name(name)}) {
      auto it = known.find(key);
      if (it != known.end() && it->second.size() == 1) {
        p["category"] = *it->second.begin();
        break;
      }
    }
  }
  // Comes last, when the categories are final.
  mark_host_support(plugins, s.platform);
}

}  // namespace qm::plugins
