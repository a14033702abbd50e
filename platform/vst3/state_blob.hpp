#pragma once
// The "QMV1" state blob of a VST3 plug-in: the magic, a u32le length and the
// component state, a u32le length and the controller state. Bytes after the
// controller part are ignored when reading.
#include <cstdint>
#include <string>
#include <string_view>

#include "public.sdk/source/common/memorystream.h"

namespace qm::vst3 {

inline constexpr std::string_view STATE_MAGIC = "QMV1";

std::string pack_state_blob(std::string_view component_state, std::string_view controller_state);

// False with "Not a Quillmere VST3 state blob." or "Truncated VST3 state blob.".
bool unpack_state_blob(std::string_view blob, std::string& component_state, std::string& controller_state,
                       std::string& error);

// The bytes written so far into a memory stream.
std::string stream_bytes(Steinberg::MemoryStream& stream);
// A new stream holding `bytes`, positioned at its start.
Steinberg::IPtr<Steinberg::MemoryStream> stream_over(std::string_view bytes);

}  // namespace qm::vst3
