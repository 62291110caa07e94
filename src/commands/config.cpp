// Stand-in until the settings-file module lands: no commands yet, and the
// three helpers the credential store needs.
#include "commands/config.h"

#include "paths.h"

namespace sonvale {

namespace commands {
void register_config_commands(Router&) {}
}  // namespace commands

namespace config {

Result<std::filesystem::path> config_dir() {
  auto d = paths::data_dir();
  if (!d) return Error("no data dir");
  return *d / "Sonvale";
}

Result<SortedJson> parse_document(std::string_view text) {
  try {
    return SortedJson::parse(text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<std::string> to_file_text(const SortedJson& doc) {
  try {
    return doc.dump(2);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace config
}  // namespace sonvale
