// Opening an X7L library from any file image and reading every key bank's
// PCM. Only the reader's own refusals are accepted answers: a malformed
// record (ValueError), a read past the end (ShortReadError) and a file error.
#include "formats/x7l/x7l_file.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::fuzz::RunFolder folder;
  const auto file = folder.write("input.X7L", qm::fuzz::as_text(data, size));
  try {
    qm::formats::x7l::X7LFile library(file.string());
    for (const auto& waveform : library.waveforms) {
      for (const auto& keybank : waveform["keybanks"]) (void)library.keybank_pcm(keybank);
    }
  } catch (const qm::ValueError&) {
  } catch (const qm::formats::x7l::ShortReadError&) {
  } catch (const qm::OSError&) {
  }
  return 0;
}
