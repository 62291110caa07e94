#include <cstdint>

#include "rag/pdf/pdf_module.h"

// Put into every program that reads PDFs by the build
// (cmake/EmbedModule.cmake).
extern "C" __attribute__((visibility("hidden"))) const char sonvale_pdf_module_image[];
extern "C" __attribute__((visibility("hidden"))) const uint64_t sonvale_pdf_module_image_size;

namespace sonvale::rag {

std::string_view pdf_module_image() { return {sonvale_pdf_module_image, sonvale_pdf_module_image_size}; }

}  // namespace sonvale::rag
