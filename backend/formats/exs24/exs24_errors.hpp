#pragma once
// The EXS24 reader's error family. Each type carries only the message the
// raising code builds; callers catch EXS24Error to catch every reader fault.
#include "common/errors.hpp"

namespace qm::formats::exs24 {

class EXS24Error : public qm::Error {
 public:
  using qm::Error::Error;
};

// The bytes are not a well-formed block chain.
class EXS24FormatError : public EXS24Error, public qm::FileRefusal {
 public:
  using EXS24Error::EXS24Error;
};

// The data ends before a read is complete; a format error too, so a handler
// of format errors catches it.
class EXS24TruncatedError : public EXS24FormatError {
 public:
  using EXS24FormatError::EXS24FormatError;
};

class EXS24UnsupportedError : public EXS24Error, public qm::FileRefusal {
 public:
  using EXS24Error::EXS24Error;
};

}  // namespace qm::formats::exs24
