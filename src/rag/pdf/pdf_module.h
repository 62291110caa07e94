// PDF text comes from poppler, which with its own libraries (NSS, the image
// codecs, fontconfig) is a large part of a start-up that never reads a PDF.
// It therefore lives in a module of its own, "sonvale-pdf.so", opened at the
// first PDF. The program carries the module's bytes and loads it from memory
// (paths::open_embedded_library), so it is always the one built with it. The
// module needs nothing of the program; its one entry, `sonvale_pdf_module`,
// returns a table whose interface number and program version must equal the
// program's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" {

struct SonvalePdfModule {
  uint32_t interface_version;   // kPdfModuleInterface of the module's build
  const char* program_version;  // SONVALE_VERSION of the module's build
  // The text of every page of the PDF in `data`, pages joined by '\n'.
  // False with `error` set when the PDF cannot be read or is locked.
  bool (*extract_text)(const char* data, size_t size, std::string* text, std::string* error);
};

}  // extern "C"

namespace sonvale::rag {

inline constexpr uint32_t kPdfModuleInterface = 1;
inline constexpr const char* kPdfModuleEntry = "sonvale_pdf_module";
inline constexpr const char* kPdfModuleFile = "sonvale-pdf.so";

// The module's file as the program carries it.
std::string_view pdf_module_image();

}  // namespace sonvale::rag
