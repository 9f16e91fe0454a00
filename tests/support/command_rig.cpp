/*
 * Runs dispatcher commands against a recording bridge: the constructor wires state, bridge, paths
 * and a log together, and call() pairs each command with its answer through a fresh call id.
 */
#include "support/command_rig.hpp"

#include <sstream>
#include <stdexcept>

#include "log/app_log.hpp"

namespace mirval::test {

CommandRig::CommandRig() {
  context.state = state;
  context.bridge = bridge;
  context.paths = resolve_app_paths("com.mirval.desktop");
  const auto log_dir = home.state_home() / "com.mirval.desktop";
  std::filesystem::create_directories(log_dir);
  state->with([&](EngineState& s) {
    s.app_log = std::make_shared<AppLog>(log_dir);
    s.diagnostic_log = (log_dir / "app.log").string();
  });
}

CallId CommandRig::dispatch(const std::string& name, const nlohmann::json& args) {
  // Ids start at 1 and do not repeat within a rig, so wait_answer cannot take an earlier command's
  // answer.
  const CallId call = ++next_call_;
  dispatch_command(context, name, args, call);
  return call;
}

RecordingBridge::Entry CommandRig::call(const std::string& name, const nlohmann::json& args) {
  const CallId id = dispatch(name, args);
  auto answer = bridge->wait_answer(id);
  if (!answer) throw std::runtime_error("no answer to " + name);
  return *answer;
}

std::vector<std::string> CommandRig::log_lines() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(home.state_home() / "com.mirval.desktop" / "app.log"));
  // Drops the time up to the first blank. Without a blank, npos + 1 wraps to 0 and the line is
  // kept whole.
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

void CommandRig::set_handshake(std::uint16_t port, const std::string& token) {
  state->with([&](EngineState& s) { s.handshake = Handshake{port, token}; });
}

}  // namespace mirval::test
