// The TX16Wx program reader end to end: the input is both a program and the
// wave matrix that the seed programs name, so the matrix reader sees it
// too; the bundle check reads it as a written program.
#include "formats/tx16wx/tx_bundle_validation.hpp"
#include "formats/tx16wx/tx_program_parse.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tx = qm::formats::tx16wx;
  const qm::fuzz::RunFolder folder;
  const std::string_view bytes = qm::fuzz::as_text(data, size);
  const auto program = folder.write("fuzz.txprog", bytes);
  folder.write("fuzz.txmatrix", bytes);
  qm::fuzz::accept_errors([&] {
    if (const auto prog = tx::parse_txprog_document(program.string())) {
      for (const auto& [id, matrix] : prog->matrices)
        if (matrix) (void)tx::matrix_cells(*matrix);
    }
  });
  qm::fuzz::accept_errors([&] {
    if (auto result = tx::read_txprog(program.string())) (void)result->dump();
  });
  qm::fuzz::accept_errors([&] { (void)tx::validate_txprog_bundle(folder.path().string(), "fuzz.txprog", 2).dump(); });
  return 0;
}
