// The TX16Wx performance reader: the input is a performance beside a small
// program ("seed.txprog") that the seed performances name in their slots.
#include "formats/tx16wx/tx_reader.hpp"
#include "fuzz_frame.hpp"

namespace {
constexpr std::string_view SEED_PROGRAM =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<tx:program xmlns:tx=\"http://www.tx16wx.com/3.0/program\" tx:name=\"Seed\">\n"
    "  <tx:wave tx:root=\"C4\" tx:id=\"0\" tx:path=\"Samples/seed.wav\"/>\n"
    "  <tx:group tx:name=\"B_Kick\"><tx:region tx:wave=\"0\"><tx:bounds tx:low-key=\"C2\" "
    "tx:high-key=\"C2\"/></tx:region></tx:group>\n"
    "</tx:program>\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tx = qm::formats::tx16wx;
  const qm::fuzz::RunFolder folder;
  folder.write("seed.txprog", SEED_PROGRAM);
  const auto performance = folder.write("fuzz.txperf", qm::fuzz::as_text(data, size));
  qm::fuzz::accept_errors([&] {
    if (auto result = tx::read_txperf(performance.string())) (void)result->dump();
  });
  return 0;
}
