#pragma once
// The Kontakt v3 instrument container as the writer uses it: the template
// that ships beside the program, split into its binary header and its
// zlib-compressed XML, text splices into that XML at fixed marker texts,
// and the repacking behind the template's header with three fields set.
// The XML is never parsed; every change is a search and a splice by position.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace qm::formats::kontakt {

// The writer's own failures (template, header limits, names, unexportable
// input); the export route answers them with 422.
class KontaktV3ExportError : public qm::Error {
 public:
  using qm::Error::Error;
};

struct KontaktV3ExportResult {
  std::string out_path;
  std::optional<std::string> samples_dir;
  std::int64_t zone_count;
  std::vector<std::string> warnings;
};

inline constexpr std::string_view TEMPLATE_FILE_NAME = "kontakt_v3_template.nki";
inline constexpr std::string_view ZLIB_MAGIC = "\x78\x9C";
inline constexpr std::size_t HDR_STREAM_LENGTH = 4;
inline constexpr std::size_t HDR_ZONE_COUNT = 32;
inline constexpr std::size_t HDR_SAMPLE_BYTES = 38;
inline constexpr std::size_t HDR_MIN_LENGTH = 42;
inline constexpr std::int64_t MAX_ZONES = 65535;
inline constexpr std::int64_t MAX_SAMPLE_BYTES = 4294967295LL;

inline constexpr std::string_view PROGRAM_NAME_MARKER = "<K2_Program index=\"0\" name=\"";
inline constexpr std::string_view GROUP_NAME_MARKER = "<K2_Group index=\"0\" name=\"";
inline constexpr std::string_view ZONES_OPEN = "      <Zones>\r\n";
inline constexpr std::string_view ZONES_CLOSE = "      </Zones>\r\n";
inline constexpr std::string_view NUM_BYTES_PATTERN = "<V name=\"numBytesSamplesTotal\" value=\"(\\d+)\"";

// Bytes per sample of the encodings libsndfile reports; any other counts 0.
inline constexpr std::array<std::pair<std::string_view, int>, 7> BYTES_PER_SAMPLE = {
    {{"PCM_U8", 1}, {"PCM_S8", 1}, {"PCM_16", 2}, {"PCM_24", 3}, {"PCM_32", 4}, {"FLOAT", 4}, {"DOUBLE", 8}}};
int bytes_per_sample(std::string_view encoding);

// resources/kontakt_v3_template.nki beside the program, fixed at first use.
std::filesystem::path template_path();

// (header bytes, XML text). KontaktV3ExportError for a missing file or one
// without the zlib pair; a damaged stream or text that is not UTF-8 is a
// qm::RuntimeError (the bundled file is broken, not the user's input).
std::pair<std::string, std::string> load_template(const std::filesystem::path& path = template_path());

// The instrument's name in the first program and the first group.
std::string splice_names(const std::string& xml, const std::string& instrument_name);
// The text before the program's zone list (its opening line included) and
// from its closing line on. KontaktV3ExportError "Template is missing its
// <Zones> markers".
std::pair<std::string_view, std::string_view> zones_split(std::string_view xml);
// The program's zone list holds exactly `zones_xml`.
std::string splice_zones(const std::string& xml, const std::string& zones_xml);
// The same with the zones' text appended in place by `write_zones`: a
// large instrument's zones are then not held apart beside the whole text.
std::string splice_zones(const std::string& xml, const std::function<void(std::string&)>& write_zones);
// The first numBytesSamplesTotal set to `sample_bytes`, in the text itself
// (a large instrument's is not copied).
std::string set_sample_totals(std::string xml, std::int64_t sample_bytes);
// The same on a part of the text: false, and nothing changed, when the part
// holds none.
bool set_first_sample_total(std::string& xml, std::int64_t sample_bytes);
// Sample-data bytes of one sample file (frames x channels x bytes per
// sample); 0 when libsndfile cannot read it.
std::int64_t pcm_bytes(const std::string& path);

// Header (stream length, and the counts when given) followed by the XML
// compressed at level 9. Limits raise KontaktV3ExportError, the zone count
// first; nothing of the caller's header changes.
std::string repack(const std::string& header, const std::string& xml,
                   std::optional<std::int64_t> zone_count = std::nullopt,
                   std::optional<std::int64_t> sample_bytes = std::nullopt);
// repack's limits on the counts and the header, as repack checks them.
void check_repack_limits(const std::string& header, std::optional<std::int64_t> zone_count,
                         std::optional<std::int64_t> sample_bytes);
// The header of packed_instrument, which the stream follows, checked as
// packed_instrument checks it: a large stream is written after it as it is.
std::string packed_header(const std::string& header, std::size_t stream_size,
                          std::optional<std::int64_t> zone_count = std::nullopt,
                          std::optional<std::int64_t> sample_bytes = std::nullopt);
// repack for a text already compressed (Level9Stream::finish).
std::string packed_instrument(const std::string& header, const std::string& stream,
                              std::optional<std::int64_t> zone_count = std::nullopt,
                              std::optional<std::int64_t> sample_bytes = std::nullopt);

// An instrument's XML compressed at level 9 as it is written, a piece at a
// time: the bytes of zlib's one-call compression of the whole text, and
// the text never held whole.
class Level9Stream {
 public:
  Level9Stream();
  ~Level9Stream();
  Level9Stream(const Level9Stream&) = delete;
  Level9Stream& operator=(const Level9Stream&) = delete;
  void add(std::string_view piece);
  // The bytes of text added so far.
  std::size_t text_size() const;
  // The stream; nothing may be added afterwards.
  std::string finish();

 private:
  struct State;
  void run(std::string_view text, bool finish);
  std::unique_ptr<State> state_;
};

}  // namespace qm::formats::kontakt
