// The whole Kontakt entry on arbitrary bytes written to a file in an empty
// folder, with the application data (where monoliths are extracted) in that
// folder too. Every answer has the keys the import routes read.
#include <cstdlib>

#include "formats/kontakt/nki_importer.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::RunFolder folder;
  ::setenv("QUILLMERE_USER_DATA", (folder.path() / "appdata").c_str(), 1);
  const auto path = folder.write("Input.nki", qm::fuzz::as_text(data, size));
  qm::fuzz::accept_errors([&] {
    const auto result = qm::formats::kontakt::read_nki(path.string(), folder.path().string());
    if (!result || !(*result)["regions"].is_array() || !(*result)["import_report"].is_object()) std::abort();
  });
  return 0;
}
