/*
 * Sorts caught exceptions by their dynamic type and errno, so that callers can tell a bad input
 * file from a full disk or a fault of the backend. file_fault relies on path_fault_errno for
 * system failures, while disk_full tests its own two codes and then the message text. Nothing here
 * throws on an unknown type: the answer is then false, or the mangled name.
 */
#include "common/errors.hpp"

#include <string_view>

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
  // The search stops at the first angle bracket, so qm::Box<qm::Item> becomes Box<qm::Item> and
  // not Item>.
  std::size_t colon = name.rfind("::", limit);
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

bool file_fault(const std::exception& error) noexcept {
  // FileRefusal does not derive from std::exception, so this is a cross-cast, which works because
  // both are polymorphic. A plain OSError without the mark gives false, even with ENOENT.
  if (dynamic_cast<const FileRefusal*>(&error) != nullptr) return true;
  const auto* sound = dynamic_cast<const SoundFileError*>(&error);
  if (sound == nullptr) return false;
  return sound->fault() == SoundFault::Content ||
         (sound->fault() == SoundFault::System && path_fault_errno(sound->os_code()));
}

bool disk_full(const std::exception& error) noexcept {
  int code = 0;
  if (const auto* os = dynamic_cast<const OSError*>(&error)) code = os->code();
  if (const auto* sound = dynamic_cast<const SoundFileError*>(&error)) code = sound->os_code();
  if (code == ENOSPC || code == EDQUOT) return true;
  // Some writers keep only the system's words.
  const std::string_view what = error.what();
  return what.find("No space left on device") != std::string_view::npos ||
         what.find("Disk quota exceeded") != std::string_view::npos;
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
