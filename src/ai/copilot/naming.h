// Recording titles as slugs (lower-case words without accents joined by
// "_"), in Spanish and English: cleaning a language model's answer into a
// short slug, judging whether it is worth keeping, and a title built from
// the transcript alone when no model helps.
//
// Pure text work: no state, no input or output, no failure; every function
// may be called from any thread. Texts are UTF-8; "characters" are Unicode
// scalar values, lower-casing is ICU's full lower-casing, and a character is
// alphanumeric when it is alphabetic or a number (Nd, Nl, No).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::ai::naming {

// Each character through the accent map (À..Ä to A, ñ to n, ç to c, ...);
// every other character is kept.
std::string strip_accents(std::string_view text);

// Lower-cased, accents stripped, runs of anything not alphanumeric become
// one "_", none at either end.
std::string to_snake_case(std::string_view text);

// The content words of an already lower-cased and folded text, in order:
// pieces between non-alphanumeric characters, at least 3 characters long,
// not stop words.
std::vector<std::string> tokenize(std::string_view folded);

// A title from the text's words: each word scores more the earlier it
// stands and each time it repeats, each neighbour pair scores 1.8; words
// are taken from the best keys until `max_words` are held (at least one).
// Equal scores keep the order in which their keys were first scored. Empty
// when the text has no content word.
std::string suggest_title(std::string_view text, size_t max_words);

// A model's answer without lead-in phrases ("aquí tienes", "here is", ...),
// quotes, a title label ("título:") and anything after its first line.
// Phrases and labels are cut only where a word ends, so an answer that
// starts with "Mirador" keeps it.
std::string clean_llm_title(std::string_view answer);

// The snake_case form without stop words and generic words, cut to
// `max_words` words.
std::string normalize_llm_slug(std::string_view text, size_t max_words);

// More than 2 bytes and at least two words that are not generic ("summary",
// "reunion", ...).
bool slug_is_useful_title(std::string_view slug);

}  // namespace sonvale::ai::naming
