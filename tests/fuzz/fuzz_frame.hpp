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

namespace qm::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of its own for one input, removed again when the input is done,
// so nothing a reader leaves behind reaches the next input.
class RunFolder {
 public:
  RunFolder() {
    static const std::filesystem::path base = make_base();
    static unsigned long counter = 0;
    path_ = base / std::to_string(++counter);
    std::filesystem::create_directories(path_);
  }
  ~RunFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The input as the file `name` inside the folder.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const {
    const auto file = path_ / std::string(name);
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
  static std::filesystem::path make_base() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("fuzz frame: mkdtemp");
      std::abort();
    }
    const std::filesystem::path base = pattern;
    // The process ends through exit() both on success and on most findings.
    static const std::filesystem::path keep = base;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return base;
  }
  std::filesystem::path path_;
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
