#pragma once
// Sampler metadata (root key, fine tune, one loop) inside sample files: the
// WAV "smpl" chunk and the AIFF/AIFC MARK + INST chunks, plus the atomic
// whole-file rewrite they share.
//
// The writers never throw for a missing, foreign or damaged file: they answer
// false (after one line on stdout when something failed inside). The readers
// answer std::nullopt in the same situations. A metadata record is an ordered
// JSON object with the keys "pitch_keycenter", "fine_tune", "loop_mode",
// "loop_start", "loop_end" in this order (null loop bounds when there is no
// loop); "loop_end" is one past the loop's last frame.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::model {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Atomic whole-file rewrite

// Replaces the content of `filepath` with `payload` through an exclusively
// created owner-only temporary ("<name>.<random>.tmp") in the same folder:
// write, flush, fsync, close, copy the old file's permission bits (when it
// had one), rename over. On failure after the temporary exists, it is removed
// and the first failure is rethrown unchanged (qm::OSError for system errors).
void atomic_write_bytes(const fs::path& filepath, std::string_view payload);

// ---------------------------------------------------------------------------
// WAV "smpl"

// 2^32: the pitch fraction of one whole semitone.
inline constexpr std::uint64_t SMPL_FRACTION_ONE = 4294967296ULL;
inline constexpr int SMPL_DEFAULT_RATE = 44100;
inline constexpr int SMPL_DEFAULT_ROOT_NOTE = 60;
inline constexpr std::int64_t SMPL_DEFAULT_DISABLED_LOOP_TYPE = 255;

// Optional arguments of embed_wav_sampler_metadata. A null Json value means
// "absent". Whole-number fields accept integers, floats (cut toward zero) and
// texts spelling a whole number; tune_cents accepts numbers and numeric text.
struct WavSamplerOptions {
  Json loop_start = nullptr;  // first loop frame
  Json loop_end = nullptr;    // one past the loop's last frame
  Json loop_mode = nullptr;   // "loop_forward", "loop_bidi", "loop_back", ...
  bool always_write_loop_entry = false;
  std::int64_t disabled_loop_type = SMPL_DEFAULT_DISABLED_LOOP_TYPE;
  Json frame_count = nullptr;
  Json tune_cents = nullptr;
  // The loops after the first (written only with a first loop): a list of
  // records with "loop_start", "loop_end" (one past the last frame) and
  // "loop_mode", as the reader gives them under "more_loops".
  Json more_loops = nullptr;
};

// The whole "smpl" chunk (id, size and body) for a file at `rate` Hz, as
// embed_wav_sampler_metadata places it; a writer that knows it ahead can put
// it in the file in the same pass. Throws ValueError / TypeError for a root,
// loop or tune it cannot store.
std::string wav_smpl_chunk(const Json& root_note, std::int64_t rate, const WavSamplerOptions& options = {});

// Puts `chunk` (id, size and body) after the last chunk of the RIFF WAVE file
// open for writing on `fd` (padding an odd end) and updates the RIFF size, in
// place: a writer that just closed its libsndfile handle adds its sampler
// chunk without rewriting the audio. `path` names the file in errors.
void append_wav_chunk(int fd, const fs::path& path, std::string_view chunk);

// The sampler chunk of embed_wav_sampler_metadata appended in place, without
// rewriting the file, when it has none yet and ends where its RIFF size says.
// False, with the file unchanged, when it does not qualify or the chunk
// cannot be made (embed_wav_sampler_metadata then does the whole rewrite).
bool append_wav_sampler_metadata(const fs::path& filepath, const Json& root_note,
                                 const WavSamplerOptions& options = {});
// The same for a whole WAV file held in memory (`image`, as a writer made
// it): the bytes the file form would give that file. False, with `image`
// unchanged, when it does not qualify or the chunk cannot be made.
bool append_wav_sampler_metadata_to_image(std::string& image, const Json& root_note,
                                          const WavSamplerOptions& options = {});

// Rewrites the WAV file so that it holds exactly one "smpl" chunk, placed
// after every other chunk (which stay byte for byte, in order). `root_note`
// null means 60. Returns true when the file was rewritten.
bool embed_wav_sampler_metadata(const fs::path& filepath, const Json& root_note, const WavSamplerOptions& options = {});

// For a file its writer just closed: the chunk appended in place where the
// file qualifies, else the whole rewrite of embed_wav_sampler_metadata.
// False when neither wrote it.
bool add_wav_sampler_metadata(const fs::path& filepath, const Json& root_note, const WavSamplerOptions& options = {});

// Appends to the WAV file `target`, in place, the whole chunks of the WAV
// file `source` whose ids are in `ids` ("cue ", "LIST", "bext", "iXML"...),
// in the source's order, each unless the target already holds one of that
// id: a rewrite keeps what it does not change. True when any was carried;
// false (one line on stdout when something failed) otherwise.
bool carry_wav_chunks(const fs::path& source, const fs::path& target, const std::set<std::string>& ids);

// Where the frames of a rewrite's source went: frame f of the source is
// frame round((f - offset) * ratio) of the new file, which holds `frames`.
struct FrameMove {
  std::int64_t offset = 0;
  double ratio = 1.0;
  std::int64_t frames = 0;
};

// carry_wav_chunks for a rewrite that moved the audio (`move`) or left no
// frame where it was (nullopt: silence cut from inside): every cue point
// moved with its frame, those that no longer lie inside dropped (all of
// them without `move`), and the LIST "adtl" labels, notes and texts of a
// dropped cue point with it; the "bext" TimeReference moved to the new
// first frame at the new rate, and its CodingHistory given a line for the
// new file when the rate or the word length changed; an "inst" chunk keeps
// its ranges and gain and takes the pitch of the new file's smpl chunk.
bool carry_moved_wav_chunks(const fs::path& source, const fs::path& target, const std::set<std::string>& ids,
                            const std::optional<FrameMove>& move);

// The cue points of the WAV `source` that carry_moved_wav_chunks with
// `move` drops, there being no frame of the new file for them (every one
// without `move`); 0 for a file with none or no readable cue chunk.
std::size_t dropped_cue_points(const fs::path& source, const std::optional<FrameMove>& move);

// Gives the WAV file `target`, just written from an AIFF, what of the
// AIFF's sampler record (read_sampler_record) its "smpl" chunk holds no
// place for: an "inst" chunk with the key and velocity ranges and the gain
// of "aiff_inst", and every marker of "markers" as a cue point of its
// position with its name as the point's "labl" in a LIST "adtl". Appended
// in place; false when the record holds neither or the file took nothing.
bool add_wav_instrument_and_markers(const fs::path& target, const Json& record);

// Carries into `target`, a new mix built on the WAV `source`, the text of
// the source's LIST "INFO" (names, artist, comments: still true of the mix)
// and its "inst" ranges and gain (at the pitch of the mix's smpl chunk), and
// answers the ids of what it left behind because it names frames of the
// source's own audio ("cue ", "LIST adtl", "bext", "iXML"), in file order.
std::vector<std::string> carry_wav_info_list(const fs::path& source, const fs::path& target);

// The loops of a WAV's "smpl" chunk as stored (at most 65): type (0
// forward, 1 alternating, 2 backward, anything else a sampler's own), first
// and last frame played. Empty without a readable chunk.
struct SmplLoopEntry {
  std::uint32_t type = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};
std::vector<SmplLoopEntry> read_wav_smpl_loops(const fs::path& filepath);

// Gives the "smpl" chunk of `target`, just rewritten from the WAV `source`,
// what the rewrite's sampler record does not hold: the maker's ids, the
// SMPTE format and offset, the exact pitch fraction where the note and its
// whole cents are unchanged, and each loop's fraction and play count where
// that loop kept its type and length. True when something was put back;
// false (one line on stdout on failure) otherwise.
bool keep_smpl_details(const fs::path& source, const fs::path& target);

// Gives the RIFF WAVE file `target`, just written from the WAV `source`, the
// source's WAVE_FORMAT_EXTENSIBLE header: its channel mask where both hold
// as many channels, and its valid bits (24 in a 32-bit container) where the
// target holds integer samples in a container as wide, its samples then
// rounded to those bits. A target with a plain header is rebuilt with an
// extensible one, its other chunks as they were. True when the target was
// changed; false (one line on stdout when something failed) otherwise, a
// source without an extensible header included.
bool keep_wav_extension(const fs::path& source, const fs::path& target);
// The same for a whole WAV file held in memory (`image`, as a writer made
// it), changed in place.
bool keep_wav_extension_in_image(const fs::path& source, std::string& image);

// The record of the first "smpl" chunk, or nullopt (not RIFF WAVE, no chunk,
// body shorter than 36 bytes, read failure). A chunk of several loops adds
// "more_loops": the second and later ones (at most 64), each a record of
// "loop_start", "loop_end" and "loop_mode".
std::optional<Json> read_wav_sampler_metadata(const fs::path& filepath);

// A "smpl" chunk too short to hold its header (the root key sits in it)
// because its size says less than 36 bytes or the file ends inside it:
// the size it states and the bytes of it that are there. nullopt for a file
// whose first sampler chunk is whole, or that has none.
struct CutShortChunk {
  std::uint32_t stated = 0;
  std::uint64_t present = 0;
};
std::optional<CutShortChunk> cut_short_wav_sampler_chunk(const fs::path& filepath);

// (midi_unity_note, midi_pitch_fraction) for a root note and a tune in cents
// (a positive tune stores a pitch below the root). Throws qm::ValueError /
// qm::TypeError when the root is no whole number or the tune is not finite.
std::pair<std::int64_t, std::int64_t> smpl_pitch(const Json& root_note, const Json& tune_cents);

// Fine tune in whole cents (-100..0) for a stored pitch fraction.
std::int64_t fine_tune_from_fraction(std::uint32_t fraction);

// ---------------------------------------------------------------------------
// AIFF / AIFC MARK + INST

inline constexpr int AIFF_LOOP_NO_LOOP = 0;
inline constexpr int AIFF_LOOP_FORWARD = 1;
inline constexpr int AIFF_LOOP_BIDI = 2;
inline constexpr int SUSTAIN_MARKER_ID = 1;
inline constexpr int RELEASE_MARKER_ID = 2;

// Optional arguments of embed_aiff_sampler_metadata; null means "absent".
struct AiffSamplerOptions {
  Json loop_start = nullptr;
  Json loop_end = nullptr;
  Json loop_mode = nullptr;
  Json low_note = nullptr;
  Json high_note = nullptr;
  Json low_velocity = nullptr;
  Json high_velocity = nullptr;
  Json tune_cents = nullptr;
  // What a rewrite keeps of the file's own chunks, as the reader gives it:
  // "markers" (every marker: "id", "position", "name"), "aiff_inst" (the
  // INST fields no other key holds: "gain", the key and velocity ranges
  // and the marker ids of both loops) and the release loop (the first of
  // "more_loops"). With markers, the loop markers take the loop positions
  // and every other marker keeps its own; without, the loop gets two new
  // markers.
  Json markers = nullptr;
  Json inst = nullptr;
  Json release_loop = nullptr;
};

// Rewrites the AIFF/AIFC file with one INST chunk and, with a loop or kept
// markers, one MARK chunk, both at the end. Returns true when the file was
// rewritten.
bool embed_aiff_sampler_metadata(const fs::path& filepath, const Json& root_note,
                                 const AiffSamplerOptions& options = {});

// The record from the INST chunk (and the markers it names), or nullopt.
// Throws qm::OSError when the file cannot be opened or read.
std::optional<Json> read_aiff_sampler_metadata(const fs::path& filepath);

// Format dispatch by the first four bytes ("FORM" -> AIFF, else WAV).
// nullopt when the file cannot be opened.
std::optional<Json> read_sampler_metadata(const fs::path& filepath);

// The record a rewrite of the file carries into its new file: that of
// read_sampler_metadata and, for an AIFF, what no common key holds: every
// marker under "markers" ("id", "position", "name"), the INST fields under
// "aiff_inst" (the key and velocity ranges, "gain" and the marker ids of
// both loops) and a release loop as the first of "more_loops".
std::optional<Json> read_sampler_record(const fs::path& filepath);

// Writes a record of the readers' form into a file just written in
// `format` (libsndfile's container name): the WAV sampler chunk (appended in
// place where the file qualifies) or the AIFF INST and MARK chunks. False
// when the container holds neither or the write failed.
bool write_sampler_record(const fs::path& filepath, std::string_view format, const Json& record);

// Pascal string as stored in a MARK record: count byte, ASCII text ('?' for
// anything else, at most 255 bytes), zero pad to an even length.
std::string aiff_pascal_string(const Json& text);
// Identifier, big-endian body length, body, zero pad byte when odd.
std::string aiff_chunk(std::string_view chunk_id, std::string_view body);
// The file bytes without the chunks named in `chunk_ids`; a chunk that runs
// past the end and stray trailing bytes are kept as they are.
std::string strip_aiff_chunks(std::string_view data, const std::set<std::string>& chunk_ids);

}  // namespace qm::model
