/*
 * Opens the template into a raw header and its XML, splices names, zones and sample totals into
 * that text, and packs it again behind a patched header. load_template splits the file at the
 * first zlib marker; the splice functions work on plain XML and throw when a marker they need is
 * missing. Level9Stream compresses text added in pieces, and repack does the same for a text held
 * whole. The header is patched after compression, because one of its fields is the length of the
 * finished stream.
 */
#include "formats/kontakt/kontakt_v3_template.hpp"

#include <zlib.h>

#include <algorithm>

#include <limits>
#include <memory>

#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "formats/kontakt/kontakt_v3_zones.hpp"
#include "model/audio_convert.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::formats::kontakt {

namespace fs = std::filesystem;

namespace {

// The template is ours and small; a stream that inflates past this is a
// damaged or substituted file, not something to hold in memory.
constexpr std::size_t MAX_TEMPLATE_XML_BYTES = 64u << 20;

// Inflates the zlib stream at the start of the data; bytes after the stream's end are ignored.
std::string inflate_stream(std::string_view data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw qm::RuntimeError("Template stream: zlib could not start");
  // Releases zlib's state on every way out, including the throws below.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max()));
  std::string out;
  char buf[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before the return code is looked at, because the call that reports the stream's end
    // can also deliver its last bytes.
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > MAX_TEMPLATE_XML_BYTES) throw qm::RuntimeError("Template stream inflates past 64 MiB");
    if (rc == Z_STREAM_END) return out;
    if (rc != Z_OK) {
      const std::string why = zs.msg != nullptr ? zs.msg : "stream cut off";
      throw qm::RuntimeError("Template stream is damaged: " + why);
    }
    // With all input taken and room left in the buffer, zlib has nothing more to give, so the
    // stream ended early. A full buffer instead means output may still be waiting, and the loop
    // goes on.
    if (zs.avail_in == 0 && zs.avail_out != 0) throw qm::RuntimeError("Template stream is damaged: stream cut off");
  }
}

// Writes the low bytes first: 0x1234 at width 2 becomes 34 12. The caller makes sure that the
// value fits and the offsets exist.
void put_le(std::string& bytes, std::size_t offset, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Replaces what stands between the marker and the next quote. The name must already be escaped,
// since it goes in as it is.
std::string splice_name_at(const std::string& xml, std::string_view marker, const std::string& escaped) {
  const std::size_t at = xml.find(marker);
  if (at == std::string::npos) {
    throw KontaktV3ExportError("Template marker not found: '" + std::string(marker) + "'");
  }
  const std::size_t begin = at + marker.size();
  const std::size_t quote = xml.find('"', begin);
  // Without a closing quote the marker ends the name's value: nothing to drop.
  const std::size_t end = quote == std::string::npos ? begin : quote;
  return xml.substr(0, begin) + escaped + xml.substr(end);
}

}  // namespace

// The stream grows by what it has made, not by zlib's bound of the worst
// case, which is the whole text again, and takes its text a piece at a
// time: an instrument of ten thousand zones held its text twice over to
// compress it, then once. The bytes are those of compress2 at level 9,
// which sets zlib up the same way; without a flush, how the text is cut
// into pieces does not change them.
struct Level9Stream::State {
  z_stream zs{};
  std::string out;
  // Length of the text before compression, summed over the pieces added.
  std::size_t text_size = 0;
  bool finished = false;
};

Level9Stream::Level9Stream() : state_(std::make_unique<State>()) {
  if (deflateInit(&state_->zs, 9) != Z_OK) throw qm::RuntimeError("zlib could not compress the instrument XML");
}

Level9Stream::~Level9Stream() { deflateEnd(&state_->zs); }

// Feeds one piece to deflate and appends what comes out. zlib may hold back part of the text until
// the finishing call, so the output is incomplete before that.
void Level9Stream::run(std::string_view text, bool finish) {
  constexpr std::size_t PIECE = std::size_t{256} << 10;
  z_stream& zs = state_->zs;
  std::string& out = state_->out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  std::size_t left = text.size();
  zs.avail_in = 0;
  for (;;) {
    // zlib counts its input in 32 bits: a longer text goes in a part at a time.
    if (zs.avail_in == 0 && left > 0) {
      const std::size_t part = std::min<std::size_t>(left, std::numeric_limits<uInt>::max());
      zs.avail_in = static_cast<uInt>(part);
      left -= part;
    }
    const std::size_t made = out.size();
    // Grows the buffer by one piece for deflate to write into; the resize after the call cuts off
    // the part it left unused.
    out.resize(made + PIECE);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + made);
    zs.avail_out = static_cast<uInt>(PIECE);
    // Z_FINISH may only be given once the last part of the input has been handed over, or the
    // stream would end before the text does.
    const int rc = deflate(&zs, finish && left == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.resize(made + (PIECE - zs.avail_out));
    if (rc == Z_STREAM_END) return;
    // Z_BUF_ERROR only says that this call could make no progress, which zlib does not treat as
    // fatal, so it is let through.
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw qm::RuntimeError("zlib could not compress the instrument XML");
    // Without a finish, a piece is done once zlib has taken all of it and
    // left room unused (nothing more to give out now).
    if (!finish && left == 0 && zs.avail_in == 0 && zs.avail_out != 0) return;
  }
}

void Level9Stream::add(std::string_view piece) {
  if (state_->finished) throw qm::RuntimeError("zlib could not compress the instrument XML");
  state_->text_size += piece.size();
  if (!piece.empty()) run(piece, false);
}

std::size_t Level9Stream::text_size() const { return state_->text_size; }

// Ends the stream and moves the bytes out. The object is spent afterwards: a further add or finish
// throws.
std::string Level9Stream::finish() {
  if (state_->finished) throw qm::RuntimeError("zlib could not compress the instrument XML");
  run({}, true);
  state_->finished = true;
  state_->out.shrink_to_fit();
  return std::move(state_->out);
}

// An encoding outside the table gives 0, which makes pcm_bytes count such a file as 0 bytes.
int bytes_per_sample(std::string_view encoding) {
  for (const auto& [name, bytes] : BYTES_PER_SAMPLE) {
    if (name == encoding) return bytes;
  }
  return 0;
}

fs::path template_path() {
  static const fs::path path = qm::runtime::program_layout().program_dir / "resources" / TEMPLATE_FILE_NAME;
  return path;
}

// Returns the bytes before the zlib marker as the header and the inflated text as the XML. The
// header is kept byte for byte, so fields that are not patched later survive the round trip.
std::pair<std::string, std::string> load_template(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    throw KontaktV3ExportError("Missing bundled template: " + fs::absolute(path, ec).string());
  }
  const std::string bytes = qm::read_file(path);
  const std::size_t at = bytes.find(ZLIB_MAGIC);
  if (at == std::string::npos) throw KontaktV3ExportError("Template is missing its zlib block");
  std::string xml = inflate_stream(std::string_view(bytes).substr(at));
  if (!qm::is_valid_utf8(xml)) throw qm::RuntimeError("Template XML is not valid UTF-8");
  return {bytes.substr(0, at), std::move(xml)};
}

// Gives the program and the template Group the same name, escaped once for both.
std::string splice_names(const std::string& xml, const std::string& instrument_name) {
  const std::string escaped = xml_escape(instrument_name);
  std::string out = splice_name_at(xml, PROGRAM_NAME_MARKER, escaped);
  return splice_name_at(out, GROUP_NAME_MARKER, escaped);
}

std::string splice_zones(const std::string& xml, const std::string& zones_xml) {
  return splice_zones(xml, [&](std::string& out) {
    // The text holds only the head at this point. Reserving the whole XML's size on top of the
    // zones leaves room for the tail, so nothing is reallocated while appending.
    out.reserve(out.size() + zones_xml.size() + xml.size());
    out += zones_xml;
  });
}

// Both views point into the given text, so it must outlive them and stay unchanged. Whatever the
// template had between the markers is in neither part.
std::pair<std::string_view, std::string_view> zones_split(std::string_view xml) {
  const std::size_t open = xml.find(ZONES_OPEN);
  const std::size_t close = xml.find(ZONES_CLOSE);
  if (open == std::string::npos || close == std::string::npos || close < open) {
    throw KontaktV3ExportError("Template is missing its <Zones> markers");
  }
  // A closing line inside the opening one cannot be: both end in CR LF.
  return {xml.substr(0, open + ZONES_OPEN.size()), xml.substr(close)};
}

// The callback gets the text with the head already in it and must only append; the tail follows
// whatever it wrote.
std::string splice_zones(const std::string& xml, const std::function<void(std::string&)>& write_zones) {
  const auto [head, tail] = zones_split(xml);
  std::string out(head);
  write_zones(out);
  out += tail;
  return out;
}

// Replaces the digits of the first match only. Without a match it returns false and leaves the
// text alone, so the caller can decide whether that is an error.
bool set_first_sample_total(std::string& xml, std::int64_t sample_bytes) {
  static const qm::Regex num_bytes(NUM_BYTES_PATTERN);
  const std::optional<qm::RegexMatch> m = num_bytes.search(xml);
  if (!m) return false;
  const auto start = static_cast<std::size_t>(m->start(1));
  xml.replace(start, static_cast<std::size_t>(m->end(1)) - start, std::to_string(sample_bytes));
  return true;
}

std::string set_sample_totals(std::string xml, std::int64_t sample_bytes) {
  if (!set_first_sample_total(xml, sample_bytes))
    throw KontaktV3ExportError("Template is missing numBytesSamplesTotal");
  return xml;
}

// Size of the audio data alone, without file headers: 44100 stereo frames at 2 bytes per sample
// give 176400. A file that cannot be read counts as 0 instead of stopping the export.
std::int64_t pcm_bytes(const std::string& path) {
  model::SoundFileInfo info;
  try {
    info = model::sound_file_info(path);
  } catch (const std::exception&) {
    return 0;
  }
  return info.frames * info.channels * bytes_per_sample(info.subtype);
}

// An absent count is not checked, and packed_header leaves its field as the template had it. The
// length check is what lets put_le write without bounds checks.
void check_repack_limits(const std::string& header, std::optional<std::int64_t> zone_count,
                         std::optional<std::int64_t> sample_bytes) {
  if (zone_count && (*zone_count < 0 || *zone_count > MAX_ZONES)) {
    throw KontaktV3ExportError(std::to_string(*zone_count) + " zones do not fit the Kontakt v3 header (at most 65535)");
  }
  if (sample_bytes && (*sample_bytes < 0 || *sample_bytes > MAX_SAMPLE_BYTES)) {
    throw KontaktV3ExportError(std::to_string(*sample_bytes) +
                               " bytes of samples do not fit the Kontakt v3 header (at most 4 GiB - 1)");
  }
  if (header.size() < HDR_MIN_LENGTH) {
    throw qm::ValueError("Template header is " + std::to_string(header.size()) + " bytes, too short for its fields");
  }
}

std::string packed_header(const std::string& header, std::size_t stream_size, std::optional<std::int64_t> zone_count,
                          std::optional<std::int64_t> sample_bytes) {
  check_repack_limits(header, zone_count, sample_bytes);
  // The stream length is a 4-byte field too, so the limit for sample bytes serves here as well.
  if (stream_size > static_cast<std::size_t>(MAX_SAMPLE_BYTES)) {
    throw qm::ValueError("The compressed instrument XML does not fit the Kontakt v3 header's length field");
  }
  std::string out = header;
  put_le(out, HDR_STREAM_LENGTH, stream_size, 4);
  if (zone_count) put_le(out, HDR_ZONE_COUNT, static_cast<std::uint64_t>(*zone_count), 2);
  if (sample_bytes) put_le(out, HDR_SAMPLE_BYTES, static_cast<std::uint64_t>(*sample_bytes), 4);
  return out;
}

std::string packed_instrument(const std::string& header, const std::string& stream,
                              std::optional<std::int64_t> zone_count, std::optional<std::int64_t> sample_bytes) {
  return packed_header(header, stream.size(), zone_count, sample_bytes) + stream;
}

std::string repack(const std::string& header, const std::string& xml, std::optional<std::int64_t> zone_count,
                   std::optional<std::int64_t> sample_bytes) {
  // Checked before compressing, so counts that do not fit are refused without doing that work;
  // packed_header repeats the check for callers that come to it directly.
  check_repack_limits(header, zone_count, sample_bytes);
  Level9Stream stream;
  stream.add(xml);
  return packed_instrument(header, stream.finish(), zone_count, sample_bytes);
}

}  // namespace qm::formats::kontakt
