// quillmere-realtime-fx: the real-time engine and VST3 host.
#include <string>
#include <vector>

#include "engine/command_line.hpp"

int main(int argc, char** argv) { return qm::rt::run_command_line(std::vector<std::string>(argv, argv + argc)); }
