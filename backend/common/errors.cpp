#include "common/errors.hpp"

#include <cxxabi.h>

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

}  // namespace qm
