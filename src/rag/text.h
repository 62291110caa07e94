// From a file to text, text to sentences and chunks, and the content hash.
// Pure functions: no state, no lock, no database. Chunk limits count bytes
// of UTF-8; the final cut keeps characters.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sonvale::rag {

inline constexpr size_t kWholeTextLimit = 1400;
inline constexpr size_t kPackingTarget = 1000;
inline constexpr size_t kWordPieceLimit = 1400;
inline constexpr size_t kFinalCutChars = 1400;

// "md", "markdown", "txt" or "pdf" after ASCII lower-casing; a name whose only
// dot is its first character, or that ends with a dot, has no extension.
bool is_supported_document(const std::filesystem::path& path);

// Markdown and text files whole as UTF-8, PDF files through the PDF reader;
// any other extension fails with "Formato no soportado para RAG: .<ext>".
Result<std::string> extract_document_text(const std::filesystem::path& path);

// Sentences end at ".", "!", "?" and line feed (kept with their sentence);
// each is trimmed and empty ones are dropped.
std::vector<std::string> split_sentences(std::string_view text);

std::vector<std::string> chunk_text(std::string_view text);

// SHA-256 as 64 lower-case hexadecimal characters.
std::string hash_bytes(std::string_view bytes);

}  // namespace sonvale::rag
