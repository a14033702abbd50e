#pragma once
// Safe file names and stems, free and reserved unique paths, SFZ key values
// and the Content-Disposition value of downloads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"

namespace qm::app {

// The most bytes a file system holds in one file or folder name.
inline constexpr std::size_t FILE_NAME_MAX_BYTES = 255;
// The most of a user's text a file or folder name made from it keeps, in
// bytes. File systems allow 255 bytes per name; the rest is room for what
// is added to it: extensions, "_2" numbers, ".bak" and temporary tails.
inline constexpr std::size_t NAME_TEXT_MAX_BYTES = 200;
inline constexpr std::size_t NAME_EXTENSION_MAX_BYTES = 16;
// `text` cut to at most `max_bytes` bytes at a character boundary, with the
// blanks, dots and underscores the cut leaves at its end trimmed; unchanged
// when it fits.
std::string cut_name_text(std::string_view text, std::size_t max_bytes = NAME_TEXT_MAX_BYTES);

// HttpError `status` when `name`, the file name a request makes a file
// under, is longer than a file system holds: the request's fault, said with
// what gave the name (`given_by`: "X-Filename", "output_suffix"), never
// the file system's own failure.
void refuse_overlong_file_name(std::string_view name, std::string_view given_by, int status = 400);

// The last "/" component of `filename` ("sample" when empty) with each run of
// control characters and <>:"/\|?* in the stem turned into "_", blanks, dots
// and underscores trimmed; such characters dropped from the lower-cased
// extension; "sample" / ".audio" for an empty stem / extension. The stem is
// cut to NAME_TEXT_MAX_BYTES, the extension to NAME_EXTENSION_MAX_BYTES.
std::string safe_filename(std::optional<std::string_view> filename);
// The same cleaning and cut on the whole text, no component, no defaults.
std::string safe_stem(std::optional<std::string_view> name);
// safe_filename of the name ("Quillmere_Export" when empty) less a trailing
// ".audio", followed by ".ppf".
std::string ppf_filename(std::optional<std::string_view> name);

// (stem, extension) of the last component: the extension runs from the last
// "." when something other than dots stands before it.
std::pair<std::string, std::string> split_extension(std::string_view path);

// `directory`/`filename`, else stem_2.ext, stem_3.ext, ... : the first at
// which nothing stands. A dangling link counts as taken: writing through it
// would create its target somewhere else. ValueError when
// `filename` holds a "/" or is "..": the answer must stay in `directory`.
std::string unique_path(std::string_view directory, std::string_view filename);
// The same order of names, each claimed by exclusive creation of an empty
// file (mode 0644 less the umask); anything at a name counts as taken.
// Failures other than an existing name propagate (qm::OSError family).
std::string reserve_unique_path(std::string_view directory, std::string_view filename);

// A key written as an integer (any value, sign, digit underscores) or as a
// note name (C4 = 60, "#" / "b" accidentals, clamped to 0..127).
// ValueError "unparseable SFZ key value <quoted value>".
std::int64_t sfz_key_value(const Json& value);

// attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded>
std::string content_disposition_attachment(std::string_view filename);

}  // namespace qm::app
