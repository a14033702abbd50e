// Opening an SFZ project through the project loader's dispatch, with the
// sidecar a sampling run writes beside it: the input is the SFZ text, then a
// zero byte, then the sidecar's text. Both land in a fresh folder with one
// small sample, and the loader opens the document the way the route does.
#include <stdlib.h>

#include <cstring>
#include <string>

#include "api/import/project_load.hpp"
#include "fuzz_frame.hpp"

namespace {

// A 16-bit mono WAV of 64 frames, for documents that name "s.wav".
std::string tiny_wav() {
  std::string w = "RIFF";
  auto u32 = [&w](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&w](std::uint16_t v) {
    for (int i = 0; i < 2; ++i) w.push_back(static_cast<char>(v >> (8 * i)));
  };
  u32(36 + 128);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(44100);
  u32(88200);
  u16(2);
  u16(16);
  w += "data";
  u32(128);
  for (int i = 0; i < 64; ++i) u16(static_cast<std::uint16_t>(i * 300));
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader registers allowed folders: keep its state out of the home folder.
  static const qm::fuzz::RunFolder data;
  ::setenv("QUILLMERE_USER_DATA", data.path().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto input = qm::fuzz::as_text(bytes, size);
  const auto cut = input.find('\0');
  const qm::fuzz::RunFolder folder;
  const auto sfz = folder.write("project.sfz", input.substr(0, cut));
  if (cut != std::string_view::npos) folder.write("autosampler.json", input.substr(cut + 1));
  static const std::string wav = tiny_wav();
  folder.write("s.wav", wav);
  qm::fuzz::accept_errors([&] {
    (void)qm::api::load_project_any(qm::Json{{"sfz_path", sfz.string()},
                                             {"sample_search_dir", folder.path().string()},
                                             {"session_id", "fuzz"},
                                             {"output_dir", folder.path().string()}});
  });
  return 0;
}
