#include "model/importer_facade.hpp"

#include <string>

namespace qm::model {

// A reader this build does not have: the ordinary refusal of a feature that
// is not there (a run-time error, as the readers' own failures are).
void DevFormatUnavailable::fail() { throw NotImplementedError(std::string(DEV_FORMAT_UNAVAILABLE_MESSAGE)); }

}  // namespace qm::model
