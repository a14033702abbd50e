#pragma once
// What the import routes do with a reader's result record before answering
// it: allow the folders its samples lie in, and refuse a Kontakt result that
// holds nothing playable with the reason the reader found, and an X7L
// performance that gave no region with the reason its report shows.
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::api {

// The record's (else its import report's) extracted_samples_dir and
// linked_samples_dir become persisted allowed roots; the folder of every
// region's absolute_path an allowed root for this session. Folders the
// storage rules refuse (too broad, sensitive) are skipped there.
void register_nki_result_roots(const Json& result);

// The record itself when at least one sample reference was resolved; else
// HttpError 422 with the report's error (encrypted file, unreadable zone map)
// or a composed text naming the counts, the sample storage and the first
// three warnings.
const Json& guard_nki_result(const Json& result);
// 400 with the reader's reason when the file read as Kontakt holds nothing of
// Kontakt's (its report's "sample_storage" says "not_kontakt"); nothing
// else is judged.
void refuse_foreign_kontakt_file(const Json& result);

// The record itself when it holds regions; else HttpError 422 saying why the
// performance gave nothing (only preset ROM waveforms, only FM-X parts, or
// no playable region), followed by the first three warnings of its report.
const Json& guard_x7l_result(const Json& result);

// Why none of a reader's regions can play, counted over `regions`, an
// `unresolved_regions` list and (for readers that keep only their found
// regions) `missing_samples`: "none of its 3 region(s) is playable: 3
// missing (a.wav, b.wav and c.wav)", with the unsupported, undecodable and
// generator regions counted beside; nullopt when a region may play (one
// found and not known to fail, or one whose reader states no status) or the
// result holds no region at all (each route says why it found none).
std::optional<std::string> unplayable_reason(const Json& result);
// " Not found: a.wav, b.wav and c.wav." naming the samples a result that
// holds nothing playable looked for and did not find (a few and a count of
// the rest), "" when it names none or a region may play: the routes whose
// refusal of a result without regions has its own wording add it there.
std::string missing_samples_named(const Json& result);
// HttpError 422 "<name>: " + the reason, followed by the first three
// warnings of the result (else of its import report), when
// unplayable_reason gives one; every load route answers an instrument that
// cannot sound so, and one with some playable region opens with the
// report's warning naming the rest.
void refuse_unplayable(const Json& result, const std::string& name);

// The answer's text when the Kontakt reader gave nothing for a file:
// `opening` and the reader's reason ("huge.nki cannot be read: file is larger
// than 8 GiB"), or a general one when it gave none.
std::string kontakt_refusal(std::string_view opening);

}  // namespace qm::api
