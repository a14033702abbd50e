#pragma once
// The error types of Yamaha PPF expansion packs: the reader refuses a pack,
// voice, wave or note name with PpfError (a kind of value error); the writers
// refuse an export with PpfExportError.
#include "common/errors.hpp"

namespace qm::formats::ppf {

class PpfError : public qm::ValueError {
 public:
  using qm::ValueError::ValueError;
};

class PpfExportError : public qm::Error {
 public:
  using qm::Error::Error;
};

// No drum-kit template is installed at all.
class DrumTemplateMissing : public PpfExportError {
 public:
  using PpfExportError::PpfExportError;
};

}  // namespace qm::formats::ppf
