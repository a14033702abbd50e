#pragma once
// Scratch folders, files and sox-made sources shared by the Nord project tests.
#include "../scratch_support.hpp"

namespace qm::formats::nord::test {
using namespace qm::formats::scratch;
}  // namespace qm::formats::nord::test
