// The safety layer every binary instrument importer reads through, driven by
// any bytes: bounded reads at offsets and sizes taken from the input, text
// and name cleaning, and staged extraction of files whose relative paths come
// from the input. A read outside the data, a name that leaves its folder or a
// staged file that lands outside the destination is a crash.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "formats/roland/roland_binary_utils.hpp"
#include "fuzz_frame.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "roland_binary: %s\n", what);
  std::abort();
}

std::int64_t pick(std::string_view data, std::size_t at) {
  if (at + 4 > data.size()) return static_cast<std::int64_t>(at);
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
  // Mostly small values near the data, sometimes huge or negative ones.
  return (v & 3) == 0 ? static_cast<std::int32_t>(v) : static_cast<std::int64_t>(v % (data.size() + 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace rl = qm::formats::roland;
  const auto data = qm::fuzz::as_text(bytes, size);
  const rl::BinaryReader reader(std::string(data), "fuzz");

  for (std::size_t at = 0; at + 8 <= size && at < 256; at += 8) {
    const std::int64_t offset = pick(data, at), length = pick(data, at + 4);
    qm::fuzz::accept_errors([&] {
      const std::string block = reader.bytes_at(offset, length);
      if (offset < 0 || length < 0 || offset + length > static_cast<std::int64_t>(size)) fail("a read past the data");
      if (block != data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length))) fail("wrong bytes");
    });
    qm::fuzz::accept_errors([&] { (void)reader.u32le(offset); });
    qm::fuzz::accept_errors([&] { (void)reader.s16le(offset); });
    qm::fuzz::accept_errors([&] { (void)reader.unpack("<HI", offset); });
    qm::fuzz::accept_errors([&] { (void)reader.text(offset, length); });
    qm::fuzz::accept_errors([&] { (void)rl::check_count(length, "count"); });
  }

  const std::string text = rl::decode_roland_text(data.substr(0, 64));
  const std::string name = rl::safe_name(text);
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") fail("an unsafe name");
  (void)rl::note_name(size % 300);
  (void)rl::file_note_name(text);

  // Relative paths from the input, split at new lines, staged and published.
  const qm::fuzz::RunFolder folder;
  const auto dest = folder.path() / "dest";
  qm::fuzz::accept_errors([&] {
    rl::AtomicExtraction stage(dest);
    stage.enter();
    std::size_t start = 0;
    for (int n = 0; n < 8 && start < size; ++n) {
      const std::size_t end = std::min(data.find('\n', start), size);
      const auto rel = data.substr(start, end - start);
      start = end + 1;
      qm::fuzz::accept_errors([&] {
        const auto staged = stage.write(rel, "x");
        if (!rl::is_inside(stage.tmp_dir(), staged)) fail("a staged file outside the staging folder");
      });
    }
    for (const auto& published : stage.publish()) {
      if (!rl::is_inside(dest, published)) fail("a published file outside the destination");
    }
  });
  return 0;
}
