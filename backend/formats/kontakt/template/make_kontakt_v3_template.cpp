// qm_make_kontakt_v3_template <template.xml> <out.nki>: regenerates the
// shipped Kontakt v3 template from its checked-in XML.
#include <fstream>
#include <iostream>
#include <iterator>

#include "formats/kontakt/template/template_maker.hpp"

// Reads the XML whole and builds the complete file image before opening the output, so a
// compression failure leaves an existing file untouched. Exits 2 on a wrong argument count, 1 on
// the other failures it reports.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qm_make_kontakt_v3_template <template.xml> <out.nki>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const std::string bytes = qm::formats::kontakt::template_maker::make_template(xml);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a failed last write shows in the test below.
    out.close();
    if (!out) {
      std::cerr << "cannot write " << argv[2] << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
