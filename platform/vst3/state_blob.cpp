/*
 * Joins a plug-in's two state parts into one byte string, splits them again, and moves such bytes
 * in and out of SDK memory streams. Packing and reading share the little-endian helpers, so the
 * layout does not depend on the machine's byte order. Reading checks each length before using it
 * and fills the outputs only once the whole blob has passed.
 */
#include "platform/vst3/state_blob.hpp"

namespace qm::vst3 {

using namespace Steinberg;

namespace {
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Does no bounds check: at + 4 must not pass the end. The unsigned char cast keeps a byte such as
// 0x80 from sign-extending into the higher ones.
std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}
}  // namespace

std::string pack_state_blob(std::string_view component_state, std::string_view controller_state) {
  std::string out(STATE_MAGIC);
  out.reserve(12 + component_state.size() + controller_state.size());
  put_u32(out, static_cast<std::uint32_t>(component_state.size()));
  out.append(component_state);
  put_u32(out, static_cast<std::uint32_t>(controller_state.size()));
  out.append(controller_state);
  return out;
}

bool unpack_state_blob(std::string_view blob, std::string& component_state, std::string& controller_state,
                       std::string& error) {
  if (blob.size() < 4 || blob.substr(0, 4) != STATE_MAGIC) {
    error = "Not a Quillmere VST3 state blob.";
    return false;
  }
  if (blob.size() < 8) {
    error = "Truncated VST3 state blob.";
    return false;
  }
  const std::uint64_t c = get_u32(blob, 4);
  // c is 64 bits wide, so a length near 4 GiB cannot wrap these sums; 12 + c also covers the
  // second length field, read next.
  if (8 + c > blob.size() || 12 + c > blob.size()) {
    error = "Truncated VST3 state blob.";
    return false;
  }
  const std::uint64_t k = get_u32(blob, static_cast<std::size_t>(8 + c));
  if (12 + c + k > blob.size()) {
    error = "Truncated VST3 state blob.";
    return false;
  }
  component_state.assign(blob.substr(8, static_cast<std::size_t>(c)));
  controller_state.assign(blob.substr(static_cast<std::size_t>(12 + c), static_cast<std::size_t>(k)));
  return true;
}

std::string stream_bytes(MemoryStream& stream) {
  const auto size = stream.getSize();
  if (size <= 0) return {};
  return std::string(stream.getData(), static_cast<std::size_t>(size));
}

IPtr<MemoryStream> stream_over(std::string_view bytes) {
  auto stream = owned(new MemoryStream());
  if (!bytes.empty()) {
    int32 written = 0;
    stream->write(const_cast<char*>(bytes.data()), static_cast<int32>(bytes.size()), &written);
    int64 pos = 0;
    // Writing leaves the position at the end, where a reader would get nothing.
    stream->seek(0, IBStream::kIBSeekSet, &pos);
  }
  return stream;
}

}  // namespace qm::vst3
