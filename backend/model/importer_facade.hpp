#pragma once
// The importer package: the one set of names under which the routes reach
// the instrument readers, the error types of the Roland binary reading
// support, and the development-only readers, which this build does not
// carry: their names refuse every call with one message.
#include <array>
#include <string_view>

#include "common/dev_formats.hpp"
#include "common/errors.hpp"

namespace qm::model {

using ::qm::DEV_FORMATS_AVAILABLE;

// The package's export list, in order.
inline constexpr std::array<std::string_view, 22> IMPORTER_EXPORTS = {"read_nki",
                                                                      "read_txprog",
                                                                      "read_txperf",
                                                                      "read_sf2_wrapper",
                                                                      "read_gig_wrapper",
                                                                      "read_x7l",
                                                                      "read_x7l_library",
                                                                      "list_x7l_performances",
                                                                      "read_nsmp3",
                                                                      "Nsmp3Error",
                                                                      "read_exz",
                                                                      "list_exz_tones",
                                                                      "identify_exz",
                                                                      "ExzError",
                                                                      "read_rd_exp",
                                                                      "describe_rd_exp",
                                                                      "identify_rd_exp",
                                                                      "RdExpError",
                                                                      "RdExpCodecNotImplementedError",
                                                                      "RolandFormatError",
                                                                      "RolandUnsupportedError",
                                                                      "DEV_FORMATS_AVAILABLE"};

// Malformed Roland expansion data; the Roland reading support derives its
// bounds and decode errors from it.
class RolandFormatError : public ValueError {
 public:
  using ValueError::ValueError;
};
class RolandUnsupportedError : public RolandFormatError {
 public:
  using RolandFormatError::RolandFormatError;
};

// Error types of the development-only readers.
class Nsmp3Error : public ValueError {
 public:
  using ValueError::ValueError;
};
class ExzError : public RolandFormatError {
 public:
  using RolandFormatError::RolandFormatError;
};
class RdExpError : public RolandFormatError {
 public:
  using RolandFormatError::RolandFormatError;
};
class RdExpCodecNotImplementedError : public RdExpError {
 public:
  using RdExpError::RdExpError;
};

inline constexpr std::string_view DEV_FORMAT_UNAVAILABLE_MESSAGE =
    "This format is development-only and is not part of this build.";

// The one stand-in behind every development-only reader name: takes any
// arguments and fails with RuntimeError.
struct DevFormatUnavailable {
  [[noreturn]] static void fail();
  template <typename... Args>
  [[noreturn]] void operator()(Args&&...) const {
    fail();
  }
};

inline constexpr DevFormatUnavailable read_nsmp3{};
inline constexpr DevFormatUnavailable read_exz{};
inline constexpr DevFormatUnavailable list_exz_tones{};
inline constexpr DevFormatUnavailable identify_exz{};
inline constexpr DevFormatUnavailable read_rd_exp{};
inline constexpr DevFormatUnavailable describe_rd_exp{};
inline constexpr DevFormatUnavailable identify_rd_exp{};

// The readers that are part of the system (read_nki, read_txprog,
// read_txperf, read_sf2_wrapper, read_gig_wrapper, read_x7l,
// read_x7l_library, list_x7l_performances) live in the format libraries,
// which stand above this one; the import routes reach them there.

}  // namespace qm::model
