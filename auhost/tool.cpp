/*
 * Checks the command line, runs one verb and supplies what the verbs share: JSON input and
 * replies, loading a unit, and access to its parameters and state. Control enters at
 * run_plugin_host, which settles help and version, sets up the reply channel, refuses a bad line
 * and then picks the verb. A verb turns its input into a config object, load_unit finds and
 * creates the unit from it, and the outcome leaves through write_reply. Failures travel as
 * exceptions; a standard one that reaches run_plugin_host becomes an error reply and exit code 1.
 */
#include "auhost/tool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/project_version.hpp"
#include "common/text.hpp"

namespace qm::auhost {
namespace fs = std::filesystem;

namespace {

// Longer lines are not ours: they are dropped like any unparsable line.
constexpr std::size_t MAX_LINE_BYTES = 64u << 20;
// Checked against the file size before reading, so an oversized file is never loaded.
constexpr std::size_t MAX_INFO_PLIST_BYTES = 4u << 20;

// JSON has no notation for NaN or infinity, so such numbers become null. The tree is copied
// recursively and the caller's value stays as it was.
Json without_non_finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>()) ? value : Json(nullptr);
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = without_non_finite(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(without_non_finite(v));
    return out;
  }
  return value;
}

// Gives empty text for a null node or one that is not a string. libplist allocates the text it
// hands out, so it is copied and freed here.
std::string plist_string(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

}  // namespace

// Makes the first protocol_stdout() call early, before any unit is loaded, instead of leaving it
// to the first reply.
void init_reply_channel() { (void)protocol_stdout(); }

// Puts spaces around the colon, as in "ok" : true, and none after commas. Non-finite numbers are
// removed first, since a parameter value may be one.
void write_reply(const Json& reply) {
  JsonFormat format = json_format(JsonStyle::File);
  format.key_separator = " : ";
  format.item_separator = ",";
  protocol_stdout().write_raw_line(to_json_text(without_non_finite(reply), format));
}

void write_compact_reply(const Json& reply) {
  JsonFormat format = json_format(JsonStyle::Protocol);
  format.item_separator = ",";
  format.key_separator = ":";
  protocol_stdout().write_raw_line(to_json_text(without_non_finite(reply), format));
}

// The error text is never empty, so a reader can rely on there being something to show.
Json fatal_reply(const std::string& message) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = message.empty() ? "unknown error" : message;
  return reply;
}

// Returns no value only when the input ends before a single byte; a blank line gives empty text,
// so callers can tell the two apart. A last line without a newline still counts, and a trailing
// carriage return is dropped.
std::optional<std::string> read_input_line() {
  std::string line;
  bool any = false;
  bool too_long = false;
  for (;;) {
    int c = std::getc(stdin);
    if (c == EOF) break;
    any = true;
    if (c == '\n') break;
    // The rest of the line is still consumed, so that the next call begins at the following line
    // and not in the middle of this one.
    if (line.size() >= MAX_LINE_BYTES) {
      too_long = true;
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  if (too_long) return std::string();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads up to the end of the input. Past the limit it keeps reading but stores nothing more, so
// the writer is not left blocked on a full pipe.
std::string read_all_input() {
  std::string text;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    // Tested before a whole chunk is added, so the text can pass the limit by less than one
    // buffer.
    if (text.size() < MAX_LINE_BYTES) text.append(buffer, n);
  }
  return text;
}

// Text that does not parse, or parses to something other than an object, counts as an empty
// config; the error then comes from whichever required value is missing.
Json config_from_text(const std::string& text) {
  auto parsed = try_parse_json(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

std::string config_string(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Identifies the unit in one of two ways: from the first AudioComponents entry in the bundle's
// Info.plist if pluginPath is given, otherwise from the codes in the config. Only the first way
// yields a name. The unit is returned uninitialized, because callers may need to set formats
// first.
LoadedUnit load_unit(const Json& config, const au::Registry& registry) {
  au::ComponentDescription wanted;
  std::string name;
  const std::string plugin_path = config_string(config, "pluginPath");
  if (!plugin_path.empty()) {
    au::Plist info;
    const fs::path info_path = fs::path(plugin_path) / "Contents" / "Info.plist";
    std::error_code ec;
    if (fs::is_regular_file(info_path, ec) && fs::file_size(info_path, ec) <= MAX_INFO_PLIST_BYTES) {
      try {
        info = au::parse_plist(read_file(info_path));
      } catch (const std::exception&) {
      }
    }
    // The nodes taken from here on are owned by the parsed document, so it has to outlive them. An
    // unreadable or malformed file leaves it null and leads to the same message as a missing list.
    plist_t components = info && plist_get_node_type(info.get()) == PLIST_DICT
                             ? plist_dict_get_item(info.get(), "AudioComponents")
                             : nullptr;
    if (components == nullptr || plist_get_node_type(components) != PLIST_ARRAY ||
        plist_array_get_size(components) == 0)
      throw Fatal("no AudioComponents in " + plugin_path + " \u2014 not an Audio Unit");
    plist_t first = plist_array_get_item(components, 0);
    // A missing or non-string entry is passed on as no value, which keeps it distinct from text
    // that is present but empty.
    auto code = [&](const char* key) -> std::uint32_t {
      if (first == nullptr || plist_get_node_type(first) != PLIST_DICT) return au::four_char_code(std::nullopt);
      plist_t n = plist_dict_get_item(first, key);
      if (n == nullptr || plist_get_node_type(n) != PLIST_STRING) return au::four_char_code(std::nullopt);
      return au::four_char_code(plist_string(n));
    };
    wanted.type = code("type");
    wanted.subtype = code("subtype");
    wanted.manufacturer = code("manufacturer");
    if (first != nullptr && plist_get_node_type(first) == PLIST_DICT)
      name = plist_string(plist_dict_get_item(first, "name"));
  } else {
    auto text = [&](const char* key, const char* fallback) -> std::string {
      auto it = config.find(key);
      return it != config.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    // "aufx" is the code for effect units, so a config that leaves out the type asks for an
    // effect.
    wanted.type = au::four_char_code(text("type", "aufx"));
    wanted.subtype = au::four_char_code(text("subtype", ""));
    wanted.manufacturer = au::four_char_code(text("manufacturer", ""));
  }
  auto component = registry.find(wanted);
  if (!component) {
    // This platform has no installed Audio Units at all.
    if (registry.size() == 0) throw Fatal(au::AUDIO_UNIT_UNAVAILABLE);
    throw Fatal(
        "Audio Unit not registered with the system (type/subtype/manufacturer from the bundle did not match any "
        "installed component): " +
        name);
  }
  LoadedUnit loaded;
  loaded.plugin = Json::object();
  loaded.plugin["name"] = name;
  loaded.plugin["type"] = wanted.type;
  loaded.plugin["subtype"] = wanted.subtype;
  loaded.plugin["manufacturer"] = wanted.manufacturer;
  au::OSStatus status = au::NO_ERR;
  loaded.unit = component->instantiate(status);
  // Both are tested, so a unit pointer is returned only if the call reported success and really
  // produced one.
  if (status != au::NO_ERR || !loaded.unit) throw Fatal("AudioComponentInstanceNew failed");
  return loaded;
}

// Lists the global parameters in the unit's own order and skips those it gives no information
// about. Choice labels are fetched only for indexed parameters; for the rest the list stays empty.
std::vector<ParamEntry> read_parameters(const au::Unit& unit) {
  std::vector<ParamEntry> out;
  for (std::uint32_t id : unit.parameter_list(au::Scope::Global)) {
    auto info = unit.parameter_info(au::Scope::Global, id);
    if (!info) continue;
    ParamEntry entry{id, *info, {}};
    if (info->unit == au::ParameterUnit::Indexed) entry.choices = unit.parameter_value_strings(au::Scope::Global, id);
    out.push_back(std::move(entry));
  }
  return out;
}

// A failed read gives 0, so the result alone does not show whether the parameter could be read.
float read_parameter(const au::Unit& unit, std::uint32_t id) {
  float value = 0.0f;
  if (unit.get_parameter(id, au::Scope::Global, 0, value) != au::NO_ERR) return 0.0f;
  return value;
}

Json parameter_entries(const au::Unit& unit) {
  Json list = Json::array();
  for (const auto& p : read_parameters(unit)) {
    Json e = Json::object();
    e["id"] = p.id;
    e["name"] = p.info.name;
    e["value"] = static_cast<double>(read_parameter(unit, p.id));
    e["min"] = static_cast<double>(p.info.min_value);
    e["max"] = static_cast<double>(p.info.max_value);
    e["default"] = static_cast<double>(p.info.default_value);
    e["indexed"] = p.info.unit == au::ParameterUnit::Indexed;
    e["choices"] = p.choices;
    list.push_back(std::move(e));
  }
  return list;
}

// Compares names exactly, including case, and the first of several equal names wins. The pointer
// refers into the caller's vector, so that vector must outlive it unchanged.
const ParamEntry* match_parameter(const std::vector<ParamEntry>& params, const std::string& name) {
  for (const auto& p : params)
    if (p.info.name == name) return &p;
  return nullptr;
}

// Numbers pass through without a range check. Text must equal a choice label, and its index is
// counted from the minimum: with minimum 1 and labels Low, Mid, High, "High" becomes 1 + 2 = 3.
// Other JSON types give no value.
std::optional<float> convert_value(const ParamEntry& param, const Json& value) {
  if (value.is_number()) return value.get<float>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < param.choices.size(); ++i)
      if (param.choices[i] == text) return param.info.min_value + static_cast<float>(i);
  }
  return std::nullopt;
}

// Has three outcomes: no value if there was nothing usable to apply, false if the unit refused the
// state, and true if it took it.
std::optional<bool> restore_state(au::Unit& unit, const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  au::Plist state;
  try {
    state = au::parse_plist(read_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!state) return std::nullopt;
  return unit.set_class_info(state) == au::NO_ERR;
}

// Returns the number of bytes written, or no value if the unit has no state or it serializes to
// nothing, in which case no file is touched. Write errors come out as exceptions, which the
// callers turn into their own messages.
std::optional<std::size_t> save_state(const au::Unit& unit, const std::string& path) {
  au::Plist state = unit.class_info();
  if (!state) return std::nullopt;
  std::string bytes = au::binary_plist_bytes(state);
  if (bytes.empty()) return std::nullopt;
  atomic_write(path, bytes);
  return bytes.size();
}

int verb_list_params(const Json& config, const au::Registry& registry) {
  LoadedUnit loaded = load_unit(config, registry);
  if (loaded.unit->initialize() != au::NO_ERR) throw Fatal("AudioUnitInitialize failed");
  // Applied before the listing, so that the reported values are those of the saved state.
  restore_state(*loaded.unit, config_string(config, "statePath"));
  Json parameters = parameter_entries(*loaded.unit);
  loaded.unit->uninitialize();
  loaded.unit.reset();
  Json reply = Json::object();
  reply["ok"] = true;
  reply["plugin"] = loaded.plugin;
  reply["parameters"] = std::move(parameters);
  write_reply(reply);
  return 0;
}

namespace {

// run_plugin_host tests for three of these and treats the remaining one as render, so a verb added
// here also needs its own branch there.
constexpr const char* VERBS[] = {"list-params", "render", "edit", "serve"};

bool info_word(const std::string& word) { return word == "--help" || word == "-h" || word == "--version"; }

// Why the line is refused, or nullopt for a verb alone. The word named is
// the first that is no question (--help, -h, --version); a question is named
// only beside a verb, where it is the one word out of place.
std::optional<std::string> first_unknown_word(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::copy_if(args.begin(), args.end(), std::back_inserter(words), [](const auto& w) { return !info_word(w); });
  // rfind with position 0 matches only at the start, which makes it a prefix test.
  auto kind = [](const std::string& w) { return w.rfind('-', 0) == 0 ? "unknown option " : "unknown argument "; };
  if (words.empty()) return std::nullopt;
  if (words[0].rfind('-', 0) == 0) return kind(words[0]) + qm::quoted(words[0]);
  if (std::find(std::begin(VERBS), std::end(VERBS), words[0]) == std::end(VERBS))
    return "unknown command " + qm::quoted(words[0]);
  if (words.size() > 1) return kind(words[1]) + qm::quoted(words[1]);
  // Reached with a single valid verb, so only a question beside it can be wrong: "render --help"
  // names "--help".
  for (const std::string& w : args)
    if (info_word(w)) return "unknown option " + qm::quoted(w);
  return std::nullopt;
}

// Plain text on standard output: a person asked, not the backend.
int print_info(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Exit codes are 0 for success, 1 for a verb that failed with an exception and 2 for a refused
// command line. In the last two cases an error reply is written as well.
int run_plugin_host(int argc, char** argv, const au::Registry& registry, const au::ViewFactories& views) {
  // Help and the version, alone on the line, are answered before the reply
  // channel takes over standard output, and load no unit.
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (qm::info_flag(args)) {
    case qm::InfoFlag::Help: return print_info(std::string(USAGE) + "\n\n" + HELP_TEXT);
    case qm::InfoFlag::Version: return print_info("quillmere-plugin-host " + std::string(qm::project_version()));
    case qm::InfoFlag::None: break;
  }
  // A word that is no verb (a mistyped option or command), or any word
  // after the verb, is refused with the usage at once, before any input is
  // read (a verb reads its whole input first), and a person reads why on
  // standard error. The word named is the one that is no question: with
  // "--help --bogus" it is "--bogus".
  init_reply_channel();
  const auto unknown = first_unknown_word(args);
  if (args.empty() || unknown) {
    // An empty command line has no word to name, so nothing goes to standard error and the reply
    // carries just the usage.
    if (unknown) {
      std::fputs(("quillmere-plugin-host: " + *unknown + "\n" + USAGE + "\n").c_str(), stderr);
      std::fflush(stderr);
    }
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = unknown ? *unknown + "; " + USAGE : std::string(USAGE);
    write_reply(reply);
    return 2;
  }
  const std::string verb = *std::find_if(args.begin(), args.end(), [](const auto& w) { return !info_word(w); });
  try {
    // These two read their input line by line and must branch off before read_all_input, which
    // returns only at the end of the input and would swallow the commands of a serve session.
    if (verb == "serve") return verb_serve(registry);
    if (verb == "edit") return verb_edit(registry, views);
    Json config = config_from_text(read_all_input());
    if (verb == "list-params") return verb_list_params(config, registry);
    return verb_render(config, registry);
  } catch (const Fatal& e) {
    write_reply(fatal_reply(e.what()));
    return 1;
  } catch (const std::exception& e) {
    write_reply(fatal_reply(e.what()));
    return 1;
  }
}

}  // namespace qm::auhost
