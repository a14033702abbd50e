/*
 * Works out who made a plug-in from its path. get_plugin_manufacturer takes the module info, the
 * property list and the folder layout in that order, keeps the first answer that is neither blank
 * nor a generic folder name, and folds it through the table of known makers. If none is left, the
 * start of the file name is compared with the same table. The source functions return nullopt when
 * they have nothing to offer, which passes the question on.
 */
#include "plugins/catalogue/scanner/manufacturer.hpp"

#include <array>

#include "common/text.hpp"
#include "plugins/catalogue/scanner/bundle_files.hpp"
#include "plugins/catalogue/scanner/records.hpp"

namespace qm::plugins {

namespace {

// Entries must be lower case, because is_noise_dir lowers the text before comparing.
constexpr std::array<std::string_view, 6> NOISE_DIRS = {"vst3",     "vstplugins",   "components",
                                                        "plug-ins", "common files", "other / unknown"};
// The folders that hold makers' folders: the macOS and Windows plug-in
// folders and the standard Linux VST3 folders (~/.vst3, /usr/lib/vst3,
// /usr/local/lib/vst3).
constexpr std::array<std::string_view, 6> FOLDER_KEYWORDS = {"VST3",       "Components", "VSTPlugins",
                                                             "VstPlugins", "vst3",       ".vst3"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The answer of one moduleinfo file, or nullopt to try the next place.
std::optional<std::string> moduleinfo_vendor(const std::filesystem::path& file) {
  auto text = read_metadata_text(file);
  if (!text) return std::nullopt;
  // The second parser gets only text that the strict one refuses.
  auto data = parse_strict_json(*text);
  if (!data) data = parse_moduleinfo_json(*text);
  if (!data || !data->is_object()) return std::nullopt;
  // The first truthy key wins. If its value is not text the file gives no answer, and the factory
  // section is consulted only when none of the three keys has a truthy value.
  const Json* value = first_truthy(*data, {"vendor", "manufacturer", "Company"});
  if (value == nullptr) {
    // The SDK's own layout: the maker is the factory's vendor.
    const Json* factory = find_key(*data, "Factory Info");
    if (factory != nullptr && factory->is_object()) value = first_truthy(*factory, {"Vendor"});
  }
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string clean = strip(value->get<std::string>());
  if (clean.empty()) return std::nullopt;
  return clean;
}

// A member that must be text when present and truthy; false for another type.
bool text_member(const Json& dict, std::string_view key, std::string& out) {
  // Separates two cases for the caller: absent or falsy gives true with empty `out`, so the next
  // key may be tried, while a value of another type gives false and ends the search.
  const Json* v = find_key(dict, key);
  out.clear();
  if (v == nullptr || !truthy(*v)) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

// Keys must be lower case, as they are compared with lowered text. The first match wins and parts
// of words count, so a new or moved key can change the answer for other names that contain it.
const std::vector<std::pair<std::string_view, std::string_view>>& common_manufacturers() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"amplesound", "Ample Sound"},
      {"ample sound", "Ample Sound"},
      {"apple", "Apple"},
      {"audiospillage", "Audio Spillage"},
      {"baby audio", "BABY Audio"},
      {"babyaudio", "BABY Audio"},
      {"fabfilter", "FabFilter"},
      {"arturia", "Arturia"},
      {"native-instruments", "Native Instruments"},
      {"native instruments", "Native Instruments"},
      {"nativeinstruments", "Native Instruments"},
      {"soundtoys", "Soundtoys"},
      {"izotope", "iZotope"},
      {"valhalladsp", "Valhalla DSP"},
      {"valhalla", "Valhalla DSP"},
      {"kilohearts", "Kilohearts"},
      {"steinberg", "Steinberg"},
      {"steinberg media technologies", "Steinberg"},
      {"spitfire", "Spitfire Audio"},
      {"spitfire audio", "Spitfire Audio"},
      {"waves", "Waves"},
      {"waves audio", "Waves"},
      {"u-he", "u-he"},
      {"heckmann", "u-he"},
      {"xfer", "Xfer Records"},
      {"xferrecords", "Xfer Records"},
      {"xfer records", "Xfer Records"},
      {"xlnaudio", "XLN Audio"},
      {"xln audio", "XLN Audio"},
      {"spectrasonics", "Spectrasonics"},
      {"toontrack", "Toontrack"},
      {"roland", "Roland Cloud"},
      {"roland cloud", "Roland Cloud"},
      {"refx", "reFX"},
      {"uvi", "UVI"},
      {"ujam", "UJAM"},
      {"unison", "Unison"},
      {"synapse", "Synapse Audio"},
      {"synapse audio", "Synapse Audio"},
      {"scaler", "Scaler Music"},
      {"reveal", "Reveal Sound"},
      {"reveal sound", "Reveal Sound"},
      {"korg", "KORG"},
      {"cableguys", "Cableguys"},
      {"melda", "MeldaProduction"},
      {"meldaproduction", "MeldaProduction"},
      {"analog legends", "Analog Legends"},
      {"audija", "Audija"},
      {"birchlabs", "Birchlabs"},
      {"cwitec", "CWITEC"},
      {"plugin boutique", "Plugin Boutique"},
      {"sonic academy", "Sonic Academy"},
      {"soundpaint", "Soundpaint"},
      {"yamaha", "Yamaha Corporation"},
      {"yamaha corporation", "Yamaha Corporation"},
  };
  return table;
}

// The whole name has to match: "VST3" is noise, "VST3 Extras" is not.
bool is_noise_dir(std::string_view text) {
  const std::string lower = to_lower(text);
  for (auto noise : NOISE_DIRS) {
    if (lower == noise) return true;
  }
  return false;
}

// Containment counts in both directions. For a key "abcdef", both "AbcDef GmbH" (the key is inside
// the name) and "bcd" (the name is inside the key) give that key's display name, unless an earlier
// key matches first. Text that matches nothing keeps its own letter case.
std::string normalise_manufacturer(const std::string& raw) {
  const std::string clean = strip(raw);
  // The empty text is inside every key: it would name the first maker.
  if (clean.empty()) return std::string(OTHER_UNKNOWN);
  const std::string lower = to_lower(clean);
  for (const auto& [key, display] : common_manufacturers()) {
    if (key == lower || contains(lower, key) || contains(key, lower)) return std::string(display);
  }
  return clean;
}

// Candidates are tried in the order given, and a file without a usable vendor does not stop the
// search.
std::optional<std::string> mfg_from_moduleinfo(const std::string& plugin_path) {
  for (const auto& file : moduleinfo_candidates(plugin_path)) {
    if (auto vendor = moduleinfo_vendor(file)) return vendor;
  }
  return std::nullopt;
}

std::optional<std::string> mfg_from_plist(const std::string& plugin_path, std::string_view platform) {
  if (platform != "darwin") return std::nullopt;
  auto plist = read_info_plist(plugin_path);
  if (!plist || !plist->is_object()) return std::nullopt;
  if (const Json* comps = find_key(*plist, "AudioComponents");
      comps != nullptr && comps->is_array() && !comps->empty()) {
    const Json& first = (*comps)[0];
    if (!first.is_object()) return std::nullopt;
    const Json* name = find_key(first, "name");
    if (name != nullptr && !name->is_string()) return std::nullopt;
    const std::string text = name != nullptr ? name->get<std::string>() : "";
    // Component names follow the pattern "Maker: Plug-in", so "Acme: Reverb" gives "Acme". A name
    // without a colon falls through to the identifier.
    if (const std::size_t colon = text.find(':'); colon != std::string::npos) return strip(text.substr(0, colon));
  }
  std::string identifier;
  if (!text_member(*plist, "CFBundleIdentifier", identifier)) return std::nullopt;
  if (!identifier.empty()) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = identifier.find('.', start);
      parts.push_back(identifier.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // The split yields at least one part, so parts[0] exists. "com.acme.reverb" gives "acme", and
    // "acme.reverb" gives its first part, also "acme".
    const bool reverse_domain = parts[0] == "com" || parts[0] == "org" || parts[0] == "net";
    return reverse_domain && parts.size() >= 3 ? parts[1] : parts[0];
  }
  std::string copyright;
  if (!text_member(*plist, "CFBundleGetInfoString", copyright)) return std::nullopt;
  if (copyright.empty() && !text_member(*plist, "NSHumanReadableCopyright", copyright)) return std::nullopt;
  // Everything after the last sign is kept, including a year: "© 2020 Acme" gives "2020 Acme", in
  // which normalise_manufacturer can still find a known key. The sign takes more than one byte in
  // UTF-8, hence the measured size.
  const std::size_t sign = copyright.rfind("\u00a9");
  if (sign != std::string::npos) return strip(copyright.substr(sign + std::string_view("\u00a9").size()));
  return std::nullopt;
}

// Takes the folder directly below a plug-in folder as the maker, provided something lies below it
// in turn. Backslashes become slashes first, so Windows paths split the same way.
std::optional<std::string> mfg_from_directory_structure(const std::string& plugin_path) {
  std::string path = plugin_path;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Keywords are tried in table order, not in path order, and letter case matters.
  for (auto keyword : FOLDER_KEYWORDS) {
    for (std::size_t idx = 0; idx < parts.size(); ++idx) {
      if (parts[idx] != keyword) continue;
      // "/usr/lib/vst3/Acme/Foo.vst3" has six parts with "vst3" at 3, and 5 < 6 gives "Acme".
      // Without the maker folder there are five parts, 5 < 5 fails, and the plug-in's own name is
      // not mistaken for a maker.
      if (idx + 2 < parts.size() && !is_noise_dir(parts[idx + 1])) return parts[idx + 1];
      break;  // only the first occurrence counts
    }
  }
  return std::nullopt;
}

std::string get_plugin_manufacturer(const std::string& plugin_path, std::string_view platform) {
  // All three sources are read before any is judged; their order in the array is their priority.
  const std::optional<std::string> answers[] = {mfg_from_moduleinfo(plugin_path), mfg_from_plist(plugin_path, platform),
                                                mfg_from_directory_structure(plugin_path)};
  for (const auto& answer : answers) {
    if (!answer || answer->empty()) continue;
    const std::string clean = strip(*answer);
    // A generic name such as "Components" is passed over, so that a later source can still answer.
    if (clean.empty() || is_noise_dir(clean)) continue;
    return normalise_manufacturer(clean);
  }
  const std::string plugin_name = to_lower(strip_extension(last_path_component(plugin_path)));
  for (const auto& [key, display] : common_manufacturers()) {
    // Only a prefix counts here, unlike in normalise_manufacturer: for a key "abc", "abcverb.vst3"
    // matches and "myabc.vst3" does not.
    if (plugin_name.rfind(key, 0) == 0) return std::string(display);
  }
  return std::string(OTHER_UNKNOWN);
}

}  // namespace qm::plugins
