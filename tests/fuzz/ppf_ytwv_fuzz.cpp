// YTWV waves: the chunk walk, then the 16-bit decode of what it accepts.
#include "formats/ppf/ppf_ytwv.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ppf = qm::formats::ppf;
  const auto bytes = qm::fuzz::as_text(data, size);
  qm::fuzz::accept_errors([&] {
    const auto wave = ppf::parse_ytwv(bytes);
    const auto pcm = ppf::_decode_pcm(wave);
    if (static_cast<std::int64_t>(pcm.size()) != wave.comm.frames * wave.comm.channels) __builtin_trap();
    (void)ppf::_stereo_mismatches(qm::Json::object(), qm::Json::object(), wave, wave);
  });
  return 0;
}
