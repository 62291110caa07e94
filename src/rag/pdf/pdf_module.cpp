// The PDF module (see pdf_module.h): poppler's text of each page.
#include "rag/pdf/pdf_module.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

// poppler reports its problems through one process-wide function; each
// thread collects its own so that two extractions never mix their messages,
// and nothing reaches the terminal.
thread_local std::string* pdf_messages = nullptr;

void collect_pdf_message(const std::string& msg, void*) {
  if (pdf_messages == nullptr) return;
  if (!pdf_messages->empty()) *pdf_messages += "; ";
  *pdf_messages += msg;
}

std::once_flag installed;

bool extract_text(const char* data, size_t size, std::string* text, std::string* error) {
  std::call_once(installed, [] { poppler::set_debug_error_function(collect_pdf_message, nullptr); });
  std::string messages;
  pdf_messages = &messages;
  struct Reset {
    ~Reset() { pdf_messages = nullptr; }
  } reset;
  try {
    std::vector<char> bytes(data, data + size);
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&bytes));
    if (!doc) {
      *error = messages.empty() ? std::string("could not read the PDF") : messages;
      return false;
    }
    if (doc->is_locked()) {
      *error = "the PDF is protected by a password";
      return false;
    }
    std::string out;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      auto utf8 = page->text().to_utf8();
      if (i > 0) out += '\n';
      out.append(utf8.begin(), utf8.end());
    }
    *text = std::move(out);
    return true;
  } catch (const std::exception& e) {  // no memory for a large document
    *error = e.what();
    return false;
  }
}

constexpr SonvalePdfModule kTable{sonvale::rag::kPdfModuleInterface, SONVALE_VERSION, &extract_text};

}  // namespace

extern "C" __attribute__((visibility("default"))) const SonvalePdfModule* sonvale_pdf_module() { return &kTable; }
