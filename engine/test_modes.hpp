#pragma once
// The engine program's diagnostic modes that run the real-time engine: each
// prints its report and answers the exit status (see command_line.hpp).
#include <string>

namespace qm::rt {

int instrument_engine_test(const std::string& bundle);
int instrument_release_test(const std::string& bundle, const std::string& mode_word);
int tone_test(const std::string& bundle);
int hotswap_test(const std::string& bundle);
int retrigger_test(const std::string& operand);
int steal_test();
int wav_test(const std::string& bundle, const std::string& file);
int split_test(const std::string& bundle_list, const std::string& file);

}  // namespace qm::rt
