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

#include <optional>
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

// A stored column's text as the recording reads it: the fast reader above,
// else the general one; none when unreadable (such a column counts as
// absent, never as an error).
std::optional<std::vector<float>> peaks_from_text(std::string_view text);
std::optional<std::vector<Utterance>> utterances_from_text(std::string_view text);
std::optional<MeetingSummary> summary_from_text(std::string_view text);

// Whether a stored column's text is exactly what writing the value it reads
// as gives again (compact, keys in order, numbers and strings in the
// writer's form), so that a listing may copy it as it is. What this program
// stores always is; anything else is read and written anew.
bool is_canonical_peaks(std::string_view text);
bool is_canonical_utterances(std::string_view text);
bool is_canonical_summary(std::string_view text);

}  // namespace sonvale::column_json
