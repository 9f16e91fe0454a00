#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirval {

// Reads a command's page arguments by exact key. Keys the command does not ask for are ignored.
// The first failing read is kept (later reads give defaults), so a command reads all its
// arguments in order and then checks failed() once.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::string string(std::string_view key);
  bool boolean(std::string_view key);
  std::optional<std::int64_t> optional_i64(std::string_view key);  // absent or null: none
  nlohmann::json any(std::string_view key);                        // null allowed; only absence fails

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

 private:
  const nlohmann::json* find(std::string_view key);
  void wrong_type(std::string_view key, const nlohmann::json& found, std::string_view expected);

  std::string_view command_;
  const nlohmann::json& args_;
  std::optional<std::string> error_;
};

}  // namespace mirval
