/*
 * Reads choke and envelope values out of regions and turns the first K2_Group of the template XML
 * into one Group per spec. The four value texts that envelope_of yields can travel in a spec to
 * splice_groups, which hands them to set_envelope while it fills in each copy's start criterion
 * and voice group. The program's voice groups are inserted last, into the text that already holds
 * the new Groups. The inputs stay as they are, since each step returns a new string, and a missing
 * template marker throws KontaktV3ExportError.
 */
#include "formats/kontakt/kontakt_v3_groups.hpp"

#include <algorithm>
#include <cmath>

#include "common/regex.hpp"
#include "formats/kontakt/kontakt_v3_rr.hpp"
#include "formats/kontakt/kontakt_v3_template.hpp"
#include "formats/kontakt/kontakt_v3_zones.hpp"

namespace qm::formats::kontakt {

namespace {

// The trailing space keeps this from matching a longer tag name that merely begins with K2_Group.
constexpr std::string_view GROUP_OPEN = "<K2_Group ";
constexpr std::string_view GROUP_CLOSE = "</K2_Group>";
constexpr std::string_view GROUP_START = "<GroupStart/>";
constexpr std::string_view NO_VOICE_GROUP = "<V name=\"voiceGroup\" value=\"-1\"/>";
// Same order as ENVELOPE_STAGES: set_envelope pairs name i with value i of the array envelope_of
// builds, so the three must change together.
constexpr std::array<std::string_view, 4> STAGE_NAMES = {"attack", "decay", "sustain", "release"};

const qm::Regex& vol_env_re() {
  static const qm::Regex re(VOL_ENV_PATTERN, qm::Regex::DotAll);
  return re;
}

// Reads a finite number. Null, a boolean, an unreadable value, NaN and infinity all count as not
// stated, so the callers never have to handle them.
std::optional<double> stated(const qm::Json& region, std::string_view key) {
  const qm::Json* value = qm::find_key(region, key);
  if (value == nullptr || value->is_null() || value->is_boolean()) return std::nullopt;
  try {
    const double x = qm::strict_real(*value);
    if (std::isfinite(x)) return x;
  } catch (const qm::Error&) {
  }
  return std::nullopt;
}

std::string replace_first(std::string text, std::string_view what, std::string_view with) {
  const std::size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// A spec's key, with the record's own missing-key error.
const qm::Json& spec_key(const qm::Json& spec, const char* key) {
  if (!spec.is_object() || !spec.contains(key)) throw qm::KeyError(std::string("'") + key + "'");
  return spec.at(key);
}

}  // namespace

// Zero means no choke group, and a negative number is raised to it, so -3 and a missing key give
// the same answer.
std::int64_t choke_of(const qm::Json& region) {
  const qm::Json* value = qm::find_key(region, "chokeGroup");
  if (value == nullptr || !qm::truthy(*value)) return 0;
  try {
    return std::max<std::int64_t>(0, qm::strict_int(*value));
  } catch (const qm::Error&) {
    return 0;
  }
}

qm::Json envelope_of(const qm::Json& region) {
  std::array<double, 4> used{};
  bool any = false;
  for (std::size_t i = 0; i < ENVELOPE_STAGES.size(); ++i) {
    const EnvelopeStage& stage = ENVELOPE_STAGES[i];
    const std::optional<double> value = stated(region, stage.key);
    any = any || value.has_value();
    // The fallback goes through the clamp as well. A stated release of 0.001 s is raised to 0.005
    // and written as 5 ms; a sustain of 120 is cut to 100 and written as 1.
    used[i] = std::max(stage.lowest, std::min(stage.highest, value.value_or(stage.fallback)));
  }
  // With null, splice_groups leaves the template's own envelope in place. One stated stage is
  // enough to write all four, the others from their fallbacks.
  if (!any) return nullptr;
  return qm::Json::array({zone_value(used[0] * 1000.0), zone_value(used[1] * 1000.0), zone_value(used[2] / 100.0),
                          zone_value(used[3] * 1000.0)});
}

std::optional<std::string> envelope_limit_warning(const qm::Json& regions) {
  std::int64_t longer = 0;
  if (regions.is_array())
    for (const qm::Json& region : regions)
      for (const EnvelopeStage& stage : ENVELOPE_STAGES) {
        const std::optional<double> value = stated(region, stage.key);
        // Sustain is a percentage, not a length, so it stays out of this count. The small margin
        // keeps floating-point noise at the limit, such as 15.0000000001, from raising the
        // warning.
        if (value && stage.key != "ampeg_sustain" && *value > stage.highest + 1e-9) {
          ++longer;
          // Regions are counted, not stages: one with both attack and decay too long adds 1.
          break;
        }
      }
  if (longer == 0) return std::nullopt;
  return std::to_string(longer) +
         " region(s) hold an amp envelope stage longer than a Kontakt v3 Group holds (attack 15 s, decay 25 s, "
         "release 25 s); they were written at that length.";
}

// Only the text between the Envelope tags (capture 2) is edited; everything around it is copied
// back unchanged. The envelope must hold four strings, as envelope_of returns them.
std::string set_envelope(const std::string& group_body, const qm::Json& envelope) {
  const std::optional<qm::RegexMatch> m = vol_env_re().search(group_body);
  if (!m) throw KontaktV3ExportError("Template Group is missing its vol_env AHDSR envelope");
  const std::size_t inner_start = m->start(2);
  const std::size_t inner_end = m->end(2);
  std::string inner = group_body.substr(inner_start, inner_end - inner_start);
  // Each stage is searched from the start of the inner text, so a replacement of another length
  // cannot spoil the next stage's offsets.
  for (std::size_t i = 0; i < STAGE_NAMES.size(); ++i) {
    const std::string prefix = "<V name=\"" + std::string(STAGE_NAMES[i]) + "\" value=\"";
    std::size_t at = inner.find(prefix);
    std::size_t quote = std::string::npos;
    // The line counts only with its closing quote; a later one may have it.
    while (at != std::string::npos && (quote = inner.find('"', at + prefix.size())) == std::string::npos) {
      at = inner.find(prefix, at + 1);
    }
    if (at == std::string::npos) {
      throw KontaktV3ExportError("Template vol_env is missing its " + std::string(STAGE_NAMES[i]) + " value");
    }
    const std::size_t value_start = at + prefix.size();
    inner.replace(value_start, quote - value_start, envelope.at(i).get<std::string>());
  }
  return group_body.substr(0, inner_start) + inner + group_body.substr(inner_end);
}

std::string voice_group_xml(std::int64_t index, const std::string& label, std::int64_t exclusion) {
  return "        <VoiceGroup index=\"" + std::to_string(index) + "\" version=\"0.60\">\r\n" +
         "          <V name=\"name\" value=\"" + xml_escape(label) + "\"/>\r\n" +
         "          <V name=\"mode\" value=\"kill_oldest\"/>\r\n"
         "          <V name=\"preferReleased\" value=\"yes\"/>\r\n"
         "          <V name=\"maxNumVoices\" value=\"64\"/>\r\n"
         "          <V name=\"msFadeTime\" value=\"0\"/>\r\n"
         "          <V name=\"exclusionGroup\" value=\"" +
         std::to_string(exclusion) + "\"/>\r\n" + "        </VoiceGroup>\r\n";
}

// Specs become Groups in their given order, and that order sets each Group's index. Only the first
// K2_Group serves as the pattern.
std::string splice_groups(const std::string& xml, const qm::Json& specs, const qm::Json& voice_groups) {
  const std::size_t open = xml.find(GROUP_OPEN);
  const std::size_t close = open == std::string::npos ? std::string::npos : xml.find(GROUP_CLOSE, open);
  if (close == std::string::npos) {
    throw KontaktV3ExportError("Template is missing its <K2_Group> / <GroupStart/> / voiceGroup markers");
  }
  const std::size_t group_end = close + GROUP_CLOSE.size();
  const std::string_view group(xml.data() + open, group_end - open);
  // Both markers are required up front, because replace_first returns its text unchanged when it
  // finds nothing and a Group would silently lose its position or voice group.
  if (group.find(GROUP_START) == std::string_view::npos || group.find(NO_VOICE_GROUP) == std::string_view::npos) {
    throw KontaktV3ExportError("Template is missing its <K2_Group> / <GroupStart/> / voiceGroup markers");
  }
  // The body starts after the opening tag, which is written anew for each copy with its own index
  // and name, and still includes the closing tag.
  const std::string body(group.substr(group.find('>') + 1));

  std::string blocks;
  std::int64_t number = 0;
  for (const qm::Json& spec : specs) {
    const std::string name = spec_key(spec, "name").get<std::string>();
    const qm::Json& position = spec_key(spec, "position");
    const std::int64_t voice = spec_key(spec, "voice").get<std::int64_t>();
    std::string block_body = body;
    // A null position keeps the plain GroupStart, so the Group has no cycling criterion.
    if (!position.is_null()) {
      const std::string start =
          replace_first(std::string(ROUND_ROBIN_START), "{position}", std::to_string(position.get<std::int64_t>()));
      block_body = replace_first(std::move(block_body), GROUP_START, start);
    }
    // A negative voice leaves the template's -1, meaning no voice group.
    if (voice >= 0) {
      block_body = replace_first(std::move(block_body), NO_VOICE_GROUP,
                                 "<V name=\"voiceGroup\" value=\"" + std::to_string(voice) + "\"/>");
    }
    const qm::Json* envelope = qm::find_key(spec, "envelope");
    if (envelope != nullptr && !envelope->is_null()) block_body = set_envelope(block_body, *envelope);
    // The first block needs no separator, since the text before the template Group already holds
    // its indentation.
    if (number > 0) blocks += "\r\n        ";
    blocks += "<K2_Group index=\"" + std::to_string(number) + "\" name=\"" + xml_escape(name) + "\" version=\"0.90\">" +
              block_body;
    ++number;
  }
  std::string out = xml.substr(0, open) + blocks + xml.substr(group_end);

  if (voice_groups.is_array() && !voice_groups.empty()) {
    const std::size_t program = out.find("<K2_Program ");
    const std::size_t poly = program == std::string::npos ? std::string::npos : out.find("</Polyphony>", program);
    if (poly == std::string::npos) throw KontaktV3ExportError("Template is missing its program <Polyphony> block");
    // Backs up to the start of the line that holds the closing Polyphony tag, so the new blocks go
    // in as whole lines and the tag keeps its indentation.
    const std::size_t line_feed = out.rfind('\n', poly);
    const std::size_t insert_at = line_feed == std::string::npos ? 0 : line_feed + 1;
    std::string texts;
    for (const qm::Json& entry : voice_groups) {
      texts += voice_group_xml(entry.at(0).get<std::int64_t>(), entry.at(1).get<std::string>(),
                               entry.at(2).get<std::int64_t>());
    }
    out.insert(insert_at, texts);
  }
  return out;
}

}  // namespace qm::formats::kontakt
