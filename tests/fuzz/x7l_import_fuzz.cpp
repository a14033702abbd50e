// The whole X7L import over any library image: the listing, one performance
// (the automatic choice) and every waveform, extraction included, into a
// folder of the run. Only the reader's own refusals are accepted: a
// malformed record (ValueError), a read past the end (ShortReadError) and a
// file error.
#include "formats/x7l/x7l_bytes.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "formats/x7l/x7l_select.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  const qm::fuzz::RunFolder folder;
  const auto file = folder.write("input.X7L", qm::fuzz::as_text(data, size));
  const std::string out = (folder.path() / "out").string();
  const auto guarded = [](auto&& body) {
    try {
      body();
    } catch (const qm::ValueError&) {
    } catch (const qm::formats::x7l::ShortReadError&) {
    } catch (const qm::OSError&) {
    }
  };
  guarded([&] { (void)qm::formats::x7l::list_x7l_performances(file.string()); });
  guarded([&] { (void)qm::formats::x7l::read_x7l(file.string(), out); });
  guarded([&] { (void)qm::formats::x7l::read_x7l_library(file.string(), out); });
  return 0;
}
