// Stand-in for the settings-file module until it lands: the command registry
// and the credential store already use these names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "json.h"
#include "result.h"

namespace sonvale {
class Router;
namespace commands {
// Settings-file commands.
void register_config_commands(Router& router);
}  // namespace commands

namespace config {
// The settings folder, "Sonvale" inside the application-support folder.
Result<std::filesystem::path> config_dir();
// A settings document; the error is the parser's text.
Result<SortedJson> parse_document(std::string_view text);
// A document as file text.
Result<std::string> to_file_text(const SortedJson& doc);
}  // namespace config
}  // namespace sonvale
