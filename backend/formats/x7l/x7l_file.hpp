#pragma once
// An open Yamaha synth library (.X7L, a "YAMAHA-YSFC" container): the header,
// the block catalogue, the library name, every entry block, the waveforms
// with their key banks and the performances with their parts and elements,
// all read when the library is opened. PCM stays in the file until
// keybank_pcm asks for one key bank's blob.
//
// The file is read with positioned reads rather than mapped, so a library
// that another program cuts short while it is open gives short reads, never
// a fault that ends the process.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/x7l/x7l_bytes.hpp"
#include "formats/x7l/x7l_values.hpp"

namespace qm::formats::x7l {

// One item of a block, as the walk hands it out.
struct Item {
  std::uint64_t index = 0;
  std::string block_tag;  // the block header's own tag
  std::string marker;     // the item's 4 marker bytes as ASCII
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_length = 0;
};

// Walks the items of the block at `block_offset`, handing each to `on_item`
// before the next item's header is read; after the last one checks that the
// items end where the block's size says. A block that is declared to end
// past the end of the file is refused before its first item.
void iter_items(const ByteSource& source, std::uint64_t block_offset, const std::function<void(const Item&)>& on_item);
std::vector<Item> iter_items(const ByteSource& source, std::uint64_t block_offset);
// The payload of an entry, metadata or performance item (cut at the end of
// the file); an item longer than MAX_RECORD_BYTES is refused.
std::string record_payload(const ByteSource& source, const Item& item);

// The entry record of one entry item's payload, without its "index".
qm::Json parse_entry(std::string_view payload, std::string_view block_tag);

struct DwfmLayout {
  std::string name;  // DWFM_LAYOUT_MONTAGE, _MOTIF or _MOXF
  std::uint64_t count = 0;
  std::uint64_t record_size = 0;
};
DwfmLayout detect_dwfm_layout(std::string_view meta);
// One key-bank record, without its PCM fields.
qm::Json parse_keybank(std::string_view raw, std::int64_t index, std::string_view layout = DWFM_LAYOUT_MONTAGE);

// One performance payload decoded into its common name, parts and elements;
// "raw_offset"s count from the payload's first byte.
qm::Json parse_performance(std::string_view payload);

class X7LFile {
 public:
  explicit X7LFile(const std::string& path);
  ~X7LFile();
  X7LFile(const X7LFile&) = delete;
  X7LFile& operator=(const X7LFile&) = delete;

  // Releases the file; the records stay. Any number of calls.
  void close();
  // The key bank's PCM bytes as stored (cut at the end of the file); empty
  // for a key bank without a blob. ValueError once the library is closed.
  std::string keybank_pcm(const qm::Json& keybank) const;
  // The same into `out`, whose storage is reused from key bank to key bank.
  void keybank_pcm_into(const qm::Json& keybank, std::string& out) const;
  const ByteSource& bytes() const { return source_; }

  std::string path, version, library_name;
  std::vector<std::pair<std::string, std::uint64_t>> blocks;  // catalogue order
  qm::Json entries = qm::Json::object();                      // tag -> entry records
  qm::Json waveforms = qm::Json::array();
  qm::Json performances = qm::Json::array();
  std::map<std::int64_t, std::size_t> waveform_by_id;  // program id -> index into waveforms

  // The offset of the block `tag`, or nullptr.
  const std::uint64_t* block_offset(std::string_view tag) const;

 private:
  void open_file();
  void parse();
  void read_catalogue(std::uint64_t catalogue_size);
  std::string read_library_name(std::uint64_t start, std::uint64_t length) const;
  void read_entries();
  qm::Json parse_waveforms(const qm::Json& wfm_entries) const;
  qm::Json parse_performances(const qm::Json& pfm_entries) const;

  int fd_ = -1;
  ByteSource source_;
  // Records that a read came back short at `at`: the file was cut there.
  void note_cut(std::uint64_t at) const;

  // Small key banks lie side by side: one read of the stretch that follows
  // serves the next ones instead of a read each. Only what a read brought
  // back is served, and nothing past a cut any read has come upon, so a
  // library cut while open gives the same short copies as reads of their own.
  struct ReadAhead {
    std::mutex mutex;
    std::uint64_t start = 0;
    std::string bytes;
  };
  std::unique_ptr<ReadAhead> ahead_ = std::make_unique<ReadAhead>();
  // The lowest offset at which a read found the file's end, once one did.
  mutable std::atomic<std::uint64_t> cut_{UINT64_MAX};
};

}  // namespace qm::formats::x7l
