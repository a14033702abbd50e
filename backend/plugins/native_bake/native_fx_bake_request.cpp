// What a bake request may name: an existing audio file and installed effect
// bundles inside the plug-in search folders.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "model/decode_probe.hpp"
#include "plugins/native_bake/native_bake_internal.hpp"
#include "plugins/native_bake/native_fx_bake.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"

namespace qm::plugins {

namespace {

using namespace bake_detail;

// Turns a decoded JSON body into a BakeRequest, stopping at the first field that breaks a rule.
// validate_request checks the source and the tail, settles the search roots once, then passes each
// chain entry to chain_entry together with those roots and a shared set of the slots seen so far.
// The plug-in checks run from text to disk: the reference is split, its extension tested, and then
// its existence and its place under a root. hash_chain stands apart and serves lookups by chain.
constexpr std::string_view PLUGIN_CLASS_MARKER = "|class=";
constexpr std::array<std::string_view, 6> AUDIO_EXT = {".wav", ".wave", ".aif", ".aiff", ".flac", ".caf"};
constexpr std::array<std::string_view, 2> PLUGIN_EXT = {".vst3", ".component"};

bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of UTF-8 letters are negative and would pass for control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_class_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

bool is_base64_text(std::string_view text) {
  std::size_t end = text.size();
  std::size_t pads = 0;
  // Counts at most three trailing "=", enough to tell a legal ending from too many: "QQ==" gives 2
  // and passes, "A===" gives 3 and is refused. A "=" further in fails the alphabet test below.
  // Empty text passes, and chain_entry then treats it as no state.
  while (end > 0 && text[end - 1] == '=' && pads < 3) {
    --end;
    ++pads;
  }
  if (pads > 2) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& set, const std::string& ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

// The type is tested before get<std::string>(), which throws on a JSON value that is not a string.
bool is_absolute_text(const Json* value) {
  return value != nullptr && value->is_string() && !value->get<std::string>().empty() &&
         value->get<std::string>().front() == '/';
}

// "/" joined components without "" and "." (the containment test compares
// these, so a root written with a trailing "/" never matches).
std::vector<std::string> plain_components(std::string_view path) {
  std::vector<std::string> out;
  for (auto& part : path_components(path))
    if (part != ".") out.push_back(std::move(part));
  return out;
}

// Lenient on type: a missing or falsy value means no tail, true counts as one second, and numeric
// text is parsed. The range is left to validate_request.
double tail_value(const Json& payload) {
  const Json* raw = find_key(payload, "tail_seconds");
  if (raw == nullptr || !truthy(*raw)) return 0.0;
  if (raw->is_boolean()) return 1.0;
  if (raw->is_number()) return raw->get<double>();
  if (raw->is_string()) {
    if (auto parsed = parse_real(raw->get<std::string>())) return *parsed;
  }
  throw BakeRequestError("tail_seconds must be a number");
}

ChainSlot chain_entry(const Json& entry, std::set<std::int64_t>& seen, const std::vector<std::string>& roots) {
  if (!entry.is_object()) throw BakeRequestError("chain entries must be objects");
  const Json* slot_value = find_key(entry, "slot");
  if (slot_value == nullptr || !slot_value->is_number_integer()) throw BakeRequestError("slot must be an integer 0..7");
  // An unsigned JSON number is compared as unsigned, so a huge one cannot wrap on the way; a
  // signed one also needs the check against 0. After this the narrowing to int loses nothing.
  const bool in_range = slot_value->is_number_unsigned()
                            ? slot_value->get<std::uint64_t>() < MAX_SLOTS
                            : (slot_value->get<std::int64_t>() >= 0 && slot_value->get<std::int64_t>() < MAX_SLOTS);
  if (!in_range) throw BakeRequestError("slot must be an integer 0..7");
  const auto slot = static_cast<int>(slot_value->get<std::int64_t>());
  // `seen` lives across all entries of one request, so the second entry naming slot 3 fails here
  // even if its plug-in differs.
  if (!seen.insert(slot).second) throw BakeRequestError("slot " + std::to_string(slot) + " listed twice");

  const Json* plugin_value = find_key(entry, "plugin_path");
  if (!is_absolute_text(plugin_value)) throw BakeRequestError("plugin_path must be an absolute path");
  const std::string plugin = plugin_value->get<std::string>();
  if (has_control_char(plugin)) throw BakeRequestError("plugin_path contains a control character");
  const auto bundle = plugin_bundle_path(plugin);
  if (!bundle) throw BakeRequestError("plugin_path names a malformed plug-in class");
  // A bundle is a folder and may be written "/fx/A.vst3/"; without the trim the extension would be
  // looked for after the last slash. Only this test uses the trimmed text.
  std::string trimmed = *bundle;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (!listed(PLUGIN_EXT, model::path_extension(trimmed)))
    throw BakeRequestError("plugin_path must be a .vst3 or .component bundle");
  if (!exists_follow(*bundle)) throw BakeRequestError("plugin_path is not an installed plug-in");
  if (!under(*bundle, roots)) throw BakeRequestError(std::string(PLUGIN_OUTSIDE_SEARCH_PATHS));

  const Json* state = find_key(entry, "state_b64");
  if (state != nullptr && !state->is_null() && (!state->is_string() || !is_base64_text(state->get<std::string>())))
    throw BakeRequestError("state_b64 must be a base64 string");

  ChainSlot out;
  out.slot = slot;
  out.plugin_path = plugin;
  // Null, missing and "" all leave state_b64 absent, so such chains compare equal and share a
  // hash.
  if (state != nullptr && state->is_string() && !state->get<std::string>().empty())
    out.state_b64 = state->get<std::string>();
  out.bypass = truthy(find_key(entry, "bypass"));
  return out;
}

std::optional<double> tempo_value(const Json& payload) {
  const Json* raw = find_key(payload, "tempo");
  if (raw == nullptr || raw->is_null()) return std::nullopt;
  // Finiteness must be settled before the clamp, since NaN compares false with both limits and
  // would come through unchanged. A finite tempo out of range is moved to the nearest limit, not
  // refused.
  if (raw->is_boolean() || !raw->is_number() || !std::isfinite(raw->get<double>()))
    throw BakeRequestError("tempo must be a number of beats per minute");
  return std::clamp(raw->get<double>(), MIN_TEMPO, MAX_TEMPO);
}

}  // namespace

// Mixes the same four fields that ChainSlot's operator== compares, so equal chains hash alike; a
// new field that affects equality can be added here too. Each step folds in the hash so far, which
// makes the order of slots count.
std::size_t hash_chain(const std::vector<ChainSlot>& chain) {
  std::size_t h = chain.size();
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (const ChainSlot& s : chain) {
    mix(std::hash<int>()(s.slot));
    mix(std::hash<std::string>()(s.plugin_path));
    mix(s.state_b64 ? std::hash<std::string>()(*s.state_b64) : 0x5bd1e995U);
    mix(s.bypass ? 1U : 2U);
  }
  return h;
}

std::optional<std::string> plugin_bundle_path(std::string_view plugin_ref) {
  // The last marker splits the reference, so an earlier "|class=" stays part of the path. Without
  // a marker the whole text is the bundle; with one, exactly 32 hex digits must follow, and 31
  // give nullopt.
  const std::size_t at = plugin_ref.rfind(PLUGIN_CLASS_MARKER);
  if (at == std::string_view::npos) return std::string(plugin_ref);
  if (!is_class_id(plugin_ref.substr(at + PLUGIN_CLASS_MARKER.size()))) return std::nullopt;
  return std::string(plugin_ref.substr(0, at));
}

std::vector<std::string> plugin_search_roots(const std::optional<std::string>& config_path) {
  // User folders are consulted only when no config_path was passed, and the first non-empty set of
  // them replaces the file's list instead of adding to it.
  if (!config_path) {
    try {
      std::vector<std::string> roots;
      for (const auto& folder : get_custom_search_paths())
        if (!folder.empty()) roots.push_back(real_path(expand_user(folder)));
      if (!roots.empty()) return roots;
    } catch (...) {
      // The shipped list below still applies.
    }
  }
  const std::string file = config_path && !config_path->empty() ? *config_path
                                                                : scanner_settings().paths_defaults_file.string();
  std::vector<std::string> roots;
  std::optional<Json> listed_paths;
  try {
    listed_paths = try_parse_json(read_file(file));
  } catch (...) {
    // An unreadable or malformed list yields no roots, and under() then refuses every bundle.
    return roots;
  }
  if (!listed_paths || !listed_paths->is_array()) return roots;
  for (const Json& entry : *listed_paths) {
    if (!entry.is_string()) continue;
    const std::string text = strip(entry.get<std::string>());
    if (!text.empty()) roots.push_back(real_path(expand_user(text)));
  }
  return roots;
}

namespace bake_detail {

bool under(const std::string& path, const std::vector<std::string>& roots) {
  // Links are resolved first, so a link inside a root that points elsewhere is judged by its
  // destination.
  const auto real = plain_components(real_path(path));
  for (const std::string& root : roots) {
    if (root.empty() || root.front() != '/') continue;
    const auto root_parts = plain_components(root);
    std::size_t common = 0;
    while (common < real.size() && common < root_parts.size() && real[common] == root_parts[common]) ++common;
    std::string joined = "/";
    for (std::size_t i = 0; i < common; ++i) joined += (i ? "/" : "") + real[i];
    // Whole components are compared, not characters: for root "/a/fx", the path "/a/fx-old/B.vst3"
    // shares only "/a" and does not match, while "/a/fx/B.vst3" rebuilds "/a/fx" and does.
    if (joined == root) return true;
  }
  return false;
}

}  // namespace bake_detail

BakeRequest validate_request(const Json& payload, const std::optional<std::vector<std::string>>& plugin_roots) {
  if (!payload.is_object()) throw BakeRequestError("request body must be an object");
  const Json* source_value = find_key(payload, "source_path");
  if (!is_absolute_text(source_value)) throw BakeRequestError("source_path must be an absolute path");
  const std::string source = source_value->get<std::string>();
  if (has_control_char(source)) throw BakeRequestError("source_path contains a control character");
  // The link test is separate because the second check follows links and would accept one to a
  // regular file.
  if (is_symlink(source) || !is_regular_file_follow(source))
    throw BakeRequestError("source_path is not a regular file");
  if (!listed(AUDIO_EXT, model::path_extension(source))) throw BakeRequestError("source_path is not an audio file");

  const double tail = tail_value(payload);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(tail >= 0.0 && tail <= MAX_TAIL_S))
    throw BakeRequestError("tail_seconds must be between 0 and " + general_number(MAX_TAIL_S));

  const std::vector<std::string> roots = plugin_roots ? *plugin_roots : plugin_search_roots();

  const Json* chain_raw = find_key(payload, "chain");
  if (chain_raw == nullptr || !chain_raw->is_array() || chain_raw->empty())
    throw BakeRequestError("chain must list at least one loaded slot");
  if (chain_raw->size() > static_cast<std::size_t>(MAX_SLOTS))
    throw BakeRequestError("chain may hold at most " + std::to_string(MAX_SLOTS) + " slots");
  BakeRequest request;
  std::set<std::int64_t> seen;
  for (const Json& entry : *chain_raw) request.chain.push_back(chain_entry(entry, seen, roots));
  // all_of is true for an empty list, but that case was refused above. Bypassed slots are still
  // validated in full and stay in the chain.
  if (std::all_of(request.chain.begin(), request.chain.end(), [](const ChainSlot& s) { return s.bypass; }))
    throw BakeRequestError("every slot is bypassed - nothing to bake");

  request.tempo = tempo_value(payload);
  request.source_path = source;
  request.tail_seconds = tail;
  // input_gain_db is not read from the body and keeps its default of 0.
  return request;
}

}  // namespace qm::plugins
