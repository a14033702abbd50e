#include "common/packed_json.hpp"

#include <cstdint>
#include <vector>

namespace qm {

std::string packed_json(const Json& value) {
  // One buffer per thread, so that packing a list of records does not grow
  // a fresh one for each of them.
  thread_local std::vector<std::uint8_t> scratch;
  scratch.clear();
  Json::to_cbor(value, scratch);
  std::string out(scratch.begin(), scratch.end());
  // A buffer grown by one large record is not kept for the thread's life.
  if (scratch.capacity() > (std::size_t{1} << 20)) std::vector<std::uint8_t>().swap(scratch);
  return out;
}

Json unpacked_json(std::string& packed) {
  // A packed list of integers is a byte string tagged with its kind, and
  // comes back as that list only with its tag kept.
  Json value = Json::from_cbor(packed, true, true, Json::cbor_tag_handler_t::store);
  std::string().swap(packed);
  return value;
}

}  // namespace qm
