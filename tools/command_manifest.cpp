// Build-time tool: writes the router's list of commands (name, mode and the
// argument keys each declares) as the manifest that the page's wrappers are
// checked against. tests/commands/manifest_test.cpp fails when the committed
// file and the router differ; `cmake --build build --target command_manifest`
// runs this tool to rewrite it.
#include <fstream>
#include <iostream>

#include "commands/registry.h"
#include "core/app.h"
#include "core/router.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: command_manifest <commands.manifest.json>\n";
    return 2;
  }
  sonvale::App app;
  sonvale::Router router(app);
  try {
    sonvale::register_all_commands(router);
  } catch (const std::exception& e) {
    std::cerr << "command_manifest: " << e.what() << "\n";
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << router.manifest().dump(2) << "\n";
  out.close();
  if (!out) {
    std::cerr << "command_manifest: could not write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
