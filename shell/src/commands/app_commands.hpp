#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/dispatcher.hpp"
#include "core/engine_state.hpp"
#include "platform/app_paths.hpp"

namespace mirval {

// {"built_at", "sha256", "diagnostic_log"}; the executable is hashed afresh on every call.
Result<nlohmann::ordered_json> app_info(SharedState& state, const std::filesystem::path& executable);

// SHA-256 of the file, as 64 lower-case hex digits; read in 64 KiB blocks.
Result<std::string> executable_sha256(const std::filesystem::path& executable);

// The licence document shipped in the resource folder, when it is valid UTF-8.
Result<std::string> licence_text(const AppPaths& paths);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); no character becomes "+".
std::string percent_encode(std::string_view text);

// "mailto:" link to the support address, its subject and body filled for reporting an answer.
std::string report_mail_link(std::string_view support_address, std::string_view version, std::string_view brain,
                             std::string_view answer);

// Opens the report mail in the person's mail program; nothing is sent by the shell.
Status report_answer(const OpenLink& open_link, std::string_view support_address, std::string_view version,
                     std::string_view brain, std::string_view answer);

}  // namespace mirval
