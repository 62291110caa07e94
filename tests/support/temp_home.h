// A fresh home for a test: HOME, the XDG folders and TMPDIR point into one
// temporary folder for the life of the object, and are restored afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace sonvale::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "home/.local/share"; }
  std::filesystem::path settings_dir() const { return data_home() / "Sonvale"; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

  // Environment for a child process started by the test.
  std::map<std::string, std::string> env() const;

 private:
  void set(const char* name, const std::string& value);
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file, creating its folders.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace sonvale::testing
