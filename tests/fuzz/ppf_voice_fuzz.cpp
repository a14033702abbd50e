// PPF voices end to end: the pack, the voice XML, its waves and the WAV
// files written for them, into one folder of this process emptied after
// every input (so the process-wide name registry stays one folder's).
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_uvf_cache.hpp"
#include "formats/ppf/ppf_voice_reader.hpp"
#include "fuzz_frame.hpp"

namespace {

const std::filesystem::path& work() {
  static const std::filesystem::path dir = [] {
    static qm::fuzz::RunFolder folder;
    ::setenv("QUILLMERE_USER_DATA", (folder.path() / "data").c_str(), 1);
    return folder.path();
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ppf = qm::formats::ppf;
  const auto& dir = work();
  const auto out = dir / "out";
  qm::fuzz::accept_errors([&] {
    const auto pack = ppf::parse_ppf(std::string(qm::fuzz::as_text(data, size)));
    std::set<std::string> claimed;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(pack.voices.size()) && i < 4; ++i)
      qm::fuzz::accept_errors([&] { (void)ppf::read_ppf(dir / "unused.ppf", out, {i, &pack, &claimed}); });
    qm::fuzz::accept_errors([&] { (void)ppf::read_ppf(dir / "unused.ppf", out, {0, &pack}); });
  });
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  (void)ppf::uvf_cache::clear_all();
  return 0;
}
