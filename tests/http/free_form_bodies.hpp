#pragma once
// Bodies whose bulk is one long free-form list, for the routes a client may
// send one of at any length: the memory benchmark prices them and the long
// route fuzz sends them beside its requests.
#include <cstddef>
#include <string>

namespace qm::testing {

struct FreeFormBody {
  const char* route;
  std::string text;
};

// About `bytes` of text for route `kind` (taken modulo 4):
// 0. POST /api/project/save-package to `package`, the project's bulk a list
//    of distinct numbers in a member no model declares;
// 1. POST /api/autosave/write of session `session`, the same project;
// 2. POST /api/fx/restore, a list of numbers as its slot_states;
// 3. POST /api/process/analyze-loudness, `missing` (a path) over and over.
// The numbers of 0 and 1 are k * stride + offset, so that two bodies differ.
inline FreeFormBody free_form_body(int kind, std::size_t bytes, const std::string& package, const std::string& session,
                                   const std::string& missing, std::size_t stride = 1, std::size_t offset = 0) {
  FreeFormBody out{"", ""};
  std::string item, tail = "]}";
  switch (kind % 4) {
    case 0:
      out.route = "/api/project/save-package";
      out.text = R"({"project_name": "P", "package_path": ")" + package + R"(", "project": {"regions": [], "extra": [)";
      tail = "]}}";
      break;
    case 1:
      out.route = "/api/autosave/write";
      out.text = R"({"session_id": ")" + session + R"(", "project": {"regions": [], "extra": [)";
      tail = "]}}";
      break;
    case 2:
      out.route = "/api/fx/restore";
      out.text = R"({"rack_state": {"slots": []}, "slot_states": [)";
      item = "0";
      break;
    default:
      out.route = "/api/process/analyze-loudness";
      out.text = R"({"paths": [)";
      item = "\"" + missing + "\"";
      break;
  }
  out.text.reserve(bytes + 64);
  for (std::size_t k = 0; out.text.size() < bytes; ++k) {
    if (k > 0) out.text += ',';
    out.text += item.empty() ? std::to_string(k * stride + offset) : item;
  }
  out.text += tail;
  return out;
}

}  // namespace qm::testing
