// The Nord project text reader, then the whole project read from a file in a
// folder that holds no samples, so every zone goes through the lookup that
// finds nothing.
#include <cstring>
#include <vector>

#include "formats/nord/nsmpproj_reader.hpp"
#include "fuzz_frame.hpp"

// Projects are text of about a kilobyte per zone: let inputs grow to a
// megabyte unless the run sets its own -max_len.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char max_len[] = "-max_len=1048576";
  args.assign(*argv, *argv + *argc);
  for (char* arg : args) {
    if (std::strncmp(arg, "-max_len=", 9) == 0) return 0;
  }
  args.insert(args.begin() + 1, max_len);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A run given a larger -max_len still reads no more than a megabyte.
  if (size > (1u << 20)) return 0;
  namespace nord = qm::formats::nord;
  const auto bytes = qm::fuzz::as_text(data, size);
  qm::fuzz::accept_errors([&] { (void)nord::parse_text(bytes); });
  qm::fuzz::RunFolder folder;
  const auto file = folder.write("input.nsmpproj", bytes);
  qm::fuzz::accept_errors([&] { (void)nord::read_nsmpproj(file.string()); });
  return 0;
}
