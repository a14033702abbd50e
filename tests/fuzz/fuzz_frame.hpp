#pragma once
// The shape every fuzz target shares: the input reaches the reader as bytes,
// a text or a file in a fresh folder; the errors our readers report on bad
// input (qm::Error and its kinds) are accepted answers; anything else that
// escapes, and every sanitizer finding, is a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/errors.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of its own for one input, removed again when the input is done,
// so nothing a reader leaves behind reaches the next input.
class RunFolder {
 public:
  RunFolder() : folder_("run", base()) {}
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }

  // The input as the file `name` inside the folder.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const {
    const auto file = path() / std::string(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "fuzz frame: cannot write %s\n", file.c_str());
      std::abort();
    }
    return file;
  }

 private:
  // The folders of one process sit in one folder of its own, removed when the
  // process ends through exit(), as it does both on success and on most
  // findings.
  static const std::filesystem::path& base() {
    static const qm::test::TempDir folder("qm-fuzz");
    return folder.path();
  }
  qm::test::TempDir folder_;
};

// Runs `body`; an error of our own kinds is a valid answer to bad input.
template <typename Body>
void accept_errors(Body&& body) {
  try {
    body();
  } catch (const qm::Error&) {
  }
}

}  // namespace qm::fuzz
