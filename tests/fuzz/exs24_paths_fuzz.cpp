// The stored sample location rules over any two texts (folder and file name
// as an instrument stores them): joining, classifying, splitting into names
// and the two absolute candidate rules, with the invariants the resolver
// relies on when it turns the names into file-system lookups.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/exs24/exs24_resolver.hpp"
#include "fuzz_frame.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "exs24_paths: %s for %s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace exs = qm::formats::exs24;
  const auto input = qm::fuzz::as_text(data, size);
  // A zero byte splits the input into the two stored fields.
  const auto cut = input.find('\0');
  const std::string folder(input.substr(0, cut));
  const std::string name(cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1));

  qm::fuzz::accept_errors([&] {
    const exs::ResolverPaths paths{"/Volumes", std::string("/home/fuzz")};
    for (const std::string& raw : {exs::join_original_path(folder, name), folder, name}) {
      const std::string kind = exs::classify_original_path(raw);
      if (kind != "windows" && kind != "posix" && kind != "hfs" && kind != "relative") fail("unknown kind", raw);
      for (const auto& component : exs::path_components(raw, kind)) {
        if (component.empty() || component == ".") fail("an empty or '.' component", raw);
      }
      const auto hfs = exs::hfs_absolute_candidates(raw, paths);
      if (!hfs.empty() && hfs.size() != 2) fail("HFS candidates are neither none nor two", raw);
      // The candidate is the trimmed text, so it must show the form itself.
      if (const auto windows = exs::windows_absolute_candidate(raw);
          windows && !exs::is_windows_drive_form(*windows) && !exs::is_windows_network_form(*windows)) {
        fail("a Windows candidate without a drive or network form", raw);
      }
      (void)exs::tails(exs::path_components(raw, kind));
      (void)exs::name_key(raw);
    }
  });
  return 0;
}
