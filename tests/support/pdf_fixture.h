// A small valid PDF for the tests that read one.
#pragma once

#include <string>

namespace sonvale::testing {

// A one-page PDF showing `text` (printable ASCII without parentheses or
// backslashes) in Helvetica, with a correct cross-reference table.
std::string one_page_pdf(const std::string& text);

}  // namespace sonvale::testing
