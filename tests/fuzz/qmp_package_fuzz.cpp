// Opening a project package the way the load route does, minus the HTTP:
// the input is the package file; its member list is judged, a package that
// passes is unpacked into a fresh folder, and the unpacked document is
// parsed and given its output folder.
#include <stdlib.h>

#include <string>

#include "api/project/package_members.hpp"
#include "api/project/project_package.hpp"
#include "common/json_text.hpp"
#include "common/paths.hpp"
#include "fuzz_frame.hpp"

namespace {

// What a fuzz input may unpack to: a lie about sizes is the point, a real
// gigabyte on the disk is not.
constexpr std::uint64_t FUZZ_UNPACK_LIMIT = std::uint64_t{64} << 20;

std::optional<std::int64_t> plenty(const std::string&) { return std::int64_t{1} << 40; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const qm::fuzz::RunFolder data;
  ::setenv("QUILLMERE_USER_DATA", data.path().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const qm::fuzz::RunFolder folder;
  const auto package = folder.write("p.qmp", qm::fuzz::as_text(bytes, size));
  const std::string dest = (folder.path() / "ex").string();
  qm::fuzz::accept_errors([&] {
    const qm::api::PackageReader reader(package);
    const std::vector<qm::api::PackageMemberInfo> infos = reader.members();
    if (qm::api::qmp_package_refusal(infos, dest, plenty)) return;
    std::uint64_t total = 0;
    for (const auto& m : infos) total += m.declared_size;
    if (total > FUZZ_UNPACK_LIMIT) return;
    const qm::api::ShortNameMap shortened = qm::api::extract_qmp_members(reader, dest);
    for (const auto& [name, short_name] : shortened) {
      if (short_name.rfind("samples/~", 0) != 0) std::abort();
    }
    const std::string document = dest + "/project.json";
    if (!qm::is_regular_file_follow(document)) return;
    std::ifstream in(document, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::optional<qm::Json> parsed = qm::try_parse_json(text))
      (void)qm::api::package_output_dir(package.string(), *parsed);
  });
  return 0;
}
