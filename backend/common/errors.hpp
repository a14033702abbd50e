#pragma once
// One error hierarchy for the whole backend. Each module derives its own
// error types from the general type its behaviour names.
#include <exception>
#include <stdexcept>
#include <string>

namespace qm {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The general invalid-value error.
class ValueError : public Error {
 public:
  using Error::Error;
};

// The general run-time error.
class RuntimeError : public Error {
 public:
  using Error::Error;
};

// An operation that is not provided (the ordinary refusal of a feature that
// does not exist yet).
class NotImplementedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A value of the wrong kind (a text where a number is needed, ...).
class TypeError : public Error {
 public:
  using Error::Error;
};

// A missing key in a record.
class KeyError : public Error {
 public:
  using Error::Error;
};

// Operating-system failures; `code` is the errno value (0 when unknown).
class OSError : public Error {
 public:
  explicit OSError(const std::string& what, int code = 0) : Error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
};

class PermissionError : public OSError {
 public:
  using OSError::OSError;
};

class TimeoutError : public Error {
 public:
  using Error::Error;
};

// The name of an exception's type without namespaces ("ValueError"), as
// logs and tests name error kinds.
std::string error_type_name(const std::exception& error);

}  // namespace qm
