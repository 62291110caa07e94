// Extraction, sentences, chunking and the content hash.
#include <gtest/gtest.h>

#include "rag/text.h"
#include "rag_fixtures.h"
#include "support/pdf_fixture.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

using namespace rag_test;

// Follows a document from file to text, sentences, chunks and hash, testing each stage by itself.
// Splitting, chunking and hashing get strings whose lengths sit on or next to the limits, partly
// built with this helper, which counts the full stop in the length. Extraction reads small files
// written to a temporary home.
std::string sentence(size_t bytes, char fill = 'a') { return std::string(bytes - 1, fill) + "."; }

TEST(RagText, SplitSentences) {
  using V = std::vector<std::string>;
  EXPECT_EQ(rag::split_sentences("Hola. ¿Qué tal?\nBien!  resto "), (V{"Hola.", "¿Qué tal?", "Bien!", "resto"}));
  // A full stop ends a sentence wherever it stands, even inside a number; in the next check every
  // further dot becomes a sentence of its own.
  EXPECT_EQ(rag::split_sentences("Pi is 3.14"), (V{"Pi is 3.", "14"}));
  EXPECT_EQ(rag::split_sentences("Wait... ok"), (V{"Wait.", ".", ".", "ok"}));
  EXPECT_EQ(rag::split_sentences(" \n \n"), V{});
}

TEST(RagText, Chunking) {
  // 700 two-byte letters fit; 701 do not.
  std::string two_byte_700, two_byte_701;
  for (int i = 0; i < 700; ++i) two_byte_700 += "é";
  two_byte_701 = two_byte_700 + "é";
  std::string lines_1400 = std::string(699, 'a') + "\n" + std::string(700, 'b');  // 1,400 bytes
  // One byte more than the string above, 700 + 1 + 700, which moves the text from being kept
  // whole, line break included, to being packed from sentences.
  std::string lines_1401 = std::string(700, 'a') + "\n" + std::string(700, 'b');

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  std::string s600a = sentence(600, 'a'), s600b = sentence(600, 'b'), s600c = sentence(600, 'c');
  // Packed chunks open with the last sentence of the one before: 600-byte sentences a, b, c give
  // a, then a b, then b c, the latter two 1,201 bytes each. In the 1,401-byte case the repeated
  // line, a space and the second line make 1,401 characters, and the final cut drops the last b.
  const Case cases[] = {
      {"empty", "", {}},
      {"blank lines", "  \n\t\n \r\n", {}},
      {"crlf like lf", "one\r\n  two  \r\n\r\nthree", {"one\ntwo\nthree"}},
      {"1400 bytes whole", lines_1400, {lines_1400}},
      {"1401 bytes packed", lines_1401,
       {std::string(700, 'a'), (std::string(700, 'a') + " " + std::string(700, 'b')).substr(0, 1400)}},
      {"700 two-byte letters", two_byte_700, {two_byte_700}},
      {"600-byte sentences overlap", s600a + " " + s600b + " " + s600c,
       {s600a, s600a + " " + s600b, s600b + " " + s600c}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(rag::chunk_text(tc.text), tc.expected);
  }
  // 1,402 bytes are packed: one over-long word, kept whole by the final cut
  // since it has fewer than 1,400 characters.
  EXPECT_EQ(rag::chunk_text(two_byte_701), std::vector<std::string>{two_byte_701});
}

TEST(RagText, LongSentences) {
  // No white space: one piece, cut to 1,400 characters.
  auto solid = rag::chunk_text(std::string(3000, 'x'));
  // The letters past the first 1,400 do not form a second chunk.
  ASSERT_EQ(solid.size(), 1u);
  EXPECT_EQ(solid[0], std::string(1400, 'x'));

  // Short sentences, then a long one of words: packed chunks first, then
  // word pieces under 1,400 bytes; the last short sentence is not repeated.
  std::string shorts;
  // Numbers from 100 up keep all sentences at 27 bytes with their space, 1,080 in total, and make
  // 139 the last one.
  for (int i = 0; i < 40; ++i) shorts += "Short sentence number " + std::to_string(100 + i) + ". ";
  std::string words;
  while (words.size() < 3000) words += "word ";
  auto chunks = rag::chunk_text(shorts + words);
  // About 3,000 bytes of words in pieces under 1,400 need at least three, and the short sentences
  // at least one more.
  ASSERT_GE(chunks.size(), 4u);
  size_t first_piece = 0;
  while (first_piece < chunks.size() && !chunks[first_piece].starts_with("word")) ++first_piece;
  ASSERT_LT(first_piece, chunks.size());
  EXPECT_NE(chunks[first_piece - 1].find("Short sentence number 139."), std::string::npos);
  for (size_t i = first_piece; i < chunks.size(); ++i) {
    EXPECT_LT(chunks[i].size(), 1400u);
    EXPECT_EQ(chunks[i].find("Short"), std::string::npos);
  }
  // The input has no line breaks, so one found here could only come from the joining.
  for (const auto& c : chunks) EXPECT_EQ(c.find('\n'), std::string::npos);
}

TEST(RagText, Extraction) {
  testing::TempHome home;
  auto dir = home.home() / "docs";
  testing::write_text(dir / "ARCHIVO.MD", "# Título\n");
  testing::write_text(dir / "notes.Markdown", "n");
  testing::write_text(dir / "report.docx", "x");
  testing::write_text(dir / "README", "x");
  testing::write_text(dir / "bad.txt", std::string("ok \xff\xfe"));
  // The extension is matched without regard to case, and the text comes back unchanged with its
  // final line break.
  EXPECT_EQ(must(rag::extract_document_text(dir / "ARCHIVO.MD")), "# Título\n");
  EXPECT_EQ(must(rag::extract_document_text(dir / "notes.Markdown")), "n");
  EXPECT_EQ(error_of(rag::extract_document_text(dir / "report.docx")), "Formato no soportado para RAG: .docx");
  // With no extension to show, the message ends in the bare dot.
  EXPECT_EQ(error_of(rag::extract_document_text(dir / "README")), "Formato no soportado para RAG: .");
  EXPECT_EQ(error_of(rag::extract_document_text(dir / "bad.txt")), "stream did not contain valid UTF-8");
  // The extension is a supported one, so the error comes from reading the file and not from the
  // format check.
  EXPECT_EQ(error_of(rag::extract_document_text(dir / "missing.md")), "No such file or directory");
  testing::write_text(dir / "broken.pdf", "not a pdf at all");
  auto pdf = rag::extract_document_text(dir / "broken.pdf");
  EXPECT_FALSE(pdf);
}

TEST(RagText, PdfText) {
  testing::TempHome home;
  testing::write_text(home.home() / "doc.PDF", testing::one_page_pdf("Hello PDF"));
  auto text = must(rag::extract_document_text(home.home() / "doc.PDF"));
  // Looks for the phrase instead of comparing the whole text, so white space added by the
  // extraction does no harm.
  EXPECT_NE(text.find("Hello PDF"), std::string::npos) << text;
}

TEST(RagText, Hash) {
  EXPECT_EQ(rag::hash_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The hash covers the raw bytes, so files that differ only in line endings count as different
  // documents although they chunk alike.
  EXPECT_NE(rag::hash_bytes("line\r\n"), rag::hash_bytes("line\n"));
}

}  // namespace
}  // namespace sonvale
