/*
 * Takes a document from disk to plain text, cuts such text into overlapping chunks, and hashes
 * bytes. Extraction picks its reader by the file's extension: text files are read and checked as
 * UTF-8, PDF files go to a separately opened reader module. Chunking tidies the lines, returns a
 * short text whole, and otherwise packs sentences into chunks, splitting an overlong sentence by
 * words. The PDF module is the one thing kept between calls.
 */
#include "rag/text.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <memory>

#include "core/fs_util.h"
#include "core/program_files.h"
#include "core/text_util.h"
#include "core/unique_fd.h"
#include "rag/pdf/pdf_module.h"
#include "settings/paths.h"

namespace sonvale::rag {

namespace {

std::string hex(const unsigned char* md, unsigned len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// The checks run from library to entry table to function, so that extract_pdf can call through the
// pointer without testing it again.
Result<const SonvalePdfModule*> open_pdf_module() {
  auto lib = paths::open_embedded_library(kPdfModuleFile, pdf_module_image());
  if (lib.handle == nullptr) return Error("the PDF reader could not be opened: " + lib.failure);
  auto table = paths::module_table<SonvalePdfModule>(lib, kPdfModuleEntry, kPdfModuleInterface);
  if (!table) return Error("the PDF reader cannot be used: " + table.error().text());
  if ((*table)->extract_text == nullptr) return Error("the PDF reader has no text function");
  return table;
}

Result<std::string> extract_pdf(const std::filesystem::path& path) {
  // Read here so that a missing or unreadable file gives the system's text.
  auto bytes = paths::read_file(path);
  if (!bytes) return bytes.error();
  // Opened at the first PDF and kept, as a linked library would be.
  static const Result<const SonvalePdfModule*> reader = open_pdf_module();
  // A failed opening is kept as well, so later PDFs get the same error without another attempt.
  if (!reader) return reader.error();
  std::string text, error;
  if (!(*reader)->extract_text(bytes->data(), bytes->size(), &text, &error)) return Error(error);
  return text;
}

// ICU's decoding macros give a negative value for ill-formed bytes; those count as part of a word.
bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Whitespace-separated words of `s`.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0, start = -1;
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (is_white(c)) {
      if (start >= 0) out.push_back(s.substr(start, at - start));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool is_supported_document(const std::filesystem::path& path) {
  const std::string ext = fs_util::extension(path);
  if (ext.empty() || !text::is_valid_utf8(ext)) return false;
  const std::string lower = text::ascii_lower(ext);
  return lower == "md" || lower == "markdown" || lower == "txt" || lower == "pdf";
}

Result<std::string> extract_document_text(const std::filesystem::path& path) {
  const std::string raw_ext = fs_util::extension(path);
  // An extension that is not valid UTF-8 becomes empty and falls through to the format error,
  // which keeps its raw bytes out of the message.
  const std::string ext = text::is_valid_utf8(raw_ext) ? text::to_lower(raw_ext) : std::string();
  if (ext == "md" || ext == "markdown" || ext == "txt") {
    auto out = paths::read_file(path);
    if (!out) return out.error();
    if (!text::is_valid_utf8(*out)) return Error("stream did not contain valid UTF-8");
    return std::move(*out);
  }
  if (ext == "pdf") return extract_pdf(path);
  return Error("Formato no soportado para RAG: ." + ext);
}

// The end marks are single ASCII bytes, which UTF-8 does not use inside longer characters, so a
// cut cannot split one. Repeated marks each end a piece: "Wait..." gives "Wait.", "." and ".".
std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> out;
  auto keep = [&](std::string_view piece) {
    auto t = text::trim(piece);
    if (!t.empty()) out.emplace_back(t);
  };
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' || c == '!' || c == '?' || c == '\n') {
      keep(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  keep(text.substr(start));
  return out;
}

std::vector<std::string> chunk_text(std::string_view text) {
  // Normalise: trimmed, non-empty lines joined by single line feeds.
  std::string norm;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) {
      if (!norm.empty()) norm += '\n';
      norm += line;
    }
    pos = nl + 1;
  }
  if (norm.empty()) return {};
  if (norm.size() <= kWholeTextLimit) return {norm};

  std::vector<std::string> chunks;
  std::vector<std::string> group;
  size_t running = 0;
  for (auto& s : split_sentences(norm)) {
    const size_t len = s.size();
    if (len > kWholeTextLimit) {
      if (!group.empty()) {
        chunks.push_back(join(group, " "));
        group.clear();
        running = 0;
      }
      std::string buf;
      for (auto w : words_of(s)) {
        // `buf` already ends with a space, so 1395 bytes and a word of 5 reach 1400 and start a
        // new piece.
        if (!buf.empty() && buf.size() + w.size() >= kWordPieceLimit) {
          chunks.emplace_back(text::trim(buf));
          buf.clear();
        }
        buf += w;
        buf += ' ';
      }
      if (!buf.empty()) chunks.emplace_back(text::trim(buf));
      continue;
    }
    // `running` counts one extra byte per sentence for the joining space. With sentences of 400,
    // 500 and 300 bytes, the first two bring it to 902 and the third would make 1202, so the first
    // two become a chunk. The 500-byte one is repeated at the start of the next, and `running`
    // goes to 501, then 802.
    if (!group.empty() && running + len >= kPackingTarget) {
      chunks.push_back(join(group, " "));
      std::string last = std::move(group.back());
      group.clear();
      running = last.size() + 1;
      group.push_back(std::move(last));
    }
    group.push_back(std::move(s));
    running += len + 1;
  }
  if (!group.empty()) chunks.push_back(join(group, " "));

  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (auto& c : chunks) {
    // The test counts bytes and the cut counts characters, so a chunk with multi-byte characters
    // may stay above 1400 bytes.
    if (c.size() > kWholeTextLimit) c = std::string(text::take_chars(c, kFinalCutChars));
    if (text::trim(c).empty()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::string hash_bytes(std::string_view bytes) {
  // SHA-256 fills 32 of these bytes and sets `len` to match.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

}  // namespace sonvale::rag
