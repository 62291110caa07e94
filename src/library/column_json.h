// Fast readers for the JSON that the library keeps in database columns
// (preview peaks, utterances). Listing a large library reads thousands of
// these; building a JSON tree for each and decoding it again dominated the
// listing's time.
//
// Each reader accepts a plain subset of JSON (what this program writes,
// and common variations of spacing and number form) and returns false for
// anything else, including input that might be invalid. The caller then
// takes the general reader, so both always agree on what a text means.
#pragma once

#include <string_view>
#include <vector>

#include "library/recording_types.h"

namespace sonvale::column_json {

// The double nearest to a JSON number's text (what a correctly rounding
// reader gives), or false when `text` is not exactly one JSON number.
// Numbers of up to 19 significant digits and a small exponent take a fast
// exact path; the rest go through the general conversion.
bool parse_number(std::string_view text, double& out);

// A JSON array of numbers read as 32-bit floats.
bool read_number_list(std::string_view text, std::vector<float>& out);

// A JSON array of `Utterance` objects.
bool read_utterances(std::string_view text, std::vector<Utterance>& out);

}  // namespace sonvale::column_json
