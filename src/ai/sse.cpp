/*
 * Gathers bytes in one buffer and hands out each line once its line feed has arrived; after the
 * last push, finish gives up whatever had no line feed.
 */
#include "ai/sse.h"

#include <cstring>

#include "core/text_util.h"

namespace sonvale::ai::sse {

namespace {

void take_line(std::string_view line, std::vector<std::string>& out) {
  // Done before the test for emptiness, so that a line holding just "\r" is dropped as blank.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty()) out.push_back(text::utf8_lossy(line));
}

}  // namespace

std::vector<std::string> LineBuffer::push(std::string_view chunk) {
  std::vector<std::string> out;
  push(chunk, out);
  return out;
}

void LineBuffer::push(std::string_view chunk, std::vector<std::string>& out) {
  out.clear();
  // Only the new bytes can hold a line feed: the buffer never keeps one.
  const size_t old = buf_.size();
  buf_.append(chunk);
  const char* data = buf_.data();
  size_t start = 0;
  size_t from = old;
  while (from < buf_.size()) {
    const void* nl = std::memchr(data + from, '\n', buf_.size() - from);
    if (nl == nullptr) break;
    const size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - data);
    take_line(std::string_view(data + start, pos - start), out);
    start = pos + 1;
    from = start;
  }
  // One erase after the loop moves the tail once, however many lines were cut: "ab" held plus
  // "c\nd" gives "abc" and keeps "d".
  if (start > 0) buf_.erase(0, start);
}

std::vector<std::string> LineBuffer::finish() {
  std::string rest;
  rest.swap(buf_);
  std::vector<std::string> out;
  take_line(rest, out);
  return out;
}

}  // namespace sonvale::ai::sse
