// Serve mode: one unit, one JSON command per line, one reply per answered command.
#include <filesystem>

#include "auhost/tool.hpp"
#include "common/json_text.hpp"

namespace qm::auhost {
namespace {

// Sets one parameter by name and keeps two failures apart: "found" is false if no parameter has
// that name, while "found" true with "ok" false means the value was missing, could not be
// converted or was refused by the unit.
Json command_set_parameter(au::Unit& unit, const Json& command) {
  Json reply = Json::object();
  auto name_it = command.find("name");
  if (name_it == command.end() || !name_it->is_string() || name_it->get_ref<const std::string&>().empty()) {
    reply["ok"] = false;
    reply["error"] = "missing parameter name";
    return reply;
  }
  const std::string name = name_it->get<std::string>();
  const auto params = read_parameters(unit);
  const ParamEntry* match = match_parameter(params, name);
  reply["name"] = name;
  if (match == nullptr) {
    reply["ok"] = false;
    reply["found"] = false;
    reply["value"] = 0;
    return reply;
  }
  bool ok = false;
  auto value_it = command.find("value");
  if (value_it != command.end()) {
    if (auto value = convert_value(*match, *value_it))
      ok = unit.set_parameter(match->id, au::Scope::Global, 0, *value, 0) == au::NO_ERR;
  }
  reply["ok"] = ok;
  reply["found"] = true;
  // Read back from the unit instead of echoing the request, so after a failed set it shows the
  // value still in force.
  reply["value"] = static_cast<double>(read_parameter(unit, match->id));
  return reply;
}

// Builds the reply for one command; the caller adds the id. The word "quit" does not get here,
// because verb_serve leaves its loop first.
Json dispatch(au::Unit& unit, StreamState& stream, const std::string& word, const Json& command) {
  Json reply = Json::object();
  if (word == "ping") {
    reply["ok"] = true;
    reply["pong"] = true;
  } else if (word == "loadState") {
    // A missing path, an unreadable file and a state the unit rejects all come out as false.
    reply["ok"] = restore_state(unit, config_string(command, "statePath")).value_or(false);
  } else if (word == "saveState") {
    const std::string path = config_string(command, "statePath");
    bool ok = false;
    if (!path.empty()) {
      try {
        // No value means the unit had no state to give. A failed write throws, and it is caught
        // here so that the session goes on with "ok" false.
        ok = save_state(unit, path).has_value();
      } catch (const std::exception&) {
        ok = false;
      }
    }
    reply["ok"] = ok;
  } else if (word == "listParams") {
    reply["ok"] = true;
    reply["parameters"] = parameter_entries(unit);
  } else if (word == "setParameter") {
    reply = command_set_parameter(unit, command);
  } else if (word == "render") {
    reply = serve_render(unit, stream, command);
  } else if (word == "prepareStream") {
    reply = serve_prepare_stream(unit, stream, command);
  } else if (word == "streamRender") {
    reply = serve_stream_render(unit, stream, command);
  } else {
    reply["ok"] = false;
    reply["error"] = "unknown command: " + word;
  }
  return reply;
}

}  // namespace

// The first input line is the configuration and each later one a command. One unit and one stream
// state last for the whole session, so parameters and format carry over between commands.
int verb_serve(const au::Registry& registry) {
  Json config = config_from_text(read_input_line().value_or(""));
  LoadedUnit loaded = load_unit(config, registry);
  au::Unit& unit = *loaded.unit;
  StreamState stream;
  const std::string state_path = config_string(config, "statePath");
  std::error_code ec;
  // The unit is given a stereo 48 kHz format, and thereby initialized, before its state is
  // restored. Without a state file it stays unconfigured until a render or prepareStream command
  // names a format.
  if (!state_path.empty() && std::filesystem::exists(state_path, ec)) {
    prepare_stream(unit, stream, 2, 48000.0);
    restore_state(unit, state_path);
  }
  Json ready = Json::object();
  ready["ok"] = true;
  ready["ready"] = true;
  ready["plugin"] = loaded.plugin;
  // Sent before any command is read and without an id, so the other side can wait for it.
  write_reply(ready);

  while (auto line = read_input_line()) {
    auto parsed = try_parse_json(*line);
    // Such lines get no reply at all, since there is no id to answer to. Overlong lines end up
    // here too, as read_input_line returns them as empty text.
    if (!parsed || !parsed->is_object()) continue;
    const Json& command = *parsed;
    auto word_it = command.find("command");
    std::string word;
    // A command without the key counts as text with an empty word, so dispatch answers it as
    // unknown. A value such as 5 is not text; it is written out as JSON and refused as "unknown
    // command: 5".
    bool word_is_text = word_it == command.end() || word_it->is_string();
    if (word_it != command.end() && word_it->is_string()) word = word_it->get<std::string>();
    // Leaves without a reply, as does the end of the input.
    if (word_is_text && word == "quit") break;
    if (!word_is_text) word = to_json_text(*word_it, JsonStyle::Protocol);
    Json reply = word_is_text ? dispatch(unit, stream, word, command) : Json::object();
    if (!word_is_text) {
      reply["ok"] = false;
      reply["error"] = "unknown command: " + word;
    }
    auto id_it = command.find("id");
    // Returned with whatever JSON type it had, so the sender can pair replies with commands;
    // without one it is an empty string.
    reply["id"] = id_it == command.end() ? Json("") : *id_it;
    if (word_is_text && word == "streamRender") write_compact_reply(reply);
    else write_reply(reply);
  }
  unit.uninitialize();
  return 0;
}

}  // namespace qm::auhost
