// One region of the project as the front-end sends it (115 fields). Eight
// loosely typed format extras become null instead of refusing the request.
//
// Fifteen fields are left out of a bound region while they are null
// (OMITTED_WHILE_NULL below): the loop-block settings, the two Kontakt
// names, `tune` and the key switches. Nothing in the backend reads the
// loop-block ones or the zone name from a bound region, and the readers of
// the group name (the wave export's manifest), the tune and the key switches
// take a missing key for null, so a region without them
// exports exactly like one that holds them as null. A region of a large
// export then costs a few hundred bytes less while it is held, keys and
// slots. The levelling answer, which sends regions back whole, puts them
// back with complete_record; a new reader must take a missing key for null
// too (model::entry, find_key), or the field loses its mark.
//
// The SoundFont 2 export binds its regions as ExportSF2Region: the same
// fields, every one that defaults to null left out while null, the hooked
// ones too (the drum, key-tracking, envelope and MEDELI extras: null unless
// a bank sets them, and a value a hook finds unusable is null as well).
// Everything that export does with a region (source lookup, FX and
// crossfade bakes, staging, the writer record, the instrument sharing,
// which passes over null members) reads its fields through model::entry;
// a whole bank of 8,000 regions held as a hundred keys each was the largest
// thing the export kept in memory.
//
// The SFZ project export (its SFZ document, WAV folder and SoundFont 2
// bank) binds its regions as ExportSFZRegion, made the same way. Its
// readers (source lookup, the cut, the sample names, the document's region
// blocks and round lengths, the bank's writer record, the merged-presets
// warning) read every field through model::entry, find_key or
// first_non_null, and the fields it sets (the cut's span and loop, the
// written file's name and path, a round's place and length) are set by
// key, where a missing one is as good as a null one.
//
// The other sampler-format exports (EXS24, GIG, KMP, Kontakt v3, Nord,
// MEDELI voice, X7L, PPF voice and Corvane) bind theirs as ExportRegion,
// made as ExportSF2Region is, with room for what their frame's bakes add
// to each record. TXPROG, the sample set and leveling, whose frames add
// nothing to a record, bind theirs as ExportReadRegion, the same without
// the room. Their frame, bakes and writers read a region's fields through
// model::entry, find_key or first_non_null (the choke group, key tracking,
// one-shot and second decay of every writer, the PPF envelope notes, the
// MEDELI notes), take a list of keys with model::entry (TXPROG's record,
// the stereo halves' shared fields), or work on a copy of their own, so a
// field left out reads as the null it was. A client that sends a region
// with a handful of fields then costs a few hundred bytes less a record
// than one with eight nulls beside them.
//
// All of these leave `cutAfterLoopApplied` out while it is false, sent so
// or not sent (sent as null, it holds null): every reader of the flag takes
// it through qm::truthy or model::sf2_bool (the cut of the SFZ project and
// TXPROG, the trim of the sample set, the SoundFont 2 loop rule), TXPROG's
// and the SFZ project bank's records write it as that truth, and the
// SoundFont 2 writer record holds it only when set. complete_record puts
// false back. Its name is longer than a text holds in itself: with its
// member, a bank's short records were some eighty bytes each heavier.
#include <string_view>

#include "app/models/request_model.hpp"

namespace qm::app {

namespace {
constexpr FieldHook PLAIN = FieldHook::None;
constexpr FieldPresence OMITTED_WHILE_NULL = FieldPresence::UnlessNull;

// `region` again under `name`, each field that may be left out while null
// marked so, the hooked ones included (every hook hands a null to the
// ordinary conversion, which keeps it null, so a region's refusals stay
// what they were), and the flag that defaults to false left out while false.
ModelDef defaults_left_out(const char* name, const ModelDef& region) {
  ModelDef def{name, region.name, {}};
  for (FieldDef field : region.fields) {
    if (field.default_json == REQUIRED || field.presence != FieldPresence::Always) continue;
    const std::string_view default_json(field.default_json), type(field.type);
    if (default_json == "null" && type.rfind("optional ", 0) == 0) {
      field.presence = OMITTED_WHILE_NULL;
    } else if (default_json == "false" && type == "optional boolean" && field.hook == PLAIN) {
      field.presence = FieldPresence::UnlessFalse;
    } else {
      continue;
    }
    def.fields.push_back(field);
  }
  return def;
}

// clang-format off
// A region's numbers are a bank's own, carried from its import to an
// export as they were read: each writer fits them to what its format holds,
// and a value no format can hold (not finite) is refused at the door.
constexpr const char* REGION_NUMBER =
    "optional number unbounded: a bank's own value, carried as read; each writer fits it to its format";
constexpr const char* REGION_INTEGER =
    "optional integer unbounded: a bank's own value, carried as read; each writer fits it to its format";
// The keys and velocities every region has: a bank's own too.
constexpr const char* REGION_REQUIRED_INTEGER =
    "integer unbounded: a bank's own value, carried as read; each writer fits it to its format";

ModelDef saved_region() {
  return
      {"SaveSFZRegion", "", {
           {"sample", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"pitch_keycenter", REGION_REQUIRED_INTEGER, REQUIRED},
           {"lokey", REGION_REQUIRED_INTEGER, REQUIRED},
           {"hikey", REGION_REQUIRED_INTEGER, REQUIRED},
           {"lovel", REGION_REQUIRED_INTEGER, REQUIRED},
           {"hivel", REGION_REQUIRED_INTEGER, REQUIRED},
           {"start", REGION_INTEGER, R"(null)"},
           {"end", REGION_INTEGER, R"(null)"},
           {"sampleStart", REGION_INTEGER, R"(null)"},
           {"sampleEnd", REGION_INTEGER, R"(null)"},
           {"trimStart", REGION_INTEGER, R"(null)"},
           {"trimEnd", REGION_INTEGER, R"(null)"},
           {"cutAfterLoopApplied", "optional boolean", R"(false)"},
           {"cutFade", "optional boolean", R"(null)"},
           {"loop_start", REGION_INTEGER, R"(null)"},
           {"loop_end", REGION_INTEGER, R"(null)"},
           {"loop_mode", "optional string up to 65536 free: a stored region's own note, carried through as the file or the import that made it wrote it", R"(null)"},
           {"sf2LoopMode", "optional string up to 65536 free: a stored region's own note, carried through as the file or the import that made it wrote it", R"(null)"},
           {"volume", REGION_NUMBER, R"(0.0)"},
           {"pan", REGION_NUMBER, R"(0.0)"},
           {"fine_tune", REGION_NUMBER, R"(0)"},
           {"coarse_tune", REGION_INTEGER, R"(0)"},
           // The whole detune in semitones, as readers that keep one tuning
           // value fill it; it wins over the two fields above when given.
           {"tune", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"absolute_path", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"filePath", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"samplePath", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"export_source_path", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"samplePoolItemId", "optional string up to 65536 free: an id as written", R"(null)"},
           {"fx_group_id", "optional string up to 65536 free: an id as written", R"(null)"},
           {"seq_length", REGION_INTEGER, R"(null)"},
           {"seq_position", REGION_INTEGER, R"(null)"},
           {"roundRobinIndex", REGION_INTEGER, R"(null)"},
           {"roundRobinName", "optional string up to 65536 free: a name as written", R"(null)"},
           {"roundRobin", REGION_INTEGER, R"(null)"},
           {"round_robin", REGION_INTEGER, R"(null)"},
           {"roundRobinChain", "optional string up to 65536 free: an id as written", R"(null)"},
           {"articulation", "optional string up to 65536 free: a stored region's own note, carried through as the file or the import that made it wrote it", R"(null)"},
           // Key switches, a note number or a note name as the SFZ document
           // wrote them.
           {"sw_lokey", "optional int_or_str up to 64 unbounded: a key switch as the SFZ document wrote it, a note number or a name", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sw_hikey", "optional int_or_str up to 64 unbounded: a key switch as the SFZ document wrote it, a note number or a name", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sw_last", "optional int_or_str up to 64 unbounded: a key switch as the SFZ document wrote it, a note number or a name", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sw_default", "optional int_or_str up to 64 unbounded: a key switch as the SFZ document wrote it, a note number or a name", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sw_up", "optional int_or_str up to 64 unbounded: a key switch as the SFZ document wrote it, a note number or a name", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sw_down", "optional int_or_str up to 64 unbounded: a key switch as the SFZ document wrote it, a note number or a name", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sw_previous", "optional int_or_str up to 64 unbounded: a key switch as the SFZ document wrote it, a note number or a name", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sw_lolast", "optional int_or_str up to 64 unbounded: a key switch as the SFZ document wrote it, a note number or a name", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sw_hilast", "optional int_or_str up to 64 unbounded: a key switch as the SFZ document wrote it, a note number or a name", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"regionName", "optional string up to 65536 free: a name as written", R"(null)"},
           {"displayName", "optional string up to 65536 free: a name as written", R"(null)"},
           {"waveName", "optional string up to 65536 free: a name as written", R"(null)"},
           {"layerIndex", REGION_INTEGER, R"(null)"},
           {"layerName", "optional string up to 65536 free: a name as written", R"(null)"},
           {"exportInstrumentIndex", REGION_INTEGER, R"(null)"},
           {"exportInstrumentName", "optional string up to 65536 free: a name as written", R"(null)"},
           {"sf2StackIndex", REGION_INTEGER, R"(null)"},
           {"imported", "optional boolean", R"(null)"},
           {"groupName", "optional string up to 65536 free: a name as written", R"(null)"},
           {"trigger", "optional string up to 65536 free: a stored region's own note, carried through as the file or the import that made it wrote it", R"(null)"},
           {"loop_crossfade", REGION_NUMBER, R"(null)"},
           {"loop_crossfade_ms", REGION_NUMBER, R"(null)"},
           {"loop_crossfade_samples", REGION_INTEGER, R"(null)"},
           {"loop_crossfade_type", "optional string in {|Linear|Equal Power|Power|S Curve|S-Curve|Exponential}", R"(null)"},
           {"loop_crossfade_curve_amount", REGION_NUMBER, R"(null)"},
           {"loop_crossfade_filter_frequency", REGION_NUMBER, R"(null)"},
           {"loopCrossfadeCurveAmount", REGION_NUMBER, R"(null)"},
           {"loopCrossfadeFilterFrequency", REGION_NUMBER, R"(null)"},
           {"loopBlockEnabled", "optional boolean", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"loopBlockStart", REGION_INTEGER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"loopBlockEnd", REGION_INTEGER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"loopBlockMinLengthSamples", REGION_INTEGER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"loopBlockMinLengthMs", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"loopEnabled", "optional boolean", R"(null)"},
           {"loopCreatedBy", "optional string up to 65536 free: a stored region's own note, carried through as the file or the import that made it wrote it", R"(null)"},
           {"kontaktGroupName", "optional string up to 65536 free: a name as written", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"kontaktZoneName", "optional string up to 65536 free: a name as written", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"loopCrossfadeSamples", REGION_INTEGER, R"(null)"},
           {"loopQualityScore", REGION_NUMBER, R"(null)"},
           {"loopStatus", "optional string up to 65536 free: a stored region's own note, carried through as the file or the import that made it wrote it", R"(null)"},
           {"loopSeamScore", REGION_NUMBER, R"(null)"},
           {"loopProcessedFile", "optional boolean", R"(null)"},
           {"peak_db", REGION_NUMBER, R"(null)"},
           {"rms_db", REGION_NUMBER, R"(null)"},
           {"clipping", "optional boolean", R"(null)"},
           {"channels", REGION_INTEGER, R"(null)"},
           {"channel_count", REGION_INTEGER, R"(null)"},
           {"channels_str", "optional string up to 65536 free: a stored region's own note, carried through as the file or the import that made it wrote it", R"(null)"},
           {"numberOfChannels", REGION_INTEGER, R"(null)"},
           {"sampleRate", REGION_INTEGER, R"(null)"},
           {"stereoDiff", REGION_NUMBER, R"(null)"},
           {"ampeg_attack", REGION_NUMBER, R"(null)"},
           {"ampeg_decay", REGION_NUMBER, R"(null)"},
           {"ampeg_sustain", REGION_NUMBER, R"(null)"},
           {"ampeg_release", REGION_NUMBER, R"(null)"},
           // The volume envelope's delay and hold, in seconds, where a bank
           // sets them; the reverb and chorus sends in percent.
           {"ampeg_delay", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"ampeg_hold", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"reverb_send", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"chorus_send", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           // A low-pass filter: cutoff in Hz, resonance in dB.
           {"cutoff", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"resonance", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           // The pitch envelope: stages in seconds, sustain in percent of
           // the depth, depth in cents (SoundFont 2 banks bend notes so).
           {"pitcheg_delay", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"pitcheg_attack", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"pitcheg_hold", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"pitcheg_decay", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"pitcheg_sustain", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"pitcheg_release", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"pitcheg_depth", REGION_NUMBER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"drum_decay2", REGION_NUMBER, R"(null)", FieldHook::UnparsedIsAbsent},
           {"drum_decay2_level", REGION_NUMBER, R"(null)", FieldHook::UnparsedIsAbsent},
           {"ppf_eg_fields", "optional map of number unbounded: an envelope of a PPF voice, carried as read",  R"(null)", FieldHook::NumericEgFieldsOnly},
           {"type", "optional string up to 65536 free: a stored region's own note, carried through as the file or the import that made it wrote it", R"(null)"},
           {"legatoDirection", "optional string up to 4096 free: a stored region's own note, carried through as the file or the import that made it wrote it", R"(null)"},
           {"sourceNote", REGION_INTEGER, R"(null)"},
           {"targetNote", REGION_INTEGER, R"(null)"},
           {"sourceVelocity", REGION_INTEGER, R"(null)"},
           {"targetVelocity", REGION_INTEGER, R"(null)"},
           {"preTriggerTime", REGION_INTEGER, R"(null)"},
           {"overlapTime", REGION_INTEGER, R"(null)"},
           {"recordLength", REGION_NUMBER, R"(null)"},
           {"tailLength", REGION_NUMBER, R"(null)"},
           {"captureVelocity", REGION_INTEGER, R"(null)"},
           {"is_linked", "optional boolean", R"(null)"},
           {"fixed_pitch", "optional boolean", R"(null)"},
           {"one_shot", "optional boolean", R"(null)"},
           {"drum_one_shot", "optional boolean", R"(null)", FieldHook::UnparsedIsAbsent},
           {"chokeGroup", REGION_INTEGER, R"(null)", FieldHook::UnparsedIsAbsent},
           {"ppf_center_note", REGION_INTEGER, R"(null)"},
           {"pitch_keytrack", REGION_NUMBER, R"(null)", FieldHook::UnparsedIsAbsent},
           {"sample_start", REGION_INTEGER, R"(null)"},
           {"offset", REGION_INTEGER, R"(null)"},
           {"medeli", "optional object", R"(null)", FieldHook::UnparsedIsAbsent},
           {"drum_kit", "optional boolean", R"(null)", FieldHook::UnparsedIsAbsent},
           // The preset a region read from a SoundFont 2 bank came from: a bank
           // sent back whole is written with its own presets.
           {"sf2PresetIndex", REGION_INTEGER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sf2PresetBank", REGION_INTEGER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sf2PresetProgram", REGION_INTEGER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sf2PresetName", "optional string up to 65536 free: a name as written", R"(null)", PLAIN, OMITTED_WHILE_NULL},
           {"sf2PresetZoneIndex", REGION_INTEGER, R"(null)", PLAIN, OMITTED_WHILE_NULL},
       }};
}
// clang-format on

}  // namespace

std::vector<ModelDef> saved_region_models() {
  ModelDef region = saved_region();
  ModelDef sf2_region = defaults_left_out("ExportSF2Region", region);
  ModelDef sfz_region = defaults_left_out("ExportSFZRegion", region);
  ModelDef export_region = defaults_left_out("ExportRegion", region);
  export_region.room_to_spare = EXPORT_REGION_ADDED_FIELDS;
  ModelDef read_region = defaults_left_out("ExportReadRegion", region);
  return {std::move(region), std::move(sf2_region), std::move(sfz_region), std::move(export_region),
          std::move(read_region)};
}

}  // namespace qm::app
