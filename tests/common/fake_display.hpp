#pragma once
// A display server that answers and does nothing else: a listening socket of
// the test's own, named the way a display names its socket by path
// ("/path/to/socket:0"). The backend's check that a session's display
// answers then passes without an X server on the machine; `stale()` names a
// socket nobody listens on, as a DISPLAY left behind by an ended session.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "temp_dir.hpp"

namespace qm::test {

class FakeDisplay {
 public:
  FakeDisplay() : dir_("qm-display") {
    const std::string path = (dir_.path() / "X").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 512) != 0)
      throw std::runtime_error("cannot listen on " + path);
    display_ = path + ":0";
  }
  ~FakeDisplay() { ::close(fd_); }
  FakeDisplay(const FakeDisplay&) = delete;
  FakeDisplay& operator=(const FakeDisplay&) = delete;

  // The DISPLAY value of this server.
  const std::string& display() const { return display_; }
  // A DISPLAY value whose socket nobody listens on.
  std::string stale() const { return (dir_.path() / "gone").string() + ":0"; }

 private:
  TempDir dir_;
  int fd_ = -1;
  std::string display_;
};

}  // namespace qm::test
