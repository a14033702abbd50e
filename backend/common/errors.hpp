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

// The mark of a reader's refusal of a file a request named: cut short,
// damaged, or of another format. Whichever route caught it, the file is at
// fault (400 with the reader's reason). A reader's own error type takes the
// mark beside its base: `class ShortReadError : public Error, public
// FileRefusal`.
class FileRefusal {
 public:
  virtual ~FileRefusal() = default;
};

// Whose fault a failed sound-file operation is. The library says so in its
// error code: what is no sound format it knows, a malformed file or an
// encoding it does not decode is the file's (Content); a failed system
// call the system's (System, with its errno); the rest ours.
enum class SoundFault { Content, System, Ours };

// A failure of the sound-file library on a file, its class carried here so
// that no answer depends on the library's wording.
class SoundFileError : public RuntimeError {
 public:
  explicit SoundFileError(const std::string& what, SoundFault fault = SoundFault::Ours, int os_code = 0)
      : RuntimeError(what), fault_(fault), os_code_(os_code) {}
  SoundFault fault() const noexcept { return fault_; }
  // The errno of a System failure (0 when unknown).
  int os_code() const noexcept { return os_code_; }

 private:
  SoundFault fault_;
  int os_code_;
};

// Whether an errno names a fault of the path or the file a request named
// (missing, a folder, under a file, not readable or writable, a device that
// fails to read, a name too long or looping), not one of ours.
bool path_fault_errno(int code) noexcept;

// Whether a failure is the fault of a file a request named: a reader's
// refusal (FileRefusal), or a SoundFileError of the file's content or of a
// system call that failed on that path.
bool file_fault(const std::exception& error) noexcept;

// Whether a failure is the disk running out of room (ENOSPC, EDQUOT): the
// writer's place, never the fault of the one file it was writing, so a
// writer that skips a file it cannot write fails instead.
bool disk_full(const std::exception& error) noexcept;

class TimeoutError : public Error {
 public:
  using Error::Error;
};

// The name of an exception's type without namespaces ("ValueError"), as
// logs and tests name error kinds.
std::string error_type_name(const std::exception& error);

}  // namespace qm
