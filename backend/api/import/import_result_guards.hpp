#pragma once
// What the import routes do with a reader's result record before answering
// it: allow the folders its samples lie in, and refuse a Kontakt result that
// holds nothing playable with the reason the reader found, and an X7L
// performance that gave no region with the reason its report shows.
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

// The answer's text when the Kontakt reader gave nothing for a file:
// `opening` and the reader's reason ("huge.nki cannot be read: file is larger
// than 8 GiB"), or a general one when it gave none.
std::string kontakt_refusal(std::string_view opening);

}  // namespace qm::api
