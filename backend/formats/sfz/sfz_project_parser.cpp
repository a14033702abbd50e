#include "formats/sfz/sfz_project_parser.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_set>
#include <utility>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "formats/sfz/sfz_includes.hpp"
#include "model/region_schema.hpp"
#include "model/sample_metadata.hpp"

namespace qm::formats::sfz {

namespace {

// A layer index names a list entry per index below it; a hostile document
// must not make the reply (and the layer list) grow without bound.
constexpr std::int64_t MAX_LAYER_INDEX = 4095;

// A warning names a few samples and counts the rest.
constexpr std::size_t MAX_NAMED_SAMPLES = 5;

constexpr std::int64_t SFZ_DEFAULT_LOKEY = 0;
constexpr std::int64_t SFZ_DEFAULT_HIKEY = 127;

// A document's unreadable opcodes are named a line each up to this, then counted.
constexpr std::size_t MAX_OPCODE_WARNINGS = 50;
// The lines of regions without a sample one warning names, per file.
constexpr std::size_t MAX_NAMED_LINES = 20;

bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `head` (lower case) begins `text` in any letter case, as opcode names match.
bool starts_with_name(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i)
    if (ascii_lower(text[i]) != head[i]) return false;
  return true;
}

// The opcodes whose failure leaves a region without a key range: such a
// region is left out rather than opened over the whole keyboard.
bool is_key_range_opcode(const std::string& name) { return name == "lokey" || name == "hikey" || name == "key"; }

// The key-switch opcodes name notes, as lokey does: a note name is read as
// its number, so every writer gets the one key.
bool is_keyswitch_opcode(const std::string& name) {
  return std::find(model::KEYSWITCH_FIELDS.begin(), model::KEYSWITCH_FIELDS.end(), name) !=
         model::KEYSWITCH_FIELDS.end();
}

std::int64_t whole_number(const std::string& k, std::string_view v) {
  if (auto n = parse_int(v)) return *n;
  throw ValueError("SFZ opcode " + k + " expects a whole number, got " + quoted(v));
}

double real_number(const std::string& k, std::string_view v) {
  if (auto x = parse_real(v)) return *x;
  throw ValueError("SFZ opcode " + k + " expects a number, got " + quoted(v));
}

enum class Scope { None, Global, Master, Group };

// The opcodes one scope gives every region under it, and the line (of the
// parsed text) each was written on.
struct ScopeOpcodes {
  Json opcodes = Json::object();
  std::map<std::string, std::size_t> lines;
};

// The parser's state for one document.
class Parser {
 public:
  Parser(const SfzProjectServices& services, const SfzExpandedDocument* source)
      : services_(services), source_(source) {}

  void line(std::string_view raw, std::size_t index) {
    line_ = index;
    std::string text = strip(raw);
    if (starts_with(text, "//") || starts_with(text, "#")) return;
    text = strip(without_trailing_comment(text));
    each_header_segment(text, [this](const std::string& segment) { statement(segment); });
  }

  SfzProjectParse finish() {
    close_region();
    if (unread_opcodes_ > MAX_OPCODE_WARNINGS)
      result_.warnings.push_back("... and " + std::to_string(unread_opcodes_ - MAX_OPCODE_WARNINGS) +
                                 " more opcodes that cannot be read");
    warn_sampleless();
    warn_rootless();
    warn_unsupported();
    return std::move(result_);
  }

 private:
  // "//" that starts a word ends the line's opcodes; inside a value such as
  // "Samples//a.wav" it is part of the path.
  static std::string without_trailing_comment(const std::string& text) {
    for (std::size_t at = text.find("//"); at != std::string::npos; at = text.find("//", at + 1)) {
      if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t') return text.substr(0, at);
    }
    return text;
  }

  // A line holding several headers ("<group> lovel=0 <region> sample=a.wav")
  // is read as one line per header, the text before the first one first.
  // Each segment is read as it is cut, so a line of millions of headers
  // costs one segment at a time.
  template <typename Visit>
  static void each_header_segment(const std::string& text, Visit&& visit) {
    static const Regex header(R"(<[A-Za-z_][A-Za-z0-9_]*>)");
    std::size_t from = 0;
    bool any = false;
    header.each_match(text, [&](const RegexMatch& m) {
      if (m.start() > from) {
        std::string before = strip(std::string_view(text).substr(from, m.start() - from));
        if (!before.empty()) {
          any = true;
          visit(before);
        }
      }
      from = m.start();
    });
    std::string rest = strip(std::string_view(text).substr(from));
    if (!rest.empty() || !any) visit(rest);
  }

  std::string where(std::size_t index) const {
    return source_ != nullptr ? source_->where(index) : "line " + std::to_string(index + 1);
  }

  ScopeOpcodes* scope_map() {
    switch (scope_) {
      case Scope::Global: return &global_;
      case Scope::Master: return &master_;
      case Scope::Group: return &group_;
      case Scope::None: break;
    }
    return nullptr;
  }

  // A scope's opcodes all reach each region below it, so a scope may state
  // no more than a region may hold; past that the document is refused
  // before the scope grows on.
  void store(ScopeOpcodes& map, std::string_view token) const {
    const std::size_t eq = token.find('=');
    const std::string name = sfz_opcode_name(token.substr(0, eq));
    map.opcodes[name] = std::string(token.substr(eq + 1));
    map.lines[name] = line_;
    if (map.opcodes.size() > MAX_SFZ_REGION_FIELDS) {
      throw SfzDocumentTooLarge("SFZ " + std::string(scope_name()) + " at " + where(line_) + " states more than " +
                                std::to_string(MAX_SFZ_REGION_FIELDS) + " opcodes, the most one region may have");
    }
  }

  std::string_view scope_name() const {
    switch (scope_) {
      case Scope::Global: return "<global>";
      case Scope::Master: return "<master>";
      case Scope::Group: return "<group>";
      case Scope::None: break;
    }
    return "<control>";
  }

  [[noreturn]] void refuse_wide_region(std::size_t fields) const {
    throw SfzDocumentTooLarge("SFZ region " + std::to_string(result_.regions.size() + 1) + " holds " +
                              std::to_string(fields) + " opcodes and fields, more than the " +
                              std::to_string(MAX_SFZ_REGION_FIELDS) + " one region may have");
  }

  // One opcode applied to the open region. One that cannot be read costs
  // only itself, named by file and line; one that leaves the region without
  // a key range costs the region.
  void apply(const std::string& name, std::string_view value, std::size_t written_at) {
    if (!region_ || region_->skipped) return;
    try {
      apply_region_opcode(*region_, name, value, services_);
      // Refused as soon as it is past the bound: its fields are only added
      // to on the way, and each one added looks through those before it.
      if (region_->record.size() > MAX_SFZ_REGION_FIELDS) refuse_wide_region(region_->record.size());
    } catch (const SfzDocumentTooLarge&) {
      throw;
    } catch (const Error& error) {
      const std::string opcode = name + "=" + strip(value);
      if (is_key_range_opcode(sfz_opcode_name(name))) {
        region_->skipped = true;
        std::string text = where(region_line_) + ": the region is left out: " + opcode;
        if (written_at != region_line_) text += " (written at " + where(written_at) + ")";
        opcode_warning(text + " gives it no key range: " + error.what());
      } else {
        opcode_warning(where(written_at) + ": " + opcode + " is ignored: " + error.what());
      }
    }
  }

  // An inherited opcode that cannot be read fails alike in every region
  // under its scope: it is named once.
  void opcode_warning(std::string text) {
    text = shortened(std::move(text));
    if (!opcode_warnings_.insert(std::hash<std::string>{}(text)).second) return;
    if (++unread_opcodes_ <= MAX_OPCODE_WARNINGS) result_.warnings.push_back(std::move(text));
  }

  // A hostile value must not make the reply as long as itself: a warning is
  // cut on a character boundary.
  static std::string shortened(std::string text) {
    constexpr std::size_t LONGEST = 400;
    if (text.size() <= LONGEST) return text;
    std::size_t cut = LONGEST;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "...";
  }

  void apply_tokens(std::string_view text) {
    for_each_opcode_token(text, [this](std::string_view token) {
      const std::size_t eq = token.find('=');
      if (eq == std::string_view::npos) return;
      apply(std::string(token.substr(0, eq)), token.substr(eq + 1), line_);
    });
  }

  // A <sample> header embeds a sample's bytes in the document (base64 under
  // data=); its name= is what regions then name in their sample=.
  void embedded_sample_tokens(std::string_view text) {
    for_each_opcode_token(strip(text), [this](std::string_view token) {
      if (starts_with_name(token, "name=")) embedded_.insert(strip(token.substr(5)));
    });
  }

  // Each region without a sample is named once, by file and line, instead of
  // as a missing file with no name.
  void warn_sampleless() {
    for (const auto& [file, lines] : sampleless_) {
      std::string numbers;
      for (std::size_t i = 0; i < lines.size() && i < MAX_NAMED_LINES; ++i)
        numbers += (i == 0 ? "" : i + 1 == lines.size() ? " and " : ", ") + std::to_string(lines[i]);
      if (lines.size() > MAX_NAMED_LINES) numbers += " and " + std::to_string(lines.size() - MAX_NAMED_LINES) + " more";
      const std::string head = file.empty() ? "" : file + ": ";
      result_.warnings.push_back(head + (lines.size() == 1 ? "region at line " : "regions at lines ") + numbers +
                                 (lines.size() == 1 ? " has no sample" : " have no sample"));
    }
  }

  void warn_unsupported() {
    if (generators_ != 0)
      result_.warnings.push_back(std::to_string(generators_) + " region(s) play an SFZ sound generator (" +
                                 join_names(generator_names_) +
                                 "), which is not supported: there is no sample file to import for them");
    for (const std::string& name : embedded_used_)
      result_.warnings.push_back("Sample " + name +
                                 " is embedded in the SFZ document as base64 data, which is not supported: only "
                                 "sample files beside or below the document are imported");
  }

  static std::string join_names(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  }

  void statement(const std::string& text) {
    if (starts_with(text, "<")) return header(text);
    if (text.find('=') == std::string::npos) return;
    if (in_sample_header_) return embedded_sample_tokens(text);
    if (starts_with_name(text, "default_path=")) {
      default_path_ = strip(std::string_view(text).substr(text.find('=') + 1));
    } else if (region_) {
      apply_tokens(text);
    } else if (starts_with_name(text, "group_label=")) {
      label(std::max<std::int64_t>(group_idx_, 0), std::string_view(text).substr(text.find('=') + 1));
    } else if (ScopeOpcodes* map = scope_map()) {
      for_each_opcode_token(text, [this, map](std::string_view token) {
        if (token.find('=') != std::string_view::npos) store(*map, token);
      });
    }
  }

  void label(std::int64_t index, std::string_view value) {
    std::string name = strip(value);
    if (!name.empty()) result_.group_labels[index] = std::move(name);
  }

  void header(const std::string& text) {
    close_region();
    in_sample_header_ = starts_with(text, "<sample>");
    if (in_sample_header_) {
      scope_ = Scope::None;
      return embedded_sample_tokens(std::string_view(text).substr(8));
    }
    std::string_view scope_text;
    std::string_view view(text);
    if (starts_with(text, "<global>")) {
      global_ = {}, master_ = {}, group_ = {};
      scope_ = Scope::Global, scope_text = view.substr(8);
    } else if (starts_with(text, "<master>")) {
      master_ = {}, group_ = {};
      scope_ = Scope::Master, scope_text = view.substr(8);
    } else if (starts_with(text, "<control>")) {
      scope_ = Scope::None, scope_text = view.substr(9);
    }
    for_each_opcode_token(strip(scope_text), [this](std::string_view token) {
      const std::size_t eq = token.find('=');
      if (eq == std::string_view::npos) return;
      if (sfz_opcode_name(token.substr(0, eq)) == "default_path") {
        default_path_ = strip(token.substr(eq + 1));
      } else if (ScopeOpcodes* map = scope_map()) {
        store(*map, token);
      }
    });
    if (starts_with(text, "<group>")) {
      ++group_idx_;
      group_ = {}, scope_ = Scope::Group;
      for_each_opcode_token(strip(view.substr(7)), [this](std::string_view token) {
        if (starts_with_name(token, "group_label=")) {
          label(group_idx_, token.substr(token.find('=') + 1));
        } else if (token.find('=') != std::string_view::npos) {
          store(group_, token);
        }
      });
    } else if (starts_with(text, "<region>")) {
      scope_ = Scope::None;
      region_.emplace();
      region_->record = sfz_region_defaults();
      region_line_ = line_;
      for (const ScopeOpcodes* map : {&global_, &master_, &group_})
        for (auto it = map->opcodes.begin(); it != map->opcodes.end(); ++it)
          apply(it.key(), it->get<std::string>(), map->lines.at(it.key()));
      apply_tokens(strip(view.substr(8)));
    }
  }

  // One line for every region that asked its sample for a root it lacks.
  void warn_rootless() {
    if (rootless_.empty()) return;
    std::string names;
    for (std::size_t i = 0; i < rootless_.size() && i < MAX_NAMED_SAMPLES; ++i) names += (i ? ", " : "") + rootless_[i];
    if (rootless_.size() > MAX_NAMED_SAMPLES)
      names += " and " + std::to_string(rootless_.size() - MAX_NAMED_SAMPLES) + " more";
    result_.warnings.push_back("pitch_keycenter=sample: " + names + (rootless_.size() == 1 ? " carries" : " carry") +
                               " no root key this reader can read (only the smpl chunk of a WAV file is read), so "
                               "the root key is left to the default");
  }

  static std::optional<std::int64_t> self_choke(const Json& region) {
    const Json* group = find_key(region, "group");
    const Json* off_by = find_key(region, "off_by");
    if (group == nullptr || off_by == nullptr || !group->is_string() || *group != *off_by) return std::nullopt;
    const std::optional<std::int64_t> n = parse_int(strip(group->get<std::string>()));
    if (!n || *n < 1) return std::nullopt;
    return n;
  }

  void close_region() {
    if (!region_) return;
    if (region_->skipped) ++result_.skipped_regions;
    else finalize(*region_);
    region_.reset();
  }

  void finalize(RegionDraft& draft) {
    Json& region = draft.record;
    const Json* sample = find_key(region, "sample");
    std::string ref = sample != nullptr && sample->is_string() ? sample->get<std::string>() : std::string();
    // default_path is a text in front of the sample's, as the format says:
    // "Kit/snare_" and "1.wav" name "Kit/snare_1.wav".
    if (!ref.empty() && !default_path_.empty()) {
      std::string joined = default_path_ + ref;
      std::replace(joined.begin(), joined.end(), '\\', '/');
      region["sample"] = ref = joined;
    }
    if (strip(ref).empty()) note_sampleless();
    // A sound generator (*sine, *noise, ...) and a sample embedded in the
    // document name no file: they are not looked for, and counted as not
    // supported rather than missing.
    if (!ref.empty() && (ref.front() == '*' || embedded_.count(ref) != 0)) {
      if (ref.front() == '*') {
        ++generators_;
        generator_names_.insert(ref);
      } else {
        embedded_used_.insert(ref);
      }
      result_.unsupported_samples.insert(ref);
      region["absolute_path"] = nullptr;
    } else if (!ref.empty()) {
      std::optional<std::string> found = services_.resolve(ref);
      region["absolute_path"] = found ? Json(*found) : Json(nullptr);
    }
    const Json* absolute = find_key(region, "absolute_path");
    if (absolute != nullptr && absolute->is_string() && !absolute->get<std::string>().empty()) {
      const std::string path = absolute->get<std::string>();
      if (services_.enrich) services_.enrich(region);
      if (std::optional<Json> embedded = model::read_wav_sampler_metadata(path)) {
        for (const char* key : {"pitch_keycenter", "loop_start", "loop_end"}) {
          const Json* value = find_key(*embedded, key);
          if (!draft.stated.count(key) && value != nullptr && !value->is_null()) region[key] = *value;
        }
        const Json* mode = find_key(*embedded, "loop_mode");
        if (!draft.stated.count("loop_mode") && mode != nullptr && !mode->is_null() && *mode != "loop_off")
          region["loop_mode"] = *mode;
      }
      if (draft.root_from_sample && !draft.stated.count("pitch_keycenter") && !region.contains("pitch_keycenter"))
        rootless_.push_back(ref);
    }
    // The format's own key range: a region plays every key its document
    // does not close off, whatever the region model would assume.
    if (!draft.stated.count("lokey")) region["lokey"] = SFZ_DEFAULT_LOKEY;
    if (!draft.stated.count("hikey")) region["hikey"] = SFZ_DEFAULT_HIKEY;
    if (draft.loop_crossfade) convert_crossfade(region, *draft.loop_crossfade);
    // "group=N off_by=N" is a choke group (a new note of the group stops the
    // ones still sounding): the exclusive class every other format keeps.
    if (const auto choke = self_choke(region)) region["chokeGroup"] = *choke;
    if (region.value("layerIndex", Json()).is_null()) region["layerIndex"] = std::max<std::int64_t>(group_idx_, 0);
    if (region.size() > MAX_SFZ_REGION_FIELDS) refuse_wide_region(region.size());
    result_.regions.push_back(std::move(region));
  }

  // A crossfade up to 0.5 is seconds and becomes samples of the found file;
  // above that it is already a percentage of the loop.
  static void convert_crossfade(Json& region, double xfade) {
    if (xfade > 0.5) {
      region["loop_crossfade"] = xfade;
      return;
    }
    const Json* rate_value = find_key(region, "sampleRate");
    const double rate = rate_value != nullptr && rate_value->is_number() ? rate_value->get<double>() : 0.0;
    const Json* start = find_key(region, "loop_start");
    const Json* end = find_key(region, "loop_end");
    if (!(rate > 0) || start == nullptr || end == nullptr || !start->is_number() || !end->is_number()) return;
    const double exact = std::max(0.0, std::nearbyint(xfade * rate));
    const std::int64_t length = std::max<std::int64_t>(1, end->get<std::int64_t>() - start->get<std::int64_t>());
    const auto samples = static_cast<std::int64_t>(exact);
    region["loopCrossfadeSamples"] = samples;
    region["loop_crossfade_samples"] = samples;
    region["loop_crossfade_ms"] = exact * 1000.0 / rate;
    region["loop_crossfade"] = exact * 100.0 / static_cast<double>(length);
  }

  void note_sampleless() {
    const std::string file = source_ != nullptr ? source_->file_of(region_line_) : std::string();
    const std::size_t number = source_ != nullptr ? source_->line_of(region_line_) : region_line_ + 1;
    auto it =
        std::find_if(sampleless_.begin(), sampleless_.end(), [&](const auto& entry) { return entry.first == file; });
    if (it == sampleless_.end()) it = sampleless_.insert(sampleless_.end(), {file, {}});
    it->second.push_back(number);
  }

  const SfzProjectServices& services_;
  const SfzExpandedDocument* source_;                // where each line was written, when known
  std::size_t line_ = 0;                             // the line being read, from 0
  std::size_t region_line_ = 0;                      // the line of the open region's header
  std::unordered_set<std::size_t> opcode_warnings_;  // of the texts named so far
  std::size_t unread_opcodes_ = 0;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> sampleless_;  // file -> region lines
  SfzProjectParse result_;
  std::int64_t group_idx_ = -1;
  std::string default_path_;
  std::optional<RegionDraft> region_;
  std::vector<std::string> rootless_;  // samples asked for a root they do not carry
  bool in_sample_header_ = false;
  std::set<std::string> embedded_;       // names of the samples <sample> headers embed
  std::set<std::string> embedded_used_;  // those a region plays
  std::size_t generators_ = 0;
  std::set<std::string> generator_names_;
  ScopeOpcodes global_, master_, group_;
  Scope scope_ = Scope::None;
};

}  // namespace

Json sfz_region_defaults() {
  return Json{{"volume", 0.0},          {"pan", 0.0},
              {"fine_tune", 0},         {"coarse_tune", 0},
              {"seq_length", nullptr},  {"seq_position", nullptr},
              {"layerIndex", nullptr},  {"loop_crossfade", nullptr},
              {"ampeg_attack", 0.0},    {"ampeg_decay", 2.0},
              {"ampeg_sustain", 100.0}, {"ampeg_release", 0.5}};
}

void for_each_opcode_token(std::string_view text, const std::function<void(std::string_view token)>& visit) {
  static const Regex separator(R"(\s+(?=\w+=))");
  separator.each_split(text, visit);
}

std::string sfz_opcode_name(std::string_view written) {
  std::string name(written);
  for (char& c : name) c = ascii_lower(c);
  return name;
}

void apply_region_opcode(RegionDraft& draft, const std::string& written_name, std::string_view raw_value,
                         const SfzProjectServices& services) {
  const std::string k = sfz_opcode_name(written_name);
  const std::string v = strip(raw_value);
  Json& region = draft.record;
  auto key_value = [&]() { return services.key_value(Json(v)); };
  if (k == "pitch_keycenter" && to_lower(v) == "sample") {
    // The sample file's own root key decides, as if nothing were written.
    draft.stated.erase("pitch_keycenter");
    region.erase("pitch_keycenter");
    draft.root_from_sample = true;
    return;
  }
  if (k == "key") {
    draft.stated.insert({"lokey", "hikey", "pitch_keycenter"});
  } else {
    draft.stated.insert(k);
  }
  if (k == "key") {
    const std::int64_t note = key_value();
    region["lokey"] = note, region["hikey"] = note, region["pitch_keycenter"] = note;
  } else if (k == "offset") {
    region["start"] = whole_number(k, v);
  } else if (k == "end" || k == "loop_end") {
    region[k] = whole_number(k, v) + 1;
  } else if (k == "pitch_keycenter" || k == "lokey" || k == "hikey" || is_keyswitch_opcode(k)) {
    region[k] = key_value();
  } else if (k == "lovel" || k == "hivel" || k == "loop_start" || k == "fine_tune" || k == "coarse_tune" ||
             k == "seq_length" || k == "seq_position") {
    region[k] = whole_number(k, v);
  } else if (k == "layer_index") {
    const std::int64_t index = whole_number(k, v);
    if (index < 0 || index > MAX_LAYER_INDEX)
      throw ValueError("SFZ opcode layer_index=" + v + " is outside 0 to " + std::to_string(MAX_LAYER_INDEX));
    region["layerIndex"] = index;
  } else if (k == "loop_crossfade") {
    draft.loop_crossfade = real_number(k, v);
  } else if (k == "ampeg_attack" || k == "ampeg_decay" || k == "ampeg_sustain" || k == "ampeg_release" ||
             k == "volume" || k == "pan") {
    region[k] = real_number(k, v);
  } else if (const auto voice = std::find_if(SFZ_VOICE_OPCODES.begin(), SFZ_VOICE_OPCODES.end(),
                                             [&](const SfzVoiceOpcode& field) { return field.opcode == k; });
             voice != SFZ_VOICE_OPCODES.end()) {
    // Read as numbers, as the amp envelope's stages are.
    region[std::string(voice->key)] = real_number(k, v);
  } else if (k == "tune") {
    region["fine_tune"] = whole_number(k, v);
  } else if (k == "transpose" || k == "coarse") {
    const double x = real_number(k, v);
    if (!std::isfinite(x) || std::fabs(x) > 1e15)
      throw ValueError("SFZ opcode " + k + " is out of range: " + quoted(v));
    region["coarse_tune"] = static_cast<std::int64_t>(std::trunc(x));
  } else {
    region[k] = v;
  }
}

namespace {

SfzProjectParse parse_text(std::string_view text, const SfzProjectServices& services,
                           const SfzExpandedDocument* source) {
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  // Counted on the raw text: a document past the bound costs no records.
  std::size_t headers = 0;
  for (std::size_t at = text.find("<region>"); at != std::string_view::npos; at = text.find("<region>", at + 8)) {
    if (++headers > MAX_SFZ_REGIONS) {
      throw SfzDocumentTooLarge("SFZ document has more than " + std::to_string(MAX_SFZ_REGIONS) +
                                " regions, the most one document may hold");
    }
  }
  const std::string decoded = utf8_sanitize(text, "\xEF\xBF\xBD");
  Parser parser(services, source);
  std::size_t from = 0;
  std::size_t index = 0;
  while (from <= decoded.size()) {
    const std::size_t end = decoded.find_first_of("\r\n", from);
    if (end == std::string::npos) {
      if (from < decoded.size()) parser.line(std::string_view(decoded).substr(from), index);
      break;
    }
    parser.line(std::string_view(decoded).substr(from, end - from), index++);
    from = end + (decoded[end] == '\r' && end + 1 < decoded.size() && decoded[end + 1] == '\n' ? 2 : 1);
  }
  return parser.finish();
}

}  // namespace

SfzProjectParse parse_sfz_project_text(std::string_view text, const SfzProjectServices& services) {
  return parse_text(text, services, nullptr);
}

SfzProjectParse parse_sfz_project_document(const SfzExpandedDocument& document, const SfzProjectServices& services) {
  return parse_text(document.text, services, &document);
}

std::vector<std::string> sfz_layer_names(const Json& regions, const std::map<std::int64_t, std::string>& labels) {
  std::int64_t max_layer = 0;
  for (const Json& region : regions) {
    const Json* index = find_key(region, "layerIndex");
    if (index == nullptr) continue;
    std::int64_t n = 0;
    if (index->is_number_integer()) n = index->get<std::int64_t>();
    else if (index->is_number_float() && std::isfinite(index->get<double>()))
      n = static_cast<std::int64_t>(index->get<double>());
    else if (index->is_string()) n = parse_int(index->get<std::string>()).value_or(0);
    max_layer = std::max(max_layer, std::min(n, MAX_LAYER_INDEX));
  }
  std::vector<std::string> names;
  for (std::int64_t i = 0; i <= max_layer; ++i) {
    auto it = labels.find(i);
    names.push_back(it != labels.end() && !it->second.empty() ? it->second : "Layer " + std::to_string(i + 1));
  }
  return names;
}

}  // namespace qm::formats::sfz
