#include "model/importer_facade.hpp"

#include <string>

namespace qm::model {

void DevFormatUnavailable::fail() { throw RuntimeError(std::string(DEV_FORMAT_UNAVAILABLE_MESSAGE)); }

}  // namespace qm::model
