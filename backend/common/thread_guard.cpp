/*
 * Rethrows a captured exception to sort it by type and logs one line, falling back to raw stderr
 * writes when memory is short or logging throws.
 */
#include "common/thread_guard.hpp"

#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "common/log.hpp"

namespace qm {

void note_thread_failure(const char* what, std::exception_ptr failure) noexcept {
  bool out_of_memory = false;
  try {
    try {
      // A null failure is undefined behaviour here.
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      // Skips the string building below and lands in the outer handler.
      throw;
    } catch (const std::exception& e) {
      // A throw from here also reaches the outer handler, with out_of_memory still false.
      log_line("THREAD", std::string(what) + " failed: " + e.what(), LogStream::Err);
    } catch (...) {
      log_line("THREAD", std::string(what) + " failed", LogStream::Err);
    }
  } catch (...) {
    // Nothing more can be allocated for the line: the fixed parts only.
    constexpr const char kOpen[] = "[THREAD] ";
    const char* tail = out_of_memory ? " failed: out of memory\n" : " failed, and its failure could not be logged\n";
    (void)!::write(STDERR_FILENO, kOpen, sizeof kOpen - 1);
    (void)!::write(STDERR_FILENO, what, std::strlen(what));
    (void)!::write(STDERR_FILENO, tail, std::strlen(tail));
  }
}

}  // namespace qm
