#include "app/backend_server.hpp"

#include "common/log.hpp"

namespace qm::app {

int backend_main() {
  qm::log_raw("quillmere-backend: the HTTP server is not built yet", qm::LogStream::Err);
  return 1;
}

}  // namespace qm::app
