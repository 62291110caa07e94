// The tests' tiny whisper model as a file, for the browser tests that install
// it as an on-device model. Usage: write_tiny_whisper_model <path>. Prints the
// file's size in bytes, which their model catalogue needs.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "support/tiny_whisper_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_tiny_whisper_model <path>\n";
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const auto expected = sonvale::testing::tiny_whisper_model().size();
  sonvale::testing::write_tiny_whisper_model(path);
  std::error_code ec;
  const auto written = std::filesystem::file_size(path, ec);
  if (ec || written != expected) {
    std::cerr << "could not write " << path.string() << (ec ? ": " + ec.message() : std::string()) << "\n";
    return 1;
  }
  std::cout << written << "\n";
  return 0;
}
