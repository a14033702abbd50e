#pragma once
// Byte-level pieces of a SoundFont 2 bank shared by the writer, its
// post-write check and the export verification: little-endian packing that
// refuses values outside their field, the sub-chunk framing, and the reading
// of the hydra ("LIST pdta") back out of a whole bank.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace qm::formats::sf2 {

// A value that does not fit the record field it is packed into.
class PackError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Appenders; each throws PackError when the value is outside the field.
void put_u8(std::string& out, std::int64_t value);
void put_i8(std::string& out, std::int64_t value);
void put_u16(std::string& out, std::int64_t value);
void put_i16(std::string& out, std::int64_t value);
void put_u32(std::string& out, std::int64_t value);
// Exactly four identifier bytes.
void put_id(std::string& out, std::string_view id);
// A 20-byte name field: the bytes cut after 20 or padded with NUL.
void put_name20(std::string& out, std::string_view name);

// Appends id, the body length (u32), the body and one 0 byte after an odd
// body (not counted in the size).
void add_subchunk(std::string& out, std::string_view id, std::string_view body);
// "LIST", 4 + body length, the list type, the body.
std::string list_chunk(std::string_view type, std::string_view body);

// Readers on a byte string; they throw ValueError when the record is cut
// short (the post-write check treats that as a damaged bank).
std::uint16_t get_u16(std::string_view data, std::size_t at);
std::uint32_t get_u32(std::string_view data, std::size_t at);

// The body of the first sub-chunk `id` of any "LIST pdta" of the bank; empty
// when there is none. Never fails: sizes past an end are cut at that end.
std::string sf2_pdta_chunk(std::string_view data, std::string_view id);
// The same body as a view into `data`.
std::string_view sf2_pdta_chunk_view(std::string_view data, std::string_view id);
// The bank at `path` as the readers above see it, without the bytes they
// never look at: its RIFF header and its "LIST pdta" chunks only (each cut at
// the end of the file as they would cut it), so a check of a bank of
// hundreds of megabytes of sample data reads a few kilobytes. Throws
// FileNotFoundError / OSError.
std::string read_sf2_hydra(const std::filesystem::path& path);
// Every sub-chunk of every "LIST pdta" by identifier; a later one with the
// same identifier replaces an earlier one.
std::map<std::string, std::string> sf2_pdta_chunks(std::string_view data);

// A name field as text: the bytes before the first NUL, bytes >= 0x80
// dropped, ASCII white space (and 0x1C..0x1F) trimmed at both ends.
std::string sf2_name(std::string_view raw);
// The same without the trim (the writer's post-write check keeps blanks).
std::string sf2_name_untrimmed(std::string_view raw);

}  // namespace qm::formats::sf2
