#pragma once
// What of a planned drum kit goes into the bundle and how it reads as SFZ:
// the takes the capability policy leaves out, one bundle file per distinct
// source (and per reversed rendering), and the kit's SFZ document. Nothing
// here touches the disk; the same inputs always give the same result.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/sfz/drum_plan.hpp"
#include "formats/sfz/drum_vocab.hpp"
#include "formats/sfz/sfz_document.hpp"

namespace qm::formats::sfz {

// Whether the take is left out of the export: a release-key take under
// SFZ_V1_PORTABLE with "release_key" "WARN_AND_OMIT", or a reversed take
// outside SFZ_V2 with "reverse" "WARN_AND_OMIT". `policy` is the policy in
// force (already laid over the defaults). Never throws.
bool omitted_region(const Json& rr, const Json& assignment, std::string_view profile, const Json& policy);

// The groups without their omitted takes, groups left empty dropped, each
// kept group's seq_length recounted over its kept takes.
std::vector<PlannedGroup> apply_capability_omissions(const std::vector<PlannedGroup>& groups,
                                                     std::string_view profile = SFZ_V1_PORTABLE,
                                                     const Json& capability_policy = nullptr);
// The same on groups the caller gives up: the kept takes are moved.
std::vector<PlannedGroup> apply_capability_omissions(std::vector<PlannedGroup>&& groups,
                                                     std::string_view profile = SFZ_V1_PORTABLE,
                                                     const Json& capability_policy = nullptr);

// The bundle's sample files: (list of {source, target, reverse, convert,
// sampleId}, take id -> target). One entry per distinct (source, reversed
// rendering); targets are "Samples/<category>/<stem>[_<n>].wav", unique per
// folder ignoring letter case. Takes without a source get nothing. A group
// or sourced take missing a field the names need throws KeyError.
std::pair<Json, Json> plan_sample_files(const Json& kit, const std::vector<PlannedGroup>& groups,
                                        const Json& capability_policy = nullptr,
                                        std::string_view profile = SFZ_V1_PORTABLE);

// The kit's SFZ document: two comments, a control section under SFZ_V2, then
// per group with kept takes one group section followed by a region per take.
// `choke_numbers` null means the numbers of all_choke_ids(kit). A take that
// is rendered reversed has its trims and loop mirrored through the reversed
// file, whose length it must carry as `sourceFrames` when it has any.
// Unreadable values throw (ValueError / TypeError / KeyError) naming what
// could not be written; nothing is returned then.
SfzDocument build_sfz_document(const Json& kit, const std::vector<PlannedGroup>& groups, const Json& paths_by_region,
                               std::string_view profile = SFZ_V1_PORTABLE, const Json& capability_policy = nullptr,
                               const Json& choke_numbers = nullptr);

// serialize_sfz of that document, made without holding its sections: each
// goes into the text once whole, and is shown to `seen` first (when given).
// Throws as build_sfz_document does, with no text then.
std::string build_sfz_text(const Json& kit, const std::vector<PlannedGroup>& groups, const Json& paths_by_region,
                           std::string_view profile = SFZ_V1_PORTABLE, const Json& capability_policy = nullptr,
                           const Json& choke_numbers = nullptr,
                           const std::function<void(const SfzSection&)>& seen = {});

// Every active choke id of the kit, own group first then choked-by ids, per
// assignment in kit order; as the kit holds them, duplicates kept.
Json all_choke_ids(const Json& kit);

// The value as a real, returned as an integer when it is whole. A value that
// reads as no number throws ValueError / TypeError; an infinity or NaN has
// no integer part and throws ValueError.
Json int_or_float(const Json& value);

}  // namespace qm::formats::sfz
