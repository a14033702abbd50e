// The sampler-metadata readers (WAV "smpl", AIFF INST/MARK) and the chunk
// walk of the writers, on any file: the input is written as a file, read,
// then given a loop and read again.
#include "fuzz_frame.hpp"
#include "model/sample_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = qm::fuzz::as_text(data, size);
  qm::fuzz::RunFolder folder;
  const bool aiff = bytes.substr(0, 4) == "FORM";
  const auto file = folder.write(aiff ? "input.aif" : "input.wav", bytes);
  qm::fuzz::accept_errors([&] { (void)qm::model::read_sampler_metadata(file); });
  qm::fuzz::accept_errors([&] {
    if (aiff) {
      qm::model::AiffSamplerOptions options;
      options.loop_start = 1;
      options.loop_end = 3;
      if (qm::model::embed_aiff_sampler_metadata(file, 61, options)) {
        (void)qm::model::read_aiff_sampler_metadata(file);
      }
    } else {
      qm::model::WavSamplerOptions options;
      options.loop_start = 1;
      options.loop_end = 3;
      if (qm::model::embed_wav_sampler_metadata(file, 61, options)) {
        (void)qm::model::read_wav_sampler_metadata(file);
      }
    }
  });
  return 0;
}
