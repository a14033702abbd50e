// Writing the PPF container: chunks, counted strings, 80-bit rates, YTWV
// waves and the assembly of a whole pack.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <map>
#include <limits>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_errors.hpp"

namespace qm::formats::ppf {

namespace {

constexpr std::int64_t U32_LIMIT = std::int64_t{1} << 32;

// Writes the highest byte first. Bits above the given width are dropped without notice, which is
// why sizes pass a range check, as in u32_field, before they get here.
void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A value for a 32-bit field of the format; PpfExportError instead of wrapping.
std::uint32_t u32_field(std::int64_t value, std::string_view what) {
  if (value < 0 || value >= U32_LIMIT)
    throw PpfExportError(std::string(what) + " " + std::to_string(value) + " does not fit the format's 32-bit field");
  return static_cast<std::uint32_t>(value);
}

// Bytes needed to reach the next multiple of pad: 2 for length 10 and pad 4, but 0 for length 8,
// as the outer remainder turns a full 4 into 0.
std::size_t padding(std::size_t length, std::size_t pad) { return pad == 0 ? 0 : (pad - length % pad) % pad; }

// The size counts the body alone, neither the 8 header bytes nor any padding after the chunk;
// aligning the next chunk is up to the caller.
std::string chunk_header(std::string_view tag, std::size_t body_size) {
  if (tag.size() != 4) throw PpfExportError("chunk tag must be 4 bytes, got " + bytes_literal(tag));
  if (body_size >= static_cast<std::size_t>(U32_LIMIT))
    throw PpfExportError("chunk " + bytes_literal(tag) + " body of " + std::to_string(body_size) +
                         " bytes does not fit the format's 32-bit size field");
  std::string out(tag);
  put_be(out, body_size, 4);
  return out;
}

std::string braced(std::string_view guid) { return "{" + std::string(guid) + "}"; }

std::string voice_icon_code(std::string_view icon) {
  std::string code(icon.substr(0, 4));
  code.resize(4, ' ');
  return code;
}

// One piece of a pack: bytes in memory, or bytes set aside in a stage.
struct Piece {
  std::string_view bytes;
  const WaveStage* stage = nullptr;
  WaveStage::Piece staged;
};

// The pieces of a pack in file order (headers, bodies, padding); they point
// into `pack` and into `owned`.
struct Layout {
  // The pieces view these strings, and a short string can keep its bytes inside the string object,
  // so a container that moves its elements would leave the views dangling. A copied Layout would
  // still view the strings of the one it was copied from.
  std::deque<std::string> owned;  // never moves what it holds
  std::vector<Piece> pieces;
  std::size_t size = 0;

  void add_owned(std::string bytes) {
    owned.push_back(std::move(bytes));
    add(owned.back());
  }
  void add(std::string_view bytes) {
    pieces.push_back({bytes, nullptr, {}});
    size += bytes.size();
  }
  void add(const PackWave& wave) {
    if (wave.stage == nullptr) return add(wave.entry);
    add(*wave.stage, wave.staged);
  }
  void add_text(const StagedText& text) {
    if (!text.head.empty()) add(text.head);
    for (const WaveStage::Piece& piece : text.pieces) add(*text.stage, piece);
    if (!text.tail.empty()) add(text.tail);
  }
  void add(const WaveStage& stage, const WaveStage::Piece& piece) {
    pieces.push_back({{}, &stage, piece});
    size += piece.size;
  }
  void pad_to(std::size_t alignment) {
    // Static because the piece added below only views it. Eight zeros cover the alignment of 4
    // used here.
    static const std::string zeros(8, '\0');
    const std::size_t n = padding(size, alignment);
    if (n != 0) add(std::string_view(zeros).substr(0, n));
  }
};

// The returned pieces refer to pack and to the stages, which must outlive them. Nothing is written
// here, and size is the length of the finished file, so write_pack can return it and pack_bytes
// can reserve it.
Layout layout_of(const PackContents& pack) {
  Layout out;
  out.add_owned(_chunk("XPFH", ""));
  out.pad_to(4);
  out.add_owned(_chunk("EUID", braced(pack.guid)));
  out.pad_to(4);
  out.add_owned(_chunk("ETIT", utf8_sanitize(pack.title, "?")));
  if (!pack.icon_png.empty()) {
    out.pad_to(4);
    out.add_owned(chunk_header("EICQ", pack.icon_png.size()));
    out.add(pack.icon_png);
  }
  for (const auto& voice : pack.voices) {
    out.pad_to(4);
    // The voice's text is the bulk of its entry: the pack points at it
    // where it lies rather than copying it into its chunk, its entry and
    // the entry's chunk in turn.
    const std::string head =
        _concat({_chunk("EUID", braced(voice.guid)), _chunk("ETIT", utf8_sanitize(voice.title, "?")),
                 _chunk("EEXT", "uvf"), _chunk("EICO", voice_icon_code(voice.icon)), ""},
                4);
    const std::string text_header = chunk_header("FBIN", voice.uvf.size());
    // The BLOB size already counts the voice text that add_text appends as separate pieces, so
    // nothing, not even padding, may come between these two calls.
    out.add_owned(chunk_header("BLOB", head.size() + text_header.size() + voice.uvf.size()) + head + text_header);
    out.add_text(voice.uvf);
  }
  // Keyed by euid, so waves with the same id are written once, keeping the first entry, and waves
  // come out in euid order rather than in the order of pack.waves.
  std::map<std::string_view, const PackWave*> waves;
  for (const auto& wave : pack.waves) waves.emplace(wave.euid, &wave);
  for (const auto& [euid, wave] : waves) {
    out.pad_to(4);
    out.add_owned(chunk_header("BLOB", wave->size()));
    out.add(*wave);
  }
  out.pad_to(4);
  return out;
}

void write_all(int fd, const fs::path& path, const std::vector<Piece>& pieces) {
  // A pack runs to hundreds of megabytes: its write-back starts while the
  // rest is still being written, so the flush before the rename waits little.
  WriteBehind behind(fd);
  std::int64_t written = 0;
  for (const Piece& at : pieces) {
    if (at.stage != nullptr) {
      at.stage->copy_to(fd, at.staged, path);
      written += static_cast<std::int64_t>(at.staged.size);
      behind.advanced(written);
      continue;
    }
    std::string_view piece = at.bytes;
    written += static_cast<std::int64_t>(piece.size());
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, path);
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    behind.advanced(written);
  }
}

}  // namespace

std::string _chunk(std::string_view tag, std::string_view body) {
  std::string out = chunk_header(tag, body.size());
  out.append(body);
  return out;
}

// Each chunk is padded by its own length and the last is left bare. The result may therefore end
// off a multiple of pad, unless an empty chunk comes last, as in layout_of.
std::string _concat(std::span<const std::string> chunks, std::size_t pad) {
  std::string out;
  std::size_t total = 0;
  for (const auto& c : chunks) total += c.size() + pad;
  out.reserve(total);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    out += chunks[i];
    if (i + 1 < chunks.size()) out.append(padding(chunks[i].size(), pad), '\0');
  }
  return out;
}

std::string _concat(std::initializer_list<std::string_view> chunks, std::size_t pad) {
  std::string out;
  std::size_t i = 0;
  for (std::string_view c : chunks) {
    out += c;
    if (++i < chunks.size()) out.append(padding(c.size(), pad), '\0');
  }
  return out;
}

// Ten bytes: a 16-bit exponent with bias 16383, then a 64-bit mantissa whose top bit is set. For
// 44100, frexp gives an m of about 0.673 and an e of 16, so the exponent is 16398 and the bytes
// are 40 0E AC 44 followed by six zeros. Zero and negative rates become ten zero bytes.
std::string _ext80(double value) {
  if (!std::isfinite(value)) throw PpfExportError("sample rate " + float_text(value) + " cannot be encoded");
  if (value <= 0) return std::string(10, '\0');
  int e = 0;
  const double m = std::frexp(value, &e);  // value = m * 2^e, m in [0.5, 1)
  std::int64_t exponent = e - 1 + 16383;
  // m * 2^64 is exact: the 53-bit significand at the top of 64 bits.
  std::uint64_t mantissa = static_cast<std::uint64_t>(std::ldexp(m, 64));
  std::string out;
  put_be(out, static_cast<std::uint64_t>(exponent) & 0xFFFF, 2);
  put_be(out, mantissa, 8);
  return out;
}

// One length byte, the text, then a zero byte if the total is odd: beg loop has 8 characters, so 1
// + 8 = 9 is padded to 10, while the length byte stays 8. The text is cut at 255, the most that
// one byte can count.
std::string _pstring(std::string_view text) {
  std::string ascii;
  for (char32_t cp : utf8_decode(text)) ascii += cp < 0x80 ? static_cast<char>(cp) : '?';
  if (ascii.size() > 255) ascii.resize(255);
  std::string out(1, static_cast<char>(ascii.size()));
  out += ascii;
  if (out.size() % 2 != 0) out += '\0';
  return out;
}

std::string build_ytwv(std::span<const std::int16_t> samples, std::int64_t sample_rate, std::int64_t loop_start,
                       std::int64_t loop_end, std::int64_t base_note) {
  const auto frames = static_cast<std::int64_t>(samples.size());
  if (frames == 0) throw PpfExportError("refusing to write a zero-frame wave");
  // start is limited first so that it can serve as the lower bound of end, which must not exceed
  // the upper one. A loop_end of 0 means the end of the wave, and one before the start is moved up
  // to it.
  const std::int64_t start = std::clamp<std::int64_t>(loop_start, 0, frames);
  const std::int64_t end = std::clamp<std::int64_t>(loop_end != 0 ? loop_end : frames, start, frames);

  std::string comm;
  put_be(comm, 1, 2);
  put_be(comm, u32_field(frames, "frame count"), 4);
  put_be(comm, 16, 2);
  comm += _ext80(static_cast<double>(sample_rate));

  std::string mark;
  put_be(mark, 2, 2);
  put_be(mark, 1, 2);
  put_be(mark, u32_field(start, "loop start"), 4);
  mark += _pstring("beg loop");
  put_be(mark, 2, 2);
  put_be(mark, u32_field(end, "loop end"), 4);
  mark += _pstring("end loop");

  std::string inst(1, static_cast<char>(std::clamp<std::int64_t>(base_note, 0, 127)));
  inst.append(5, '\0');
  for (int v : {0, 1, 1, 2, 0, 0, 0}) put_be(inst, static_cast<std::uint64_t>(v), 2);

  const std::size_t ssnd_size = 8 + 2 * samples.size();
  std::string out = "FORM";
  // Counts everything after the size field. The COMM, MARK and INST bodies have 18, 34 and 20
  // bytes, so 100 frames give 4 + 26 + 42 + 28 + 216 = 316 and a wave of 324 bytes. The bodies are
  // all even, so chunks sit on even offsets without padding.
  const std::size_t inner = 4 + (8 + comm.size()) + (8 + mark.size()) + (8 + inst.size()) + (8 + ssnd_size);
  out.reserve(8 + inner);
  put_be(out, u32_field(static_cast<std::int64_t>(inner), "YTWV form size"), 4);
  out += "YTWV";
  out += _chunk("COMM", comm);
  out += _chunk("MARK", mark);
  out += _chunk("INST", inst);
  out += chunk_header("SSND", ssnd_size);
  out.append(8, '\0');
  const std::size_t at = out.size();
  out.resize(at + 2 * samples.size());
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The conversion to unsigned keeps the bit pattern, so -2 becomes 0xFFFE and is stored as FF
    // FE, high byte first.
    const auto v = static_cast<std::uint16_t>(samples[i]);
    dst[2 * i] = static_cast<unsigned char>(v >> 8);
    dst[2 * i + 1] = static_cast<unsigned char>(v & 0xFF);
  }
  return out;
}

// euid is the hash of the wave bytes alone, so equal waves get the same id even under different
// titles, and layout_of then writes one of them. With a stage, the bytes are set aside there and
// entry is not filled; the stage must then live until the pack is written.
PackWave wave_entry(std::string_view title, std::string_view ytwv, WaveStage* stage) {
  PackWave wave;
  wave.euid = sha1_hex(ytwv);
  std::string head =
      _concat({_chunk("EUID", wave.euid), _chunk("ETIT", utf8_sanitize(title, "?")), _chunk("EEXT", "APCp")}, 4);
  head.append(padding(head.size(), 4), '\0');
  head += chunk_header("FBIN", ytwv.size());
  if (stage != nullptr) {
    wave.staged = stage->put({head, ytwv});
    wave.stage = stage;
    return wave;
  }
  head.append(ytwv);
  wave.entry = std::move(head);
  return wave;
}

std::string pack_bytes(const PackContents& pack) {
  const Layout layout = layout_of(pack);
  std::string out;
  out.reserve(layout.size);
  for (const Piece& piece : layout.pieces) {
    if (piece.stage != nullptr) out += piece.stage->read(piece.staged);
    else out.append(piece.bytes);
  }
  return out;
}

std::int64_t write_pack(const std::filesystem::path& out_path, const PackContents& pack) {
  const Layout layout = layout_of(pack);
  const auto folder = out_path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw_os_error(ec.value(), folder);
  }
  atomic_write_fd(out_path, [&](int fd) { write_all(fd, out_path, layout.pieces); });
  return static_cast<std::int64_t>(layout.size);
}

}  // namespace qm::formats::ppf
