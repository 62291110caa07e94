// Cuts a streamed HTTP body into lines, whatever the sizes of its chunks.
//
// A line ends at a line feed; one carriage return before it goes with the
// terminator. Empty lines are dropped. A lone carriage return ends nothing.
// The bytes are kept until their line is complete, so a character split
// between two chunks comes back whole; each line is decoded as UTF-8 with
// invalid bytes replaced by U+FFFD. The buffer knows nothing of the event
// format above it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonvale::ai::sse {

class LineBuffer {
 public:
  // Appends a chunk and returns the complete lines it finished, in order.
  std::vector<std::string> push(std::string_view chunk);
  // Same, appending into `out` (cleared first) to reuse its storage.
  void push(std::string_view chunk, std::vector<std::string>& out);

  // Empties the buffer; returns the unterminated rest as one line, if any.
  std::vector<std::string> finish();

 private:
  std::string buf_;
};

}  // namespace sonvale::ai::sse
