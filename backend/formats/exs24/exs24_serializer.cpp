#include "formats/exs24/exs24_serializer.hpp"

#include "common/errors.hpp"
#include "common/files.hpp"

namespace qm::formats::exs24 {

std::string serialize_preserving(const EXSDocument& document) {
  std::int64_t total = document.trailing_data.size();
  for (const auto& block : document.blocks) {
    if (block.dirty) {
      throw NotImplementedError(
          "Typed EXS block mutation is not enabled in importer v0.1. Use the parsed model for import; keep "
          "original bytes for round-trip safety.");
    }
    total += block.raw_bytes.size();
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(total));
  for (const auto& block : document.blocks) out.append(block.raw_bytes.view());
  out.append(document.trailing_data.view());
  return out;
}

std::filesystem::path save_preserving(const EXSDocument& document, const std::filesystem::path& path) {
  const std::string bytes = serialize_preserving(document);
  // Through a temporary beside the target: a write that fails part-way (a
  // full disk, a size limit) leaves the old file whole.
  atomic_write(path, bytes);
  return path;
}

}  // namespace qm::formats::exs24
