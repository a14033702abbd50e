#pragma once
// One error hierarchy for the whole backend. Each module derives its own
// error types from the general type its behaviour names.
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// A value of one field of a request that a step cannot use (a percentage
// whose frame position overflows, a shift no stretch can make). `path` names
// the field from the top of the request, a list index written as its
// digits ({"regions", "3", "volume"}); `where` is the part of the request
// that carried it ("body", "query"), as the request models name it.
class FieldValueError : public ValueError {
 public:
  FieldValueError(std::string field, const std::string& what, std::string where = "body")
      : FieldValueError(std::vector<std::string>{std::move(field)}, what, std::move(where)) {}
  FieldValueError(std::vector<std::string> path, const std::string& what, std::string where = "body")
      : ValueError(what), path_(std::move(path)), where_(std::move(where)) {}
  const std::vector<std::string>& path() const noexcept { return path_; }
  const std::string& where() const noexcept { return where_; }

 private:
  std::vector<std::string> path_;
  std::string where_;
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
