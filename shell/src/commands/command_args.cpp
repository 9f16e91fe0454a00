/*
 * Reads typed values out of the page's JSON arguments and words the error when one is missing or
 * of the wrong type. The required reads go through `find`, which stops looking once an error is
 * stored, so the first failure is the one reported. Callers must check failed() before using the
 * values, because a default looks like a real one.
 */
#include "commands/command_args.hpp"

#include <limits>

namespace mirval {
namespace {

using nlohmann::json;

// Numbers and booleans are shown with their value; strings, arrays and objects are named by kind
// only, which keeps their contents out of the error text.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "the boolean true" : "the boolean false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "the integer " + value.dump();
    case json::value_t::number_float:
      return "the number " + value.dump();
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "an unreadable value";
  }
}

std::string quoted(std::string_view s) {
  std::string out(1, '`');
  out.append(s).push_back('`');
  return out;
}

// Every argument error names the key and the command first.
std::string invalid(std::string_view key, std::string_view command) {
  return "Invalid argument " + quoted(key) + " for command " + quoted(command) + ": ";
}

}  // namespace

// The pointer leads into the caller's JSON, which must outlive this object. Arguments that are no
// object count as lacking the key.
const json* CommandArgs::find(std::string_view key) {
  if (error_) return nullptr;
  if (args_.is_object()) {
    if (const auto it = args_.find(key); it != args_.end()) return &*it;
  }
  error_ = invalid(key, command_) + "the command is missing its required key " + quoted(key) + ".";
  return nullptr;
}

void CommandArgs::wrong_type(std::string_view key, const json& found, std::string_view expected) {
  error_ = invalid(key, command_) + "found " + describe(found) + ", expected " + std::string(expected) + ".";
}

std::string CommandArgs::string(std::string_view key) {
  const json* value = find(key);
  if (!value) return {};
  if (!value->is_string()) {
    wrong_type(key, *value, "a string");
    return {};
  }
  return value->get<std::string>();
}

bool CommandArgs::boolean(std::string_view key) {
  const json* value = find(key);
  if (!value) return false;
  if (!value->is_boolean()) {
    wrong_type(key, *value, "a boolean");
    return false;
  }
  return value->get<bool>();
}

std::optional<std::int64_t> CommandArgs::optional_i64(std::string_view key) {
  // Unlike `find`, absence stores no error here, and neither do arguments that are no object.
  if (error_ || !args_.is_object()) return std::nullopt;
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // is_number_integer is true for unsigned values as well, so those above the signed maximum are
  // turned away before the conversion could change them: 9223372036854775807 passes,
  // 9223372036854775808 does not. A float such as 1.0 is refused too.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > kMax))
    return it->get<std::int64_t>();
  wrong_type(key, *it, "a signed 64-bit integer");
  return std::nullopt;
}

json CommandArgs::any(std::string_view key) {
  const json* value = find(key);
  // Null comes back for a missing key and for a given null alike; only failed() tells them apart.
  return value ? *value : json();
}

}  // namespace mirval
