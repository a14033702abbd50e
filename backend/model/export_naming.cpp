/*
 * Builds the stems, ids and file names under which the samples of regions are exported. A stem
 * starts from a source name found in the region record, loses its folder, extension and trailing
 * note, velocity and take marks, and is then joined with the optional parts the caller asks for.
 * The file name can add an id hashed from the region's identity fields, and takes a counter when
 * the name is already in use. Two things outlive a call: a per-thread memo of cleaned stems and
 * the caller's set of used names.
 */
#include "model/export_naming.hpp"

#include <algorithm>
#include <cctype>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "model/sample_names_regex.hpp"
#include "model/sf2_region.hpp"
#include "model/sf2_units.hpp"

namespace qm::model {

using detail::re;

namespace {

// Every character matched literally by the pattern engine: ASCII punctuation
// and blanks get a backslash, letters, digits and non-ASCII stay.
std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 128 && !std::isalnum(u) && c != '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Drops a lone extension the way the naming has always split names: from the
// last "." to the end, unless only dots precede that ".".
std::string drop_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  const auto first_non_dot = name.find_first_not_of('.');
  // "take.1.wav" becomes "take.1", while ".wav" and "..a" stay whole because no other character
  // stands before their last dot.
  if (first_non_dot == std::string::npos || dot <= first_non_dot) return name;
  return name.substr(0, dot);
}

// Reduces a text to lower-case ASCII letters and digits, so that "Note_Off" and "note-off" compare
// equal.
std::string flatten(std::string_view text) { return re<R"([^0-9a-z]+)">().sub("", to_lower(text)); }

}  // namespace

// ---------------------------------------------------------------------------
// Export source name

std::string naming_base_name(const Json& value) {
  // The folder is cut before the extension, so a dot in a folder name is never taken for one. Only
  // "/" separates folders, and a text ending in "/" gives an empty name.
  const std::string text = value.is_string() ? value.get<std::string>() : value_text(value);
  const auto slash = text.rfind('/');
  const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  return strip(drop_extension(base));
}

std::string safe_name(std::string_view text) {
  std::string out = re<R"([<>:"/\\|?*\x00-\x1f]+)">().sub("_", text);
  out = re<R"(\s+)">().sub("_", out);
  out = re<R"(_+)">().sub("_", out);
  return strip_chars(out, " ._");
}

// The order of the keys is their priority: the sample and its paths come before the display names.
Json export_source_candidate(const Json& region, const Json& fallback) {
  if (const Json* v = first_truthy(region, {"sample", "absolute_path", "filePath", "samplePath", "regionName",
                                            "displayName", "waveName"}))
    return *v;
  return fallback;
}

// "Piano-V12-A7K9" becomes "Piano-V12". The pattern is tied to the end of the text, so the
// extension has to be gone before this is called.
std::string strip_random_name_token(const Json& text) {
  const std::string s = text.is_string() ? text.get<std::string>() : value_text(text);
  return re<R"((?i)(-V\d{1,3})-[A-Z0-9]{4}$)">().sub(R"(\1)", s);
}

std::string raw_export_source_stem(const Json& region, const Json& fallback, bool remove_token) {
  std::string base = naming_base_name(export_source_candidate(region, fallback));
  if (remove_token) base = strip_random_name_token(base);
  return safe_name(base);
}

// "Piano_C4_v100_2" becomes "Piano_C4_v100", but "Loop_2" keeps its number because no note and
// velocity precede it. The lookbehind demands that the note stand at the start or after a blank,
// "_" or "-".
std::string strip_retake_suffix(std::string_view text) {
  return re<R"((?i)((?<![^\s_-])[A-G](?:#|b|s)?-?\d_v-?\d{1,3}(?:_rr\d+)?)_\d+$)">().sub(R"(\1)", text);
}

namespace {

std::string canonical_stem_of(std::string text, bool remove_token) {
  if (remove_token) text = strip_random_name_token(text);
  std::optional<std::string> previous;
  // Removing one suffix can uncover another, so the passes repeat until nothing changes; each
  // change shortens the text, which ends the loop. "Piano_C4_v100_2" loses "_2", "_v100" and "_C4"
  // in the first pass, and the second confirms "Piano". Velocities count only from 1 to 127, so
  // "_v128" stays.
  while (!text.empty() && (!previous || text != *previous)) {
    previous = text;
    text = strip_retake_suffix(text);
    text = strip_chars(
        re<R"((?i)(?:[\s_-]+)(?:v|vel|velocity)\s*-?\s*0*(?:[1-9]\d?|1[01]\d|12[0-7])$)">().sub("", text), " _-");
    text = strip_chars(re<R"((?i)(?:[\s_-]+)[A-G](?:#|b|s)?_?-?\d$)">().sub("", text), " _-");
  }
  // The loop removes a note only after a separator, so a text that is just "C4" is cleared here
  // and gives an empty stem.
  if (re<R"((?i)[A-G](?:#|b|s)?_?-?\d)">().fullmatch(text)) text.clear();
  return safe_name(text);
}

}  // namespace

namespace {

// Together with std::equal_to<>, is_transparent lets the map be searched by string_view without
// building a pmr string for the key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The names a thread has seen and their stems. Kept for the thread's life,
// its entries come from blocks of its own: made one at a time among a whole
// bank's passing records, they sat in the pages those records freed and
// kept tens of megabytes of them resident once the export was over.
struct StemMemo {
  // Must be declared before the map: members are destroyed in reverse order, and the map returns
  // its memory to this pool. The pool has no locking, so a memo must stay within one thread.
  std::pmr::unsynchronized_pool_resource blocks;
  std::pmr::unordered_map<std::pmr::string, std::pmr::string, TextHash, std::equal_to<>> known{&blocks};
};

}  // namespace

std::string canonical_export_source_stem(const Json& region, const Json& fallback, bool remove_token) {
  const std::string base = naming_base_name(export_source_candidate(region, fallback));
  // A bank's regions share a few files: the patterns run once per distinct
  // name on each thread (the set is bounded; it starts again when full).
  thread_local StemMemo memos[2];
  // The flag picks the memo because one base name can have two stems, with and without its token.
  auto& memo = memos[remove_token ? 1 : 0].known;
  if (const auto it = memo.find(std::string_view(base)); it != memo.end()) return std::string(it->second);
  std::string stem = canonical_stem_of(base, remove_token);
  if (memo.size() >= 4096) memo.clear();
  memo.emplace(base, stem);
  return stem;
}

// Repeats until stable, so the markers may come in either order: "Pad_rr2_rel" loses "_rel" in the
// first pass and "_rr2" in the second. A separator is required, so "barrel" keeps its ending.
std::string strip_source_articulation_and_rr(std::string_view input) {
  std::string text(input);
  std::optional<std::string> previous;
  while (!text.empty() && (!previous || text != *previous)) {
    previous = text;
    text = strip_retake_suffix(text);
    text = strip_chars(re<R"((?i)[\s_-]+rr\s*\d+$)">().sub("", text), " _-");
    text = strip_chars(
        re<R"((?i)[\s_-]+(?:rel|release|noteoff|note_off|legup|legatoup|legdwn|legdown|legatodown)$)">().sub("", text),
        " _-");
  }
  return text;
}

std::string canonical_articulation_export_source_stem(const Json& region, const Json& fallback, bool remove_token) {
  const std::string stripped =
      strip_source_articulation_and_rr(naming_base_name(export_source_candidate(region, fallback)));
  // Nothing but markers and counters: no source name (rather than "wav").
  if (stripped.empty()) return {};
  Json only_sample = Json::object();
  // The called function drops an extension again; the added ".wav" is what it removes, so a name
  // like "Take.5" keeps its ".5".
  only_sample["sample"] = stripped + ".wav";
  const std::string canonical = canonical_export_source_stem(only_sample, fallback, remove_token);
  // A stem that is nothing but an articulation marker, whatever its case and separators, does not
  // count as a source name.
  const std::string flat = flatten(canonical);
  for (auto marker : SOURCE_ARTICULATION_MARKERS)
    if (flat == flatten(marker)) return {};
  return canonical;
}

// ---------------------------------------------------------------------------
// Canonical export stem

std::string build_canonical_export_sample_stem(const Json& region, const ExportStemOptions& options) {
  const std::string fallback_name = "Region_" + std::to_string(options.index + 1);
  const Json fallback = fallback_name;

  // Imported regions keep their own name: the first non-blank one is returned without cleaning or
  // added parts. If all four are blank, the normal naming below applies.
  if (truthy(entry(region, "imported"))) {
    for (std::string_view key : {"regionName", "displayName", "waveName", "name"}) {
      const std::string text = strip(text_of(entry(region, key)));
      if (text.empty()) continue;
      const std::string base = naming_base_name(text);
      // A name that is all folder ("Lead/") has no base name: the fallback
      // keeps the stem non-empty.
      return base.empty() ? fallback_name : base;
    }
  }

  if (options.keep_original_name) {
    std::string raw = raw_export_source_stem(region, fallback, options.remove_token_names);
    return raw.empty() ? fallback_name : raw;
  }

  // The "sustain" used without canonical articulation never reaches the name: the tag is then
  // empty, and the label check below reads the articulation only when there is a tag.
  const std::string articulation = options.canonical_articulation ? sf2_region_articulation(region) : "sustain";
  const std::string tag = options.canonical_articulation
                              ? std::string(lookup(EXPORT_ARTICULATION_TAG, articulation).value_or(""))
                              : std::string();
  const std::string source =
      options.canonical_articulation
          ? canonical_articulation_export_source_stem(region, fallback, options.remove_token_names)
          : canonical_export_source_stem(region, fallback, options.remove_token_names);

  std::vector<std::string> parts;
  auto add = [&parts](std::string part) {
    if (!part.empty()) parts.push_back(std::move(part));
  };
  add(source);
  if (options.add_instrument_name) add(safe_name(text_of(options.instrument_name)));
  if (options.add_layer_name) {
    std::string label = sf2_region_layer_label(region);
    // A layer label that only names the articulation is dropped, since the tag already says it.
    if (!tag.empty() && is_canonical_articulation_label(articulation, to_lower(strip(label)))) label.clear();
    std::string layer = strip_chars(re<R"(\s+)">().sub("_", label), " _");
    // Keeps a sample that was exported before from getting its layer twice. With layer "Soft", the
    // file "Pad_Soft_C4_v100" has the source "Pad_Soft" and the layer is dropped. A file named
    // just "Pad_Soft" has no note and velocity after the layer, so there it is added.
    if (options.canonical_articulation && !layer.empty() && !source.empty()) {
      const std::string source_lower = to_lower(source);
      const std::string ending = "_" + to_lower(layer);
      const bool source_ends_with_layer =
          source_lower.size() >= ending.size() &&
          source_lower.compare(source_lower.size() - ending.size(), ending.size(), ending) == 0;
      if (source_ends_with_layer) {
        const std::string own_base = naming_base_name(export_source_candidate(region, ""));
        const Regex exported("(?i)_" + regex_escape(layer) + R"(_[A-G](?:#|b|s)?-?\d_v-?\d{1,3}(?:_RR\d+)?(?:_\d+)?$)");
        if (exported.search(own_base)) layer.clear();
      }
    }
    add(layer);
  }
  add(tag);
  if (options.add_root_key_name) {
    const Json* key = find_key(region, "pitch_keycenter");
    if (!key) key = find_key(region, "rootKey");
    add(sf2_note_name(key ? *key : Json(60)));
  }
  if (options.add_velocity) {
    Json velocity = nullptr;
    if (const Json* v = find_key(region, "hivel")) velocity = *v;
    else if (const Json* w = find_key(region, "hiVel")) velocity = *w;
    // A velocity key that is present but null is treated like a missing one and falls back to the
    // capture velocity, then to 127.
    if (velocity.is_null()) {
      if (const Json* c = find_key(region, "captureVelocity")) velocity = *c;
      else if (const Json* d = find_key(region, "capture_velocity")) velocity = *d;
      else velocity = 127;
    }
    add("v-" + std::to_string(sf2_midi(velocity, 127)));
  }

  std::string stem;
  for (const auto& p : parts) {
    if (!stem.empty()) stem += "_";
    stem += p;
  }
  if (sf2_region_has_round_robin(region)) stem += "_RR" + std::to_string(sf2_region_rr(region));
  return stem.empty() ? fallback_name : stem;
}

// ---------------------------------------------------------------------------
// Export logic id and file names

std::string normalize_posix_path(std::string_view path) {
  // Works on the text alone and never touches the file system: "a/./b//../c" becomes "a/c" and
  // "/../x" becomes "/x". A relative path keeps its leading ".." parts, as there is nothing to
  // cancel them against.
  if (path.empty()) return ".";
  std::size_t slashes = 0;
  while (slashes < path.size() && path[slashes] == '/') ++slashes;
  // POSIX gives exactly two leading slashes a meaning of their own, so they are kept; three or
  // more count as one.
  const std::string lead = slashes == 0 ? "" : (slashes == 2 ? "//" : "/");
  std::vector<std::string_view> parts;
  std::size_t pos = slashes;
  while (pos <= path.size()) {
    const auto next = std::min(path.find('/', pos), path.size());
    const std::string_view comp = path.substr(pos, next - pos);
    pos = next + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (!lead.empty()) continue;  // nothing above the root
    }
    parts.push_back(comp);
  }
  std::string out = lead;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string logic_id_source_identity(const Json& region) {
  // Full paths come before "sample" here, unlike in the search for a stem, so that equal file
  // names in different folders get different identities.
  const Json* v = first_truthy(region, {"absolute_path", "filePath", "samplePath", "sample"});
  if (!v) return {};
  return normalize_posix_path(text_of(*v));
}

std::string export_region_logical_identity(const Json& region) {
  // The id is a hash of this text, so changing the field list, the "__source" key or the JSON
  // style changes the ids in exported file names.
  Json identity = Json::object();
  identity["__source"] = logic_id_source_identity(region);
  for (auto key : LOGIC_ID_IDENTITY_FIELDS) identity[std::string(key)] = entry(region, key);
  return to_json_text(identity, JsonStyle::Canonical);
}

// Writes the prefix in base LOGIC_ID_ALPHABET.size(), keeping the lowest LOGIC_ID_LENGTH digits.
// With ten digits as alphabet and length 3, 12345 would give "345". The power must fit in 64 bits,
// or the modulus wraps.
std::string logic_id_from_digest_prefix(std::uint64_t prefix) {
  std::uint64_t modulus = 1;
  for (int i = 0; i < LOGIC_ID_LENGTH; ++i) modulus *= LOGIC_ID_ALPHABET.size();
  std::uint64_t value = prefix % modulus;
  std::string id(static_cast<std::size_t>(LOGIC_ID_LENGTH), '0');
  for (int i = LOGIC_ID_LENGTH - 1; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = LOGIC_ID_ALPHABET[value % LOGIC_ID_ALPHABET.size()];
    value /= LOGIC_ID_ALPHABET.size();
  }
  return id;
}

std::string export_region_logic_id(const Json& region) {
  const Sha256Digest digest = sha256(export_region_logical_identity(region));
  std::uint64_t prefix = 0;
  // The first digest byte ends up highest, whatever the byte order of the machine.
  for (int i = 0; i < 8; ++i) prefix = prefix << 8 | digest[static_cast<std::size_t>(i)];
  return logic_id_from_digest_prefix(prefix);
}

// Names are compared in lower case, so files differing only in case do not collide on file systems
// that ignore it: after "Piano.wav", "piano.wav" becomes "piano_2.wav". Files for one folder must
// share one used_names set, and the order of calls decides which gets the counter.
std::string build_export_sample_filename(std::string_view stem, const Json& region, UsedNames& used_names,
                                         std::string_view extension, bool use_logic_id) {
  const std::string base = use_logic_id ? std::string(stem) + "-" + export_region_logic_id(region) : std::string(stem);
  std::string candidate = base + std::string(extension);
  for (std::int64_t counter = 2; used_names.count(to_lower(candidate)); ++counter)
    candidate = base + "_" + std::to_string(counter) + std::string(extension);
  used_names.insert(to_lower(candidate));
  return candidate;
}

std::string build_region_display_name(const Json& /*project_name*/, const Json& region, const Json& side) {
  const std::string stem = build_canonical_export_sample_stem(region);
  if (truthy(side)) return stem + "_" + text_of(side);
  return stem;
}

}  // namespace qm::model
