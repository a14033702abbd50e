// Reading an autosave snapshot the way a claim, a renew and the recovery
// check do. The first byte picks what the rest is: an odd byte makes it the
// document text inside a package our own writer builds (so the validity
// rules are reached without the fuzzer having to forge deflate streams), an
// even byte makes it the whole snapshot file. The file is then judged alone
// and as the current snapshot of a session beside a valid backup.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "api/project/autosave_store.hpp"
#include "api/project/project_package.hpp"
#include "common/json_text.hpp"
#include "fuzz_frame.hpp"

namespace {

const char* const SESSION = "fuzz-session";

void write_package(const std::string& path, std::string document) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  {
    qm::api::PackageWriter writer(fd);
    writer.add_bytes("project.json", std::move(document), 1600000000);
    writer.close();
  }
  ::close(fd);
}

// What the ranking of candidates and the routes take from a summary without
// further checks.
void check_summary(const qm::Json& summary) {
  if (!summary.is_object()) std::abort();
  for (const char* key : {"server_generation", "revision", "regions_count"}) {
    if (!summary.contains(key) || !summary.at(key).is_number_integer()) std::abort();
  }
  if (!summary.contains("timestamp") || !summary.at("timestamp").is_number() || !summary.contains("session_id")) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const qm::fuzz::RunFolder data;
  ::setenv("QUILLMERE_USER_DATA", data.path().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const qm::fuzz::RunFolder folder;
  const std::string_view rest = qm::fuzz::as_text(bytes + 1, size - 1);
  const std::string file = (folder.path() / "s.qmp").string();
  if ((bytes[0] & 1) != 0) {
    write_package(file, std::string(rest));
  } else {
    (void)folder.write("s.qmp", rest);
  }
  if (const std::optional<qm::Json> summary = qm::api::autosave_read_meta(file)) check_summary(*summary);

  qm::fuzz::accept_errors([&] {
    const qm::api::AutosavePaths paths = qm::api::autosave_paths(qm::Json(SESSION));
    // Copied through streams: libFuzzer's timeout alarm interrupts the
    // kernel-side copy that copy_file uses, and it does not retry.
    {
      std::ifstream in(file, std::ios::binary);
      const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      std::ofstream out(paths.current, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      if (!out) std::abort();
    }
    const qm::Json backup = {
        {"instruments", qm::Json::array()},
        {"__autosave", {{"schema_version", 1}, {"session_id", SESSION}, {"timestamp", 1.5}, {"server_generation", 2}}}};
    write_package(paths.backup, qm::api::package_document_text(backup));
    const std::optional<qm::Json> best = qm::api::autosave_newest_valid(qm::Json(SESSION));
    // The valid backup is always a candidate, whatever the current file holds.
    if (!best) std::abort();
    check_summary(*best);
    (void)qm::api::autosave_disk_generation(qm::Json(SESSION));
    std::filesystem::remove(paths.current);
    std::filesystem::remove(paths.backup);
  });
  return 0;
}
