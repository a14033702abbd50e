// The RIFF WAVE sampler chunk: written in a rewrite or appended in place,
// and read back.
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/numeric.hpp"
#include "model/sample_metadata_internal.hpp"

namespace qm::model {

namespace {

// A tune that truthy rejects counts as 0.0 cents, and 0.0 is also the fallback handed to
// lenient_real, so smpl_pitch then takes its untuned path.
double tune_value(const Json& tune_cents) {
  if (!truthy(tune_cents)) return 0.0;
  return lenient_real(tune_cents, 0.0);
}

}  // namespace

// The pair is the MIDI unity note and the part of a semitone above it, in units of 1/2^32. The
// tune is subtracted: a sample that needs raising by some cents has its own pitch that much below
// the root. Root 60 with tune 25 is pitch 59.75, so {59, 3221225472}; with tune -25 it is 60.25,
// so {60, 1073741824}.
std::pair<std::int64_t, std::int64_t> smpl_pitch(const Json& root_note, const Json& tune_cents) {
  const double cents = tune_value(tune_cents);
  const std::int64_t root = whole_number(root_note);
  // Without a tune the root goes back as it is; the clamp to 0..127 belongs to the tuned path
  // below.
  if (cents == 0.0) return {root, 0};
  const double pitch = static_cast<double>(root) - cents / 100.0;
  // NaN and infinity have to stop here: the range checks below would be false for NaN, and casting
  // either to an integer is undefined.
  if (std::isnan(pitch)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(pitch)) throw ValueError("cannot convert float infinity to integer");
  // Floor, not truncation, keeps the fraction at or above zero for negative pitches too: -0.5
  // gives note -1 and fraction one half, which the last return turns into note 0.
  const double unity_d = std::floor(pitch);
  double fraction_d = round_half_even((pitch - unity_d) * 4294967296.0);
  // Far outside the MIDI range the result is clamped anyway; keep the maths
  // in doubles until then so nothing overflows.
  if (fraction_d >= 4294967296.0) {
    // A pitch a hair under a whole note rounds up to 2^32, one more than the 32-bit field holds,
    // so it carries into the next note. Root 60 with a tune of 0.00000001 cents has a fraction of
    // about 4294967295.57, which rounds to 4294967296 and comes out as {60, 0}.
    fraction_d = 0.0;
    if (unity_d + 1.0 >= 0.0 && unity_d + 1.0 <= 127.0) return {static_cast<std::int64_t>(unity_d) + 1, 0};
    return {unity_d + 1.0 < 0.0 ? 0 : 127, 0};
  }
  if (unity_d >= 0.0 && unity_d <= 127.0)
    return {static_cast<std::int64_t>(unity_d), static_cast<std::int64_t>(fraction_d)};
  // A clamped note drops its fraction, as the fraction would only be right for the note that was
  // out of range.
  return {unity_d < 0.0 ? 0 : 127, 0};
}

// The inverse of the sign rule in smpl_pitch, in whole cents from 0 down to -100. A fraction of
// 1073741824 is a quarter semitone, so -25. A positive tune does not come back under its old root:
// root 60 with tune 25 is stored as note 59 and reads back as 59 with -75, the same pitch of
// 59.75.
std::int64_t fine_tune_from_fraction(std::uint32_t fraction) {
  const double c = std::floor(static_cast<double>(fraction) / 4294967296.0 * 100.0 + 0.5);
  const auto ci = static_cast<std::int64_t>(c);
  return ci == 0 ? 0 : -ci;
}

namespace {

// A loop needs a start, an end and a mode that are not null, and a mode that is none of the three
// "off" spellings. Zero is a valid start, so the test is for null and not for truth.
bool is_loop(const Json& start, const Json& end, const Json& mode) {
  return !start.is_null() && !end.is_null() && !mode.is_null() && !is_text(mode, "loop_off") && !is_text(mode, "Off") &&
         !is_text(mode, "None");
}

// A file whose first loop went (a head cut took it) still holds its further
// loops: the first of them takes the first place, the chunk being a list of
// loops in file order, never one loop and its followers.
WavSamplerOptions first_loop_in_place(const WavSamplerOptions& options) {
  if (is_loop(options.loop_start, options.loop_end, options.loop_mode) || !options.more_loops.is_array())
    return options;
  WavSamplerOptions moved = options;
  Json rest = Json::array();
  bool placed = false;
  for (const Json& loop : options.more_loops) {
    // The first entry that qualifies is lifted out, and the others keep their order, even those
    // passed over before it. With entries X (no end), A and B, A becomes the first loop and X and
    // B remain; wav_smpl_chunk later skips X for its null end.
    if (!placed && loop.is_object()) {
      const Json& ls = loop.value("loop_start", Json());
      const Json& le = loop.value("loop_end", Json());
      // A further loop with a missing or null mode counts as a forward loop. Without this default
      // is_loop would refuse it, as a null mode on the first loop means no loop.
      const Json& m = loop.value("loop_mode", Json("loop_forward"));
      if (is_loop(ls, le, m.is_null() ? Json("loop_forward") : m)) {
        moved.loop_start = ls;
        moved.loop_end = le;
        moved.loop_mode = m.is_null() ? Json("loop_forward") : m;
        placed = true;
        continue;
      }
    }
    rest.push_back(loop);
  }
  moved.more_loops = std::move(rest);
  return moved;
}

}  // namespace

// Returns the whole chunk, its 8-byte header included: a fixed part of 36 bytes, then 24 bytes for
// each loop. The body length is thus even in all cases, and the chunk needs no pad byte. The loop
// positions in the options have an exclusive end, while the chunk stores the last frame played.
std::string wav_smpl_chunk(const Json& root_note, std::int64_t rate, const WavSamplerOptions& given) {
  const WavSamplerOptions options = first_loop_in_place(given);
  const Json& mode = options.loop_mode;
  const bool loop_present = is_loop(options.loop_start, options.loop_end, mode);
  const bool with_record = loop_present || options.always_write_loop_entry;

  // Nanoseconds per frame: 48000 Hz gives 20833 and 44100 Hz gives 22676. The constant stands in
  // for a rate of zero or less, which cannot be divided by.
  const std::int64_t period = rate > 0 ? static_cast<std::int64_t>(round_half_even(1e9 / static_cast<double>(rate)))
                                       : 22675;
  const Json root = root_note.is_null() ? Json(SMPL_DEFAULT_ROOT_NOTE) : root_note;
  const auto [unity, fraction] = smpl_pitch(root, options.tune_cents);

  // Further loops follow the first one.
  std::vector<std::array<std::int64_t, 3>> more;
  // Further loops are written only behind a real first loop. The placeholder entry that
  // always_write_loop_entry asks for is never followed by others.
  if (loop_present && options.more_loops.is_array()) {
    for (const Json& loop : options.more_loops) {
      if (!loop.is_object()) continue;
      const Json& ls = loop.value("loop_start", Json());
      const Json& le = loop.value("loop_end", Json());
      if (ls.is_null() || le.is_null()) continue;
      const Json& m = loop.value("loop_mode", Json());
      const std::int64_t type = is_text(m, "loop_bidi")                                   ? 1
                                : (is_text(m, "loop_back") || is_text(m, "loop_reverse")) ? 2
                                                                                          : 0;
      const std::int64_t start = whole_number(ls);
      // The exclusive end becomes the last frame, and never falls before the start: 100 to 200 is
      // stored as 100 and 199, and an empty loop of 100 to 100 as 100 and 100.
      more.push_back({type, start, std::max(start, whole_number(le) - 1)});
    }
  }
  // This count sets both the chunk size and the loop count field, so it must match the entries
  // written below. A first loop and two more make 3 records and a body of 108 bytes.
  const std::int64_t records = (with_record ? 1 : 0) + static_cast<std::int64_t>(more.size());

  std::string smpl = "smpl";
  put_le32(smpl, checked_u32(36 + 24 * records));
  put_le32(smpl, 0);  // manufacturer
  put_le32(smpl, 0);  // product
  put_le32(smpl, checked_u32(period));
  put_le32(smpl, checked_u32(unity));
  put_le32(smpl, checked_u32(fraction));
  put_le32(smpl, 0);  // smpte_format
  put_le32(smpl, 0);  // smpte_offset
  put_le32(smpl, checked_u32(records));
  put_le32(smpl, 0);  // sampler_data
  if (with_record) {
    std::int64_t type = 0, start = 0, end = 0;
    if (loop_present) {
      type = is_text(mode, "loop_bidi") ? 1 : (is_text(mode, "loop_back") || is_text(mode, "loop_reverse")) ? 2 : 0;
      start = whole_number(options.loop_start);
      end = std::max(start, whole_number(options.loop_end) - 1);
    } else {
      // The placeholder spans the whole sample, from frame 0 to the last one: 1000 frames give an
      // end of 999. An unknown or zero frame count leaves the end at 0.
      type = options.disabled_loop_type;
      if (!options.frame_count.is_null()) {
        const std::int64_t frames = whole_number(options.frame_count);
        if (frames != 0) end = std::max<std::int64_t>(0, frames - 1);
      }
    }
    put_le32(smpl, 0);  // cue_point_id
    put_le32(smpl, checked_u32(type));
    put_le32(smpl, checked_u32(start));
    put_le32(smpl, checked_u32(end));
    put_le32(smpl, 0);  // fraction
    put_le32(smpl, 0);  // play_count: endless
  }
  for (std::size_t i = 0; i < more.size(); ++i) {
    // The first entry has id 0, so the further ones count from 1 and no two entries share an id.
    put_le32(smpl, checked_u32(static_cast<std::int64_t>(i) + 1));  // cue_point_id
    put_le32(smpl, checked_u32(more[i][0]));
    put_le32(smpl, checked_u32(more[i][1]));
    put_le32(smpl, checked_u32(more[i][2]));
    put_le32(smpl, 0);
    put_le32(smpl, 0);
  }
  return smpl;
}

namespace {

// What goes after the last chunk of a RIFF file `end` bytes long to add
// `chunk`, and the RIFF size the file then has.
std::pair<std::string, std::uint64_t> wav_tail(std::uint64_t end, std::string_view chunk, const fs::path& path) {
  std::string tail;
  // The RIFF size counts this pad byte but not the first 8 bytes of the file. With an end of 1001
  // and a chunk of 68 bytes, the tail is 69 bytes and the size is 1001 + 69 - 8 = 1062.
  if (end % 2) tail.push_back('\0');  // chunks start on even offsets: pad an odd data chunk
  tail.append(chunk);
  const std::uint64_t riff_size = end + tail.size() - 8;
  if (riff_size > RIFF_SIZE_LIMIT) throw ValueError("WAV file too large for its sampler chunk: " + path.string());
  return {std::move(tail), riff_size};
}

// The sample rate of a RIFF WAVE file that can take a sampler chunk at its
// end: one that has none yet and ends where its RIFF size says.
std::optional<std::int64_t> appendable_wav_rate(const ByteSource& source) {
  if (source.size() < 12) return std::nullopt;
  const std::string head = source.read(0, 12);
  if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return std::nullopt;
  // Bytes after the stated RIFF end, or a file shorter than it says, rule out appending: a chunk
  // put at the end of the file would not directly follow the last one the RIFF size covers.
  if (static_cast<std::uint64_t>(le32(head, 4)) + 8 != source.size()) return std::nullopt;
  std::int64_t rate = SMPL_DEFAULT_RATE;
  bool has_smpl = false;
  walk_chunks(source, false, [&](const ChunkSpan& c) {
    if (c.id == "smpl") has_smpl = true;
    // The rate is 4 bytes into the fmt body, 12 from the chunk's start, so the body must hold at
    // least 8 bytes. Otherwise the default rate stays.
    if (c.id == "fmt " && 8ULL + c.size >= 16 && c.pos + 16 <= source.size())
      rate = le32(source.read(c.pos + 12, 4), 0);
    // The walk ends early only at a smpl chunk; proving that there is none takes the whole file.
    return !has_smpl;
  });
  if (has_smpl) return std::nullopt;
  return rate;
}

}  // namespace

// The caller opens the descriptor for writing and still owns it afterwards, also when this throws;
// syncing is left to the caller too. The chunk may be several chunks in a row, as long as each one
// inside is padded.
void append_wav_chunk(int fd, const fs::path& path, std::string_view chunk) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 12) throw_os_error(end < 0 ? errno : EIO, path);
  const auto [tail, riff_size] = wav_tail(static_cast<std::uint64_t>(end), chunk, path);
  auto write_all = [&](const void* data, std::size_t size, off_t offset) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as an I/O error, since retrying it could loop forever. Short
      // writes simply go on from where they stopped.
      if (n <= 0) throw_os_error(n < 0 ? errno : EIO, path);
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
  };
  // The chunk goes in before the RIFF size that covers it. If the work stops in between, the
  // header still describes the old content, and the new bytes lie past its stated end.
  write_all(tail.data(), tail.size(), end);
  const unsigned char size[4] = {static_cast<unsigned char>(riff_size), static_cast<unsigned char>(riff_size >> 8),
                                 static_cast<unsigned char>(riff_size >> 16),
                                 static_cast<unsigned char>(riff_size >> 24)};
  write_all(size, 4, 4);
}

bool carry_wav_chunks(const fs::path& source, const fs::path& target, const std::set<std::string>& ids) {
  return carry_wav_chunks_as(source, target, ids, nullptr);
}

// Chunks go from source to target as whole byte strings, header included, and rewrite may change,
// drop or add some before they are written. It is called even when the source held none of the
// wanted ids. False means either that nothing was carried or that an error was printed.
bool carry_wav_chunks_as(const fs::path& source, const fs::path& target, const std::set<std::string>& ids,
                         const ChunkRewrite& rewrite) {
  try {
    if (!path_exists(source) || !path_exists(target)) return false;
    // With bodies, this lists the chunks named in ids and their bytes; without, the ids of all
    // whole chunks with empty strings. A file that is not RIFF WAVE gives an empty list.
    const auto chunks_of = [&](const fs::path& path, bool with_bodies) {
      std::vector<std::pair<std::string, std::string>> found;
      const FileSource file(path);
      if (file.size() < 12) return found;
      const std::string head = file.read(0, 12);
      if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return found;
      walk_chunks(file, false, [&](const ChunkSpan& c) {
        // Only whole chunks travel: one cut short would swallow what follows.
        if (c.whole && (!with_bodies || ids.count(c.id) != 0))
          found.emplace_back(c.id, with_bodies ? file.read(c.pos, static_cast<std::size_t>(8 + c.size)) : "");
        return true;
      });
      return found;
    };
    auto wanted = chunks_of(source, true);
    if (rewrite) wanted = rewrite(std::move(wanted));
    if (wanted.empty()) return false;
    std::set<std::string> present;
    // Taken once, before anything is appended: an id the target already has blocks every source
    // chunk of that id, while two LIST chunks of the source both travel if the target had none.
    for (const auto& [id, unused] : chunks_of(target, false)) present.insert(id);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, target);
    bool carried = false;
    try {
      for (const auto& [id, whole] : wanted) {
        if (present.count(id) != 0) continue;
        append_wav_chunk(fd, target, whole);
        carried = true;
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw_os_error(errno, target);
    return carried;
  } catch (const std::exception& e) {
    print_line("Error carrying chunks of " + source.string() + " into " + target.string() + ": " + e.what());
    return false;
  }
}

// Tries the cheap append in place first; the full rewrite runs when that returns false, for
// instance because the file already has a smpl chunk or its RIFF size does not match.
bool add_wav_sampler_metadata(const fs::path& filepath, const Json& root_note, const WavSamplerOptions& options) {
  return append_wav_sampler_metadata(filepath, root_note, options) ||
         embed_wav_sampler_metadata(filepath, root_note, options);
}

bool append_wav_sampler_metadata(const fs::path& filepath, const Json& root_note, const WavSamplerOptions& options) {
  try {
    if (!path_exists(filepath)) return false;
    std::optional<std::int64_t> rate;
    {
      const FileSource source(filepath);
      rate = appendable_wav_rate(source);
    }
    if (!rate) return false;
    const std::string smpl = wav_smpl_chunk(root_note, *rate, options);
    // O_NOFOLLOW makes the open fail on a symbolic link, so a linked file gets false here and is
    // left to the rewrite in add_wav_sampler_metadata.
    const int fd = ::open(filepath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    try {
      append_wav_chunk(fd, filepath, smpl);
    } catch (...) {
      ::close(fd);
      throw;
    }
    return ::close(fd) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool append_wav_sampler_metadata_to_image(std::string& image, const Json& root_note, const WavSamplerOptions& options) {
  try {
    const std::optional<std::int64_t> rate = appendable_wav_rate(MemorySource(image));
    if (!rate) return false;
    const std::string smpl = wav_smpl_chunk(root_note, *rate, options);
    // wav_tail throws on an oversized result before the image is touched, so a false return leaves
    // the image as it was.
    const auto [tail, riff_size] = wav_tail(image.size(), smpl, "<memory>");
    image.append(tail);
    for (int i = 0; i < 4; ++i) image[4 + i] = static_cast<char>((riff_size >> (8 * i)) & 0xFF);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool embed_wav_sampler_metadata(const fs::path& filepath, const Json& root_note, const WavSamplerOptions& options) {
  if (!path_exists(filepath)) return false;
  try {
    const FileSource source(filepath);
    if (source.size() < 12) return false;
    const std::string head = source.read(0, 12);
    if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return false;

    // The rebuilt file is at least the old one less its header: one past
    // what a RIFF size can state is refused before any walking.
    if (source.size() - 8 > RIFF_SIZE_LIMIT) throw ValueError("argument out of range");
    std::int64_t rate = SMPL_DEFAULT_RATE;
    Pieces body;
    walk_chunks(source, false, [&](const ChunkSpan& c) {
      // Every old smpl chunk is left out and the new one goes last, so the result holds exactly
      // one.
      if (c.id == "smpl") return true;
      keep_chunk(body, c, false);
      if (c.id == "fmt " && 8ULL + c.size >= 16) {
        if (c.pos + 16 > source.size()) throw ValueError("truncated fmt chunk: no sample rate");
        rate = le32(source.read(c.pos + 12, 4), 0);
      }
      return true;
    });

    const std::string smpl = wav_smpl_chunk(root_note, rate, options);

    Pieces file;
    // The 12 bytes are "RIFF", the size and the form type. A body of 1000 bytes and a smpl chunk
    // of 68 make 1080 in total and a RIFF size of 1072.
    const std::uint64_t total = 12 + body.size() + smpl.size();
    if (total - 8 > RIFF_SIZE_LIMIT) throw ValueError("argument out of range");
    std::string riff = "RIFF";
    put_le32(riff, static_cast<std::uint32_t>(total - 8));
    riff.append(head.substr(8, 4));
    file.add_owned(std::move(riff));
    file.append(std::move(body));
    file.add_owned(std::move(smpl));
    // The pieces are written with source at hand, so source has to stay open until this call is
    // done.
    atomic_write_parts(filepath, [&](int fd, const fs::path& tmp) { file.write_to(fd, source, tmp); });
    return true;
  } catch (const std::exception& e) {
    print_line("Error embedding WAV metadata into " + filepath.string() + ": " + e.what());
    return false;
  }
}

std::optional<CutShortChunk> cut_short_wav_sampler_chunk(const fs::path& filepath) {
  if (!path_exists(filepath)) return std::nullopt;
  try {
    const FileSource source(filepath);
    if (source.size() < 12) return std::nullopt;
    const std::string head = source.read(0, 12);
    if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return std::nullopt;
    std::optional<CutShortChunk> cut;
    walk_chunks(source, false, [&](const ChunkSpan& c) {
      if (c.id != "smpl") return true;
      // present counts the 8 header bytes, and the guard keeps the unsigned subtraction from
      // wrapping. A chunk that states 60 bytes with 28 present has 20 of its body, so {60, 20} is
      // reported. One cut among its loops, with the 36 fixed bytes intact, is not.
      const std::uint64_t there = std::min<std::uint64_t>(c.size, c.present > 8 ? c.present - 8 : 0);
      if (there < 36) cut = CutShortChunk{c.size, there};
      return false;
    });
    return cut;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The loops as the chunk states them: type numbers are not translated and the end is the last
// frame, unlike the exclusive end of read_wav_sampler_metadata.
std::vector<SmplLoopEntry> read_wav_smpl_loops(const fs::path& filepath) {
  std::vector<SmplLoopEntry> out;
  try {
    if (!path_exists(filepath)) return out;
    const FileSource source(filepath);
    if (source.size() < 12) return out;
    const std::string head = source.read(0, 12);
    if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return out;
    std::string body;
    walk_chunks(source, false, [&](const ChunkSpan& c) {
      if (c.id != "smpl") return true;
      const std::uint64_t there = c.present > 8 ? c.present - 8 : 0;
      body = source.read(c.pos + 8, static_cast<std::size_t>(std::min<std::uint64_t>({c.size, 36 + 24 * 65, there})));
      return false;
    });
    if (body.size() < 36) return out;
    const std::string_view b(body);
    // The stated count is not enough to go by: the loop also stops where the bytes read do, at 65
    // entries or fewer.
    for (std::uint32_t i = 0; i < le32(b, 28) && 36 + 24 * (i + 1) <= b.size(); ++i) {
      const std::size_t at = 36 + 24 * i;
      out.push_back({le32(b, at + 4), le32(b, at + 8), le32(b, at + 12)});
    }
  } catch (const std::exception& e) {
    print_line("Error reading the smpl loops of " + filepath.string() + ": " + e.what());
  }
  return out;
}

std::optional<Json> read_wav_sampler_metadata(const fs::path& filepath) {
  if (!path_exists(filepath)) return std::nullopt;
  try {
    // The same windowed walk as the writer's: a damaged file of millions
    // of empty chunks (a zero data size followed by silence) costs a few
    // large reads, not three system calls per 8 bytes.
    const FileSource source(filepath);
    if (source.size() < 12) return std::nullopt;
    const std::string head = source.read(0, 12);
    if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return std::nullopt;
    std::optional<std::string> body;
    walk_chunks(source, false, [&](const ChunkSpan& c) {
      if (c.id != "smpl") return true;
      // The header and the first loops (at most 65 records).
      const std::uint64_t there = c.present > 8 ? c.present - 8 : 0;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({c.size, 36 + 24 * 65, there}));
      body = source.read(c.pos + 8, n);
      return false;
    });
    if (!body || body->size() < 36) return std::nullopt;
    const std::string_view b(*body);
    Json r = empty_record();
    r["pitch_keycenter"] = static_cast<std::int64_t>(le32(b, 12));
    r["fine_tune"] = fine_tune_from_fraction(le32(b, 16));
    const std::uint32_t num_loops = le32(b, 28);
    if (num_loops > 0 && b.size() >= 60) {
      const std::uint32_t type = le32(b, 40);
      r["loop_start"] = static_cast<std::int64_t>(le32(b, 44));
      // Back to an exclusive end, undoing the subtraction in wav_smpl_chunk: a stored 199 reads as
      // 200. Widening before adding keeps 4294967295 from wrapping to 0.
      r["loop_end"] = static_cast<std::int64_t>(le32(b, 48)) + 1;
      // A type above 2 leaves the first loop's mode as empty_record set it, whereas the further
      // loops below read such a type as forward.
      if (type == 0) r["loop_mode"] = "loop_forward";
      if (type == 1) r["loop_mode"] = "loop_bidi";
      if (type == 2) r["loop_mode"] = "loop_back";
      Json more = Json::array();
      for (std::uint32_t i = 1; i < num_loops && 36 + 24 * (i + 1) <= b.size(); ++i) {
        const std::size_t at = 36 + 24 * i;
        const std::uint32_t kind = le32(b, at + 4);
        Json loop = Json::object();
        loop["loop_start"] = static_cast<std::int64_t>(le32(b, at + 8));
        loop["loop_end"] = static_cast<std::int64_t>(le32(b, at + 12)) + 1;
        loop["loop_mode"] = kind == 1 ? "loop_bidi" : kind == 2 ? "loop_back" : "loop_forward";
        more.push_back(std::move(loop));
      }
      if (!more.empty()) r["more_loops"] = std::move(more);
    }
    return r;
  } catch (const std::exception& e) {
    print_line("Error reading WAV sampler metadata from " + filepath.string() + ": " + e.what());
    return std::nullopt;
  }
}

}  // namespace qm::model
