// Linked into every test program whose cases open JACK clients: which JACK
// server its clients, and every process it starts, reach.
//
// scripts/test.sh starts several dummy servers and hands them to ctest as a
// resource; ctest gives each case one server to itself and names it in
// CTEST_RESOURCE_GROUP_0_JACK ("id:<server>,slots:1"). A client joining or
// leaving a server wakes every other client's threads, which the cases'
// wake-up and missed-cycle counts must not see, so no two cases share one.
//
// JACK keeps a client's socket in /dev/shm under the client's name alone, so
// two clients of one name ("Quillmere") opening on two servers at once take
// each other's socket, and one fails to open. Where the script could, it gave
// each server a /dev/shm of its own, the folder /dev/shm/<server> mounted
// over /dev/shm in a mount namespace of the server's; the case enters the
// same view before anything else runs, and the processes it starts inherit it.
//
// Without that hand-out (the program run by hand, or ctest without the
// servers), the cases use the server JACK_DEFAULT_SERVER or libjack's default
// names, and take turns on it through a lock file held from the first case
// to the end of the process, whoever started them. Listing the cases (as the
// build does) takes no turn.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// "id:<server>,slots:1" → "<server>"; empty for anything else.
std::string server_of(std::string_view given) {
  constexpr std::string_view key = "id:";
  const auto at = given.find(key);
  if (at == std::string_view::npos) return {};
  given.remove_prefix(at + key.size());
  return std::string(given.substr(0, given.find(',')));
}

void take_turns_on(const std::string& server) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  const std::string path = (dir / ("quillmere-jack-" + server + "-" + std::to_string(::getuid()) + ".lock")).string();
  // Left open on purpose: the lock goes with the process, however it ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0) {
  }
}

// The server's own /dev/shm, when it has one. Before any thread starts: a
// new mount namespace is the calling thread's alone.
void enter_shm_of(const std::string& server) {
  const std::string own = "/dev/shm/" + server;
  struct stat st {};
  if (::stat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const char* step = nullptr;
  if (::unshare(CLONE_NEWNS) != 0) {
    step = "unshare";
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    step = "private mounts";
  } else if (::mount(own.c_str(), "/dev/shm", nullptr, MS_BIND, nullptr) != 0) {
    step = "bind mount";
  }
  if (step == nullptr) return;
  // Run beside the others in the shared /dev/shm, the case would fail at
  // random; it fails now, and says why.
  std::fprintf(stderr, "cannot enter the /dev/shm of JACK server %s (%s: %s)\n", server.c_str(), step,
               std::strerror(errno));
  std::_Exit(1);
}

class TurnOnTheServer : public testing::Environment {
 public:
  void SetUp() override {
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    take_turns_on(named != nullptr && *named != '\0' ? named : "default");
  }
};

// Before main, so that the server is named before any case or process it
// starts looks for one.
[[maybe_unused]] const bool chosen = [] {
  if (const char* given = std::getenv("CTEST_RESOURCE_GROUP_0_JACK")) {
    const std::string server = server_of(given);
    if (!server.empty()) {
      enter_shm_of(server);
      ::setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
      return true;
    }
  }
  testing::AddGlobalTestEnvironment(new TurnOnTheServer);
  return false;
}();

}  // namespace
