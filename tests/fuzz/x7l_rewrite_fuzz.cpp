// The template rewrite over any library image: with no replacement, and with
// the first DWIM item handed over again as a produced payload in pieces of a
// size the input's length picks. Either the reader or the writer refuses the template,
// or the output opens as a library, a rewrite of it gives it back byte for
// byte (the output is laid out back to back), and the produced item gives
// the same file as the template's own bytes.
#include <cstdio>
#include <cstdlib>

#include "common/files.hpp"
#include "formats/x7l/x7l_bytes.hpp"
#include "formats/x7l/x7l_file.hpp"
#include "formats/x7l/x7l_keybank.hpp"
#include "formats/x7l/x7l_rewrite.hpp"
#include "fuzz_frame.hpp"

namespace {

namespace x7l = qm::formats::x7l;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "x7l_rewrite: %s\n", what);
  std::abort();
}

// Runs `body`; the reader's and the writer's refusals are answers.
template <typename Body>
bool refused(Body&& body) {
  try {
    body();
    return false;
  } catch (const qm::ValueError&) {
  } catch (const x7l::ShortReadError&) {
  } catch (const qm::OSError&) {
  } catch (const x7l::X7LExportError&) {
  }
  return true;
}

void expect_library(const std::string& path) {
  try {
    const x7l::X7LFile reopened(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "x7l_rewrite: the output does not open: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  // The piece size comes from the input's length, so library images serve
  // as seeds as they are.
  const std::size_t piece = 1 + size % 97;
  const qm::fuzz::RunFolder folder;
  const auto tpl = folder.write("template.X7L", qm::fuzz::as_text(data, size)).string();
  const std::string plain = (folder.path() / "plain.X7L").string();
  if (refused([&] { x7l::rewrite_x7l(tpl, plain, {}); })) return 0;
  expect_library(plain);
  const std::string plain_bytes = qm::read_file(plain);
  const std::string again = (folder.path() / "again.X7L").string();
  x7l::rewrite_x7l(plain, again, {});
  if (qm::read_file(again) != plain_bytes) finding("a rewrite of a rewrite differs");

  // The same bytes once more, the first DWIM item produced in pieces.
  std::vector<std::string> dwim;
  {
    const x7l::X7LFile x(plain);
    const std::uint64_t* at = x.block_offset("DWIM");
    if (at == nullptr) return 0;
    for (const auto& item : x7l::iter_items(x.bytes(), *at))
      dwim.push_back(x.bytes().read(item.payload_offset, item.payload_length));
  }
  if (dwim.empty()) return 0;
  const std::string first = dwim[0];
  x7l::Replacements replacements(1);
  replacements[0].first = "DWIM";
  replacements[0].second.emplace_back(first.size(), [&](const x7l::ItemPayload::Sink& sink) {
    for (std::size_t at = 0; at < first.size(); at += piece) sink(std::string_view(first).substr(at, piece));
  });
  for (std::size_t i = 1; i < dwim.size(); ++i) replacements[0].second.emplace_back(dwim[i]);
  const std::string produced = (folder.path() / "produced.X7L").string();
  x7l::rewrite_x7l(tpl, produced, replacements);
  if (qm::read_file(produced) != plain_bytes) finding("a produced payload differs from the same bytes");
  return 0;
}
