/*
 * Sends a recording in a single POST and turns the JSON answer into text. transcribe reads the
 * file, builds the address with listen_url, checks that the key may travel there and hands a 2xx
 * body to transcript_from_body. That relies on read_answer, where the Decode specializations fill
 * nested structs of optional fields, so an absent level gives an empty answer instead of an error.
 * The text comes from the utterances if there are any, otherwise from the plain transcript. The
 * chunked cloud path decodes its answers with read_answer too.
 */
#include "cloud/deepgram.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "cloud/client.h"
#include "core/decode.h"
#include "core/fs_util.h"
#include "core/http_client.h"
#include "core/text_util.h"
#include "library/recording_types.h"
#include "settings/paths.h"

namespace sonvale::deepgram {

namespace {

// These structs follow the nesting of the answer, so the plain transcript sits at
// results.channels[0].alternatives[0].transcript.
struct Alternative {
  std::optional<std::string> transcript;
};
struct Channel {
  std::optional<std::vector<Alternative>> alternatives;
};
struct Results {
  std::optional<std::vector<Channel>> channels;
  std::optional<std::vector<cloud_audio::Utt>> utterances;
};
struct Response {
  std::optional<Results> results;
};

}  // namespace

}  // namespace sonvale::deepgram

namespace sonvale {

// A specialization has to be declared in a namespace that encloses its primary template, so the
// deepgram namespace is closed around these. Inner types come first because the later ones decode
// them.
template <>
struct Decode<deepgram::Alternative> {
  static deepgram::Alternative from(const Json& v) {
    // A wrong type at one level fails the whole answer: read_answer catches the exception and
    // returns it as an Error.
    if (!v.is_object()) throw_invalid_type(v, "struct DeepgramAlternative");
    return {opt_field<std::string>(v, "transcript")};
  }
};
template <>
struct Decode<deepgram::Channel> {
  static deepgram::Channel from(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "struct DeepgramChannel");
    return {opt_field<std::vector<deepgram::Alternative>>(v, "alternatives")};
  }
};
template <>
struct Decode<deepgram::Results> {
  static deepgram::Results from(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "struct DeepgramResults");
    return {opt_field<std::vector<deepgram::Channel>>(v, "channels"),
            opt_field<std::vector<cloud_audio::Utt>>(v, "utterances")};
  }
};
template <>
struct Decode<deepgram::Response> {
  static deepgram::Response from(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "struct DeepgramResponse");
    return {opt_field<deepgram::Results>(v, "results")};
  }
};

}  // namespace sonvale

namespace sonvale::deepgram {

namespace {

// Percent-encoding of a query value: only the unreserved characters stay.
std::string encode_value(std::string_view s) {
  // Unlike cloud::form_urlencode, a space becomes "%20", "*" is encoded and "~" stays. Separators
  // are encoded too, so a model "a&b" becomes "a%26b" and can't add a parameter.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The text of Deepgram's own answer: one empty line before each change of
// speaker. The chunked cloud path (`cloud::chunked_speaker_text`) sets
// speakers apart by two; each keeps the form its transcripts were always
// stored in.
std::string deepgram_speaker_text(const std::vector<cloud_audio::Utt>& utts) {
  // Utterances "Hi" and "there" by speaker 0 and "Yes" by speaker 1 give "[Speaker
  // 0]\nHi\nthere\n\n[Speaker 1]\nYes".
  std::vector<std::string> lines;
  // Empty until the first heading is written, so that speaker 0 gets one as well.
  std::optional<uint32_t> last;
  for (const auto& u : utts) {
    if (!u.transcript) continue;
    auto line = text::trim(*u.transcript);
    // Blank utterances are skipped before the speaker is compared, so none leaves a heading
    // without text or splits one speaker's run.
    if (line.empty()) continue;
    // An utterance without a speaker number joins those of speaker 0.
    uint32_t speaker = u.speaker.value_or(0);
    if (!last || *last != speaker) {
      lines.push_back(fmt::format("\n[Speaker {}]", speaker));
      last = speaker;
    }
    lines.emplace_back(line);
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  // The first heading also starts with a line break; trimming removes it.
  return std::string(text::trim(joined));
}

}  // namespace

std::string api_base() { return cloud::base_from_environment("SONVALE_DEEPGRAM_BASE", kDefaultBase); }

std::string_view content_type(const std::filesystem::path& file) {
  const std::string ext = fs_util::extension(file);
  // The returned views point to string literals, so they stay valid after ext is gone.
  if (ext == "wav") return "audio/wav";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "ogg") return "audio/ogg";
  return "audio/webm";
}

Result<std::string> listen_url(std::string_view base, std::string_view model, std::string_view language) {
  auto url = cloud::endpoint(base, "/v1/listen");
  if (!url) return Error("The Deepgram address is not a usable http or https URL.");
  // The address from endpoint has no query, so the parameters can be appended directly. The
  // utterances option asks for the list that the speaker text is built from.
  return fmt::format("{}?model={}&language={}&diarize=true&utterances=true&punctuate=true&smart_format=true", *url,
                     encode_value(model), encode_value(language));
}

Result<Answer> read_answer(std::string_view body) {
  Response r;
  try {
    r = Decode<Response>::from(parse_json_strict(body));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  Answer a;
  // Valid JSON without results is a success with no utterances and an empty transcript.
  if (!r.results) return a;
  if (r.results->utterances) a.utterances = std::move(*r.results->utterances);
  const auto& channels = r.results->channels;
  if (channels && !channels->empty()) {
    const auto& alts = channels->front().alternatives;
    // Only the first channel and its first alternative count; further ones are ignored.
    if (alts && !alts->empty()) a.transcript = alts->front().transcript.value_or("");
  }
  return a;
}

Result<std::string> transcript_from_body(std::string_view body) {
  auto a = read_answer(body);
  if (!a) return Error("error decoding response body");
  if (!a->utterances.empty()) return deepgram_speaker_text(a->utterances);
  return std::move(a->transcript);
}

Result<std::string> transcribe(const std::filesystem::path& file, const std::string& api_key,
                               const std::string& language, const std::string& model) {
  auto audio = paths::read_file(file);
  if (!audio) return audio.error();
  auto url = listen_url(api_base(), model, language);
  if (!url) return url.error();
  // The check runs on the final address and before the key is put into a header.
  if (!http::credentials_allowed(*url))
    return Error(fmt::format("Refusing to send the Deepgram key without https to {}", http::redact_url(*url)));

  http::Request req;
  req.method = "POST";
  req.url = *url;
  req.headers.push_back({"Authorization", fmt::format("Token {}", api_key), true});
  req.headers.push_back({"Content-Type", std::string(content_type(file)), false});
  req.body = std::move(audio.value());
  req.redirects = http::same_origin_redirects();

  http::Transfer t(std::move(req));
  // The request has been moved into the transfer, so the message takes the address from url.
  if (!t.start()) return Error(fmt::format("error sending request for url ({})", *url));
  std::string body;
  if (t.status() < 200 || t.status() > 299) {
    // The body goes into the error text below; one that broke off is left out, and the status
    // still tells what happened.
    if (!t.read_to_end(body)) body.clear();
    return Error(fmt::format("Deepgram API error {}: {}", http::status_text(t.status()), body));
  }
  if (!t.read_to_end(body)) {
    // A transfer may have no failure recorded, hence the general wording as a fallback.
    std::string why = t.failure() ? t.failure()->message : std::string("the connection ended");
    return Error(fmt::format("error reading response body: {}", why));
  }
  return transcript_from_body(body);
}

}  // namespace sonvale::deepgram
