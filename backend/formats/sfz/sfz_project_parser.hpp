#pragma once
// Reading an SFZ document back into region records: the header scopes
// (<control>, <global>, <master>, <group>, <region>), opcode inheritance,
// default_path, group labels and the per-region opcode conversions. Sample
// lookup and the audio metadata of found files are the caller's services,
// so the parser stays free of storage and HTTP.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "formats/sfz/sfz_includes.hpp"

namespace qm::formats::sfz {

// The rest of a region's sound that SFZ holds as opcodes of its own: the
// region field, its opcode and its decimals. The sends are SFZ's effect1
// (reverb) and effect2 (chorus), in percent as the field holds them.
struct SfzVoiceOpcode {
  std::string_view key;
  std::string_view opcode;
  int precision;
};
inline constexpr std::array<SfzVoiceOpcode, 13> SFZ_VOICE_OPCODES = {{{"ampeg_delay", "ampeg_delay", 4},
                                                                      {"ampeg_hold", "ampeg_hold", 4},
                                                                      {"pitcheg_delay", "pitcheg_delay", 4},
                                                                      {"pitcheg_attack", "pitcheg_attack", 4},
                                                                      {"pitcheg_hold", "pitcheg_hold", 4},
                                                                      {"pitcheg_decay", "pitcheg_decay", 4},
                                                                      {"pitcheg_sustain", "pitcheg_sustain", 2},
                                                                      {"pitcheg_release", "pitcheg_release", 4},
                                                                      {"pitcheg_depth", "pitcheg_depth", 2},
                                                                      {"cutoff", "cutoff", 2},
                                                                      {"resonance", "resonance", 2},
                                                                      {"reverb_send", "effect1", 2},
                                                                      {"chorus_send", "effect2", 2}}};

// What the parser needs from the layers above it.
struct SfzProjectServices {
  // A key written as a number or a note name; throws for anything else.
  std::function<std::int64_t(const Json& value)> key_value;
  // The found file for a sample reference, or nullopt.
  std::function<std::optional<std::string>(const std::string& reference)> resolve;
  // Adds rate and channel fields of an existing sample file to the region.
  std::function<void(Json& region)> enrich;
};

// One region while its opcodes are applied: the record and what the document
// stated for it at any level (the sample file's smpl chunk fills only the
// rest), plus a loop crossfade still in the document's unit.
struct RegionDraft {
  Json record;
  std::set<std::string> stated;
  std::optional<double> loop_crossfade;
  bool root_from_sample = false;  // "pitch_keycenter=sample" was written
  bool skipped = false;           // its key range cannot be read: it is left out
};

// The record a <region> header starts from.
Json sfz_region_defaults();

// Cuts opcode text at each run of white space followed by "<word>=", so a
// value may hold spaces ("sample=Grand Piano C4.wav lokey=60"), and hands
// over each token in turn, so a line of millions of opcodes costs one.
void for_each_opcode_token(std::string_view text, const std::function<void(std::string_view token)>& visit);

// An opcode name as the reader matches it: the format's names are all lower
// case, and files written for players that take any case ("Sample=",
// "LoKey=") mean the same opcodes, so ASCII letters are lowered; values
// keep their case.
std::string sfz_opcode_name(std::string_view written);

// Applies one opcode (`k` in any letter case, see sfz_opcode_name; `v`
// stripped here).
// Throws ValueError naming the text when a numeric value does not convert;
// a key value that is neither a number nor a note name throws the key
// service's error. "pitch_keycenter=sample" states nothing: the sample
// file's root decides.
void apply_region_opcode(RegionDraft& region, const std::string& k, std::string_view v,
                         const SfzProjectServices& services);

struct SfzProjectParse {
  std::vector<Json> regions;                         // finished regions, document order
  std::map<std::int64_t, std::string> group_labels;  // group index -> label
  std::vector<std::string> warnings;                 // what the document asked that could not be done
  // The sample references that name no file this system can take: sound
  // generators (*sine, ...) and samples embedded in the document.
  std::set<std::string> unsupported_samples;
  std::size_t skipped_regions = 0;  // left out for a key range that cannot be read
};

// The most regions one document may hold, about ten times the largest
// libraries seen in use: every region costs a full record, so a document of
// one-line regions past this is refused before any is built.
inline constexpr std::size_t MAX_SFZ_REGIONS = 50000;
// The most fields one region's record may hold (its defaults and every
// opcode its document states for it), so that no region grows without end
// on opcodes the reader keeps as text.
inline constexpr std::size_t MAX_SFZ_REGION_FIELDS = 1024;

// Parses a whole document (UTF-8, a leading byte-order mark dropped,
// invalid bytes replaced). Comments are whole lines beginning "//" or "#",
// and "//" after white space ends the opcodes of a line; several headers on
// one line act as if each began its own line. A region whose document
// states no lokey or hikey at any level gets the format's 0 or 127.
// What cannot be read costs only itself, as in a player: an opcode that
// does not convert is ignored, a region whose key range does not convert is
// left out, each with a warning naming the line; a region without a sample
// is named in a warning by its line. Throws SfzDocumentTooLarge for a
// document of more than MAX_SFZ_REGIONS "<region>" headers (counted before
// parsing, comments included) or a region of more than
// MAX_SFZ_REGION_FIELDS fields. Warnings name lines as "line <n>".
SfzProjectParse parse_sfz_project_text(std::string_view text, const SfzProjectServices& services);
// The same over a document read with its includes: warnings name the file
// and line each problem was written on ("Kit.sfz:12").
SfzProjectParse parse_sfz_project_document(const SfzExpandedDocument& document, const SfzProjectServices& services);

// The project's layer names: one per layer index up to the largest one used,
// a group label where one was given, else "Layer <n>".
std::vector<std::string> sfz_layer_names(const Json& regions, const std::map<std::int64_t, std::string>& labels);

}  // namespace qm::formats::sfz
