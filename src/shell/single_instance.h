// One running instance per user: the first launch listens on a Unix socket
// named after the application identifier (in $XDG_RUNTIME_DIR, else in the
// settings folder); a later launch that reaches it ends at once. The running
// instance accepts such connections and ignores them.
#pragma once

#include <filesystem>
#include <string>

namespace sonvale {

class SingleInstance {
 public:
  enum class Outcome { Primary, AlreadyRunning, Unavailable };

  // Looks for a running instance; when none answers, becomes the one.
  // Call it before touching anything that only the one instance may use
  // (the database and its one-time import, the scratch folders).
  static Outcome acquire(const std::string& identifier);
  static std::filesystem::path socket_path(const std::string& identifier);
};

}  // namespace sonvale
