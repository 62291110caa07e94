/*
 * Builds a five-object PDF in one string, noting the byte offset where each object starts so that
 * the cross-reference table and startxref can be written from real positions.
 */
#include "support/pdf_fixture.h"

#include <cstdio>
#include <vector>

namespace sonvale::testing {

std::string one_page_pdf(const std::string& text) {
  std::string body = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto obj = [&](const std::string& s) {
    offsets.push_back(body.size());
    body += s;
  };
  const std::string stream = "BT /F1 24 Tf 72 720 Td (" + text + ") Tj ET";
  obj("1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n");
  obj("2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n");
  obj("3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 "
      "R >> >> >> endobj\n");
  obj("4 0 obj << /Length " + std::to_string(stream.size()) + " >> stream\n" + stream + "\nendstream endobj\n");
  obj("5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n");
  const size_t xref = body.size();
  body += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    // Readers find an entry by its number, so each must be exactly 20 bytes, counting the space
    // before the newline. Object 1 follows the 9-byte header line and gives "0000000009 00000 n ".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    body += line;
  }
  body += "trailer << /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return body;
}

}  // namespace sonvale::testing
