#pragma once
// A test program linked with tests/tools/zeroed_allocations.cpp runs with
// every allocation zeroed, and so do the processes it starts: real plug-ins
// that read members they never set then start alike in every host (see the
// source for why).
#include <string>

namespace qm::testing {

// Why allocations are not zeroed in this process, or empty when they are.
std::string zeroed_allocations_missing();

}  // namespace qm::testing
