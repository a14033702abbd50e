#pragma once
// Assembles Yamaha X7L libraries byte by byte from a description, without
// the reader's code: the fixtures of every X7L test, benchmark and fuzz seed.
// By default a library is laid out back to back (header, catalogue, library
// information, then the blocks in catalogue order), and every entry holds the
// size and offset of its data item in that layout (the first item at 12).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace x7ltest {

std::string be32(std::uint32_t v);
std::string be16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::string le16(std::uint16_t v);
// A sized block: be32 length, then the bytes.
std::string sized(const std::string& content);

// ---- the container level ---------------------------------------------------
struct Item {
  std::string marker = "Entr";
  std::string payload;
};

struct Block {
  std::string tag;
  std::vector<Item> items;
  std::optional<std::string> header_tag{};  // another tag in the block header
  std::optional<std::uint32_t> size{};      // payload-size field (default: exact)
  std::optional<std::uint32_t> count{};     // item-count field (default: exact)
  std::size_t gap_before = 0;               // zero bytes before the block
};

struct Container {
  std::string version = "V5.00";
  std::optional<std::uint32_t> catalogue_size;  // default 8 per block
  std::optional<std::string> library_name;      // nullopt: the occupied flag is 0
  std::uint32_t info_size = 128;                // at least 83 + the name
  std::vector<Block> blocks;                    // in catalogue order
  std::vector<std::size_t> file_order;          // block indices in file order (default catalogue order)
};

// The library bytes and where each block landed.
struct Built {
  std::string bytes;
  std::vector<std::uint64_t> block_offsets;  // by catalogue index
};
Built build_container(const Container& c);

// An entry payload: data size, data offset, program id, 10 zero bytes, the
// optional FF FF FF FF marker, the name and its NUL, then `tail`.
std::string entry_payload(std::uint32_t data_size, std::uint32_t data_offset, std::uint32_t program_id,
                          const std::string& name, bool marker = false, const std::string& tail = {});

// ---- waveforms -------------------------------------------------------------
struct KeyBank {
  std::uint8_t key_low = 0, key_high = 127, velocity_low = 1, velocity_high = 127;
  std::uint8_t level = 127, pan = 64, root_key = 60, coarse = 64, fine = 64, channels = 1;
  std::uint8_t wave_format = 0, loop_mode = 1, byte18 = 0;
  std::uint32_t sample_rate = 44100, play_start = 0, loop_start = 0, loop_end = 0;
  std::uint32_t sample_number = 0;
  std::optional<std::uint32_t> sample_count;  // MONTAGE; default: frames of its blob
};

// One key-bank record in a layout ("montage", "motif", "moxf"). MONTAGE
// stores loop_start / 16 at 44 and loop_start % 16 in byte 18's low bits.
std::string keybank_record(const KeyBank& kb, const std::string& layout, std::uint32_t default_count = 0);

struct Waveform {
  std::uint32_t program_id = 0x10000;
  std::string name = "0001:Wave";  // stored name, prefix included
  bool extra_marker = true;        // FF FF FF FF before the name
  std::string layout = "montage";
  std::vector<KeyBank> keybanks;     // MOTIF/MOXF: a two-channel record is one record
  std::vector<std::string> blobs;    // one per PCM blob (a two-channel record has two)
  std::optional<std::string> meta;   // the whole DWFM payload instead
  std::optional<std::string> audio;  // the whole DWIM payload instead
};
std::string dwfm_payload(const Waveform& w);
std::string dwim_payload(const std::vector<std::string>& blobs);
// A blob of `frames` 16-bit samples of a ramp that starts at `seed`.
std::string pcm_ramp(std::size_t frames, int seed = 0);

// ---- performances ----------------------------------------------------------
struct Element {
  std::uint8_t active = 1, wave_bank = 1, pan = 64, xa_mode = 0;
  std::uint8_t note_low = 0, note_high = 127, velocity_low = 1, velocity_high = 127;
  std::uint8_t level = 127, coarse = 64, fine = 64;
  std::uint16_t waveform_number = 0;
  std::size_t length = 146;
};
std::string element_block(const Element& e);

struct Part {
  std::string name = "Part";
  std::uint8_t part_type_byte = 0;
  std::uint8_t part_switch = 1, keyboard_control = 1, velocity_low = 1, velocity_high = 127;
  std::uint8_t note_low = 0, note_high = 127;
  std::size_t block_length = 32;
  std::uint32_t type = 0;                 // the section's part type
  std::vector<Element> elements;          // AWM parts
  std::vector<std::string> raw_elements;  // element block contents of other parts
  std::string fmx_trailer = std::string(8, '\x01');
};
std::string part_block(const Part& p);

struct Performance {
  std::uint32_t program_id = 0;
  std::string name = "0001:Performance";  // entry name
  std::string title;
  std::vector<std::uint32_t> dependency_ids;
  std::string common_name = "Performance";
  std::vector<Part> parts;
  std::optional<std::string> payload;  // the whole DPFM payload instead
};
std::string dpfm_payload(const Performance& p);

// ---- whole libraries -------------------------------------------------------
struct Library {
  std::string version = "V5.00";
  std::optional<std::string> library_name = std::string("Test Library");
  std::vector<Waveform> waveforms;
  std::vector<Performance> performances;
  bool curves = false;  // an ECRV/DCRV pair with one item
};
Container container_of(const Library& lib);
std::string library_bytes(const Library& lib);

// The same bytes written to `path`.
void write_library(const std::string& path, const Library& lib);
void write_bytes(const std::string& path, const std::string& bytes);

// A small library in the given layout: two waveforms (a mono one of two key
// banks and a stereo one) and one performance playing both.
Library sample_library(const std::string& layout = "montage");

}  // namespace x7ltest
