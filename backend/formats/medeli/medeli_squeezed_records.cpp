#include "formats/medeli/medeli_squeezed_records.hpp"

#include <zlib.h>

#include <limits>
#include <new>

#include "common/errors.hpp"
#include "common/packed_json.hpp"

namespace qm::formats::medeli {

namespace {

// Raw deflate: a record's bytes are known by their length, and carry no
// header or check of their own; the window covers the first record and a
// record of tens of kilobytes after it.
constexpr int WINDOW_BITS = -15;

void put_size(std::string& out, std::size_t size) {
  for (int b = 0; b < 4; ++b) out += static_cast<char>((size >> (8 * b)) & 0xFF);
}

std::size_t size_at(const std::string& bytes) {
  std::size_t size = 0;
  for (int b = 0; b < 4; ++b) size |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[b])) << (8 * b);
  return size;
}

const Bytef* bytes_of(const std::string& text) { return reinterpret_cast<const Bytef*>(text.data()); }

}  // namespace

// The deflate stream, kept from one record to the next while records are
// held: made anew for each, it would take and clear a few hundred
// kilobytes every time.
struct SqueezedRecords::Squeezer {
  z_stream stream{};
  Squeezer() {
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, WINDOW_BITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~Squeezer() { deflateEnd(&stream); }
  Squeezer(const Squeezer&) = delete;
  Squeezer& operator=(const Squeezer&) = delete;
};

SqueezedRecords::SqueezedRecords(std::size_t count) : held_(count) {}
SqueezedRecords::~SqueezedRecords() = default;
SqueezedRecords::SqueezedRecords(SqueezedRecords&&) noexcept = default;
SqueezedRecords& SqueezedRecords::operator=(SqueezedRecords&&) noexcept = default;

void SqueezedRecords::hold(std::size_t i, const qm::Json& record) {
  std::string packed = qm::packed_json(record);
  if (packed.size() > std::numeric_limits<std::uint32_t>::max())
    throw qm::ValueError("a region record is too large to hold");
  if (dictionary_.empty()) dictionary_ = packed;
  if (!squeezer_) squeezer_ = std::make_unique<Squeezer>();
  z_stream& s = squeezer_->stream;
  if (deflateReset(&s) != Z_OK ||
      deflateSetDictionary(&s, bytes_of(dictionary_), static_cast<uInt>(dictionary_.size())) != Z_OK)
    throw qm::RuntimeError("deflate: the record could not be squeezed");
  std::string out;
  put_size(out, packed.size());
  out.resize(4 + deflateBound(&s, static_cast<uLong>(packed.size())));
  s.next_in = const_cast<Bytef*>(bytes_of(packed));
  s.avail_in = static_cast<uInt>(packed.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data() + 4);
  s.avail_out = static_cast<uInt>(out.size() - 4);
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw qm::RuntimeError("deflate: the record could not be squeezed");
  out.resize(out.size() - s.avail_out);
  // Held at its size: the room deflate might have needed is not kept.
  out.shrink_to_fit();
  held_.at(i) = std::move(out);
}

void SqueezedRecords::stop_holding() { squeezer_.reset(); }

namespace {

// Each reading thread's inflate stream, kept from one record to the next:
// made anew for each, it would take and clear its window every time.
struct Unsqueezer {
  z_stream stream{};
  bool ready = false;
  Unsqueezer() = default;
  ~Unsqueezer() {
    if (ready) inflateEnd(&stream);
  }
  Unsqueezer(const Unsqueezer&) = delete;
  Unsqueezer& operator=(const Unsqueezer&) = delete;
  z_stream& reset() {
    if (!ready) {
      if (inflateInit2(&stream, WINDOW_BITS) != Z_OK) throw std::bad_alloc();
      ready = true;
    } else if (inflateReset(&stream) != Z_OK) {
      throw qm::RuntimeError("inflate: the stream could not be used again");
    }
    return stream;
  }
};

}  // namespace

qm::Json SqueezedRecords::record(std::size_t i) const {
  if (!holds(i)) return qm::Json();
  const std::string& squeezed = held_[i];
  std::string packed(size_at(squeezed), '\0');
  thread_local Unsqueezer unsqueezer;
  z_stream& s = unsqueezer.reset();
  s.next_in = const_cast<Bytef*>(bytes_of(squeezed) + 4);
  s.avail_in = static_cast<uInt>(squeezed.size() - 4);
  s.next_out = reinterpret_cast<Bytef*>(packed.data());
  s.avail_out = static_cast<uInt>(packed.size());
  int status = inflateSetDictionary(&s, bytes_of(dictionary_), static_cast<uInt>(dictionary_.size()));
  if (status == Z_OK) status = inflate(&s, Z_FINISH);
  if (status != Z_STREAM_END || s.avail_out != 0)
    throw qm::RuntimeError("inflate: a held region record does not come back whole");
  return qm::unpacked_json(packed);
}

void SqueezedRecords::let_go(std::size_t i) {
  if (i < held_.size()) std::string().swap(held_[i]);
}

std::size_t SqueezedRecords::held_bytes() const {
  std::size_t bytes = 0;
  for (const std::string& r : held_) bytes += r.size();
  return bytes;
}

}  // namespace qm::formats::medeli
