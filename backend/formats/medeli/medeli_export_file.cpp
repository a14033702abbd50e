#include "formats/medeli/medeli_export_file.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"

namespace qm::formats::medeli {

void write_export_image(const std::filesystem::path& out_path, std::string_view image,
                        const std::function<void()>& after_write) {
  qm::atomic_write_fd(out_path, [&](int fd) {
    std::size_t done = 0;
    while (done < image.size()) {
      const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        qm::throw_os_error(errno, out_path);
      }
      done += static_cast<std::size_t>(n);
    }
    if (after_write) after_write();
  });
}

}  // namespace qm::formats::medeli
