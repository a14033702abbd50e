// Another program's project in the export folder: whether it is one of ours,
// the sample names it claims, and the claims of the folder seen from our own
// project and from the foreign one.
#include <cstdio>
#include <cstdlib>

#include "formats/nord/nsmpproj_names.hpp"
#include "fuzz_frame.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "nsmpproj claims: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  namespace nord = qm::formats::nord;
  qm::fuzz::RunFolder folder;
  const auto foreign = folder.write("Foreign.nsmpproj", qm::fuzz::as_text(data, size)).string();
  const auto ours = (folder.path() / "Export.nsmpproj").string();
  const std::string dir = folder.path().string();

  (void)nord::written_by_quillmere(foreign);
  const auto names = nord::project_file_names(foreign);
  if (!names) fail("a readable project counted as unreadable");

  // The foreign project's names are the same whether it is the project being
  // written or a neighbour of it.
  const auto as_own = nord::wav_claims(dir, foreign);
  if (as_own.first != *names) fail("own claims differ from the project's names");
  if (!as_own.second || !as_own.second->empty()) fail("the project counted as its own neighbour");
  const auto as_other = nord::wav_claims(dir, ours);
  if (!as_other.first.empty()) fail("a missing project claimed names");
  if (!as_other.second || *as_other.second != *names) fail("a neighbour's claims differ from its names");
  return 0;
}
