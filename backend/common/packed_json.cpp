#include "common/packed_json.hpp"

#include <cstdint>
#include <vector>

#include "common/background_release.hpp"

namespace qm {

namespace {

// What kinds of whole numbers of zero or more a value holds.
struct Kinds {
  bool signed_ = false;
  bool unsigned_ = false;
};

void note_kinds(const Json& value, Kinds& kinds) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      if (value.get<std::int64_t>() >= 0) kinds.signed_ = true;
      return;
    case Json::value_t::number_unsigned: kinds.unsigned_ = true; return;
    case Json::value_t::object:
    case Json::value_t::array:
      for (const Json& item : value) note_kinds(item, kinds);
      return;
    default: return;
  }
}

void as_signed(Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) value = static_cast<std::int64_t>(n);
  } else if (value.is_structured()) {
    for (Json& item : value) as_signed(item);
  }
}

// The first byte of a packed value: its whole numbers of zero or more come
// back signed, or as CBOR gives them (unsigned).
constexpr char SIGNED = 's';
constexpr char AS_READ = 'u';

}  // namespace

bool packs_exactly(const Json& value) {
  Kinds kinds;
  note_kinds(value, kinds);
  return !(kinds.signed_ && kinds.unsigned_);
}

std::string packed_json(const Json& value) {
  Kinds kinds;
  note_kinds(value, kinds);
  // One buffer per thread, so that packing a list of records does not grow
  // a fresh one for each of them.
  thread_local std::vector<std::uint8_t> scratch;
  scratch.clear();
  Json::to_cbor(value, scratch);
  std::string out;
  out.reserve(scratch.size() + 1);
  out += kinds.signed_ && !kinds.unsigned_ ? SIGNED : AS_READ;
  out.append(scratch.begin(), scratch.end());
  // A buffer grown by one large record is not kept for the thread's life.
  if (scratch.capacity() > (std::size_t{1} << 20)) std::vector<std::uint8_t>().swap(scratch);
  return out;
}

Json unpacked_json(std::string& packed) {
  const bool signed_numbers = !packed.empty() && packed.front() == SIGNED;
  // A packed list of integers is a byte string tagged with its kind, and
  // comes back as that list only with its tag kept.
  Json value = Json::from_cbor(packed.begin() + (packed.empty() ? 0 : 1), packed.end(), true, true,
                               Json::cbor_tag_handler_t::store);
  std::string().swap(packed);
  if (signed_numbers) as_signed(value);
  return value;
}

std::vector<std::string> pack_records_letting_go(Json& records) {
  std::vector<std::string> packed;
  if (!records.is_array()) return packed;
  auto& items = records.get_ref<Json::array_t&>();
  packed.resize(items.size());
  ReturnFreedMemoryEvery returns;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    packed[i] = packed_json(items[i]);
    items[i] = nullptr;
    returns.count();
  }
  return_freed_memory();
  return packed;
}

}  // namespace qm
