#pragma once
// The sampler-format export routes on the shared frame: POST
// /api/project/export-exs24, -gig, -kmp, -kontakt-v3, -nsmpproj, -x7l,
// -medeli-voi and -medeli-kit. Each
// handler takes the validated request record and answers the JSON report,
// or fails with HttpError (400/409/422/500, see sampler_export_frame.hpp).
// A handler handed its request (the && form) lets the export take the
// region records over for its writer, where it would copy each.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "http/http_core.hpp"

namespace qm::api {

Json export_project_exs24(const Json& payload);
Json export_project_exs24(Json&& payload);
Json export_project_gig(const Json& payload);
Json export_project_gig(Json&& payload);
Json export_project_kmp(const Json& payload);
Json export_project_kmp(Json&& payload);
Json export_project_kontakt_v3(const Json& payload);
Json export_project_kontakt_v3(Json&& payload);
Json export_project_nsmpproj(const Json& payload);
Json export_project_nsmpproj(Json&& payload);
Json export_project_x7l(const Json& payload);
Json export_project_x7l(Json&& payload);
Json export_project_medeli_voi(const Json& payload);
Json export_project_medeli_voi(Json&& payload);
// The same answer as the route sends it: a voice's list of conversions
// written from the writer's packed records, one at a time, where the whole
// answer as a record and as one text would be held together.
http::Response export_project_medeli_voi_answer(Json&& payload);
Json export_project_medeli_kit(const Json& payload);
Json export_project_medeli_kit(Json&& payload);
// The same answer as the route sends it: the text written a piece at a
// time, a big kit's lists of conversions and dithered waves from their
// packed entries, where the whole answer as a record and as one text would
// be held together.
http::Response export_project_medeli_kit_answer(Json&& payload);

// One amplitude envelope sent beside a region, by position: attack, decay,
// sustain, release (null: the region keeps its own value).
struct EnvelopeEntry {
  std::optional<double> ampeg_attack, ampeg_decay, ampeg_sustain, ampeg_release;
};
// The envelopes of a request; a value that reads as no number is passed
// over, or with `strict` fails the request with the conversion's error.
// nullopt when the field is absent or null.
std::optional<std::vector<EnvelopeEntry>> read_envelopes(const Json& payload, bool strict = false);
// Sets each region's envelope fields from the entry at its position, only
// when there is one entry per region.
void apply_envelopes(Json& regions, const std::optional<std::vector<EnvelopeEntry>>& envelopes);

// The writer's names the KMP export would write over besides the instrument
// file: "<stem>[_V<n>][_L|_R].kmp", and a KSF folder of the same stem that
// holds KSF files. Throws the 409 file_exists answer for the first found.
void refuse_existing_kmp_family(const std::string& output_dir, const std::string& kmp_file_name);

// The name a Medeli zone or drum takes from a file name or path: its last
// "/" component without the last extension (a leading dot starts none).
std::string medeli_name_stem(std::string_view path);

// Binds the handlers to their rows of the route table.
void install_sampler_export_routes();

}  // namespace qm::api
