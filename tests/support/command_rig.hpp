#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "support/recording_bridge.hpp"
#include "support/temp_home.hpp"

namespace mirval::test {

// The dispatcher with a recording bridge, a fresh state and a real application log in a fresh home.
class CommandRig {
 public:
  CommandRig();

  // Dispatches one call and waits for its answer (inline or from its task).
  RecordingBridge::Entry call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  CallId dispatch(const std::string& name, const nlohmann::json& args = nlohmann::json::object());

  // The application log's lines as "LEVEL message", without their time.
  std::vector<std::string> log_lines() const;

  void set_handshake(std::uint16_t port, const std::string& token);

  TempHome home;
  StateRef state = make_engine_state();
  std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
  CommandContext context;

 private:
  CallId next_call_ = 0;
};

}  // namespace mirval::test
