#include "common/errors.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <typeinfo>

namespace qm {

std::string error_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  // Drop namespaces but keep template arguments intact.
  std::size_t angle = name.find('<');
  std::size_t limit = angle == std::string::npos ? name.size() : angle;
  std::size_t colon = name.rfind("::", limit);
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

bool file_fault(const std::exception& error) noexcept {
  if (dynamic_cast<const FileRefusal*>(&error) != nullptr) return true;
  const auto* sound = dynamic_cast<const SoundFileError*>(&error);
  if (sound == nullptr) return false;
  return sound->fault() == SoundFault::Content ||
         (sound->fault() == SoundFault::System && path_fault_errno(sound->os_code()));
}

bool path_fault_errno(int code) noexcept {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EEXIST:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENAMETOOLONG:
    case ELOOP:
    case EIO:
    case ENXIO:
    case ENODEV: return true;
    default: return false;
  }
}

}  // namespace qm
