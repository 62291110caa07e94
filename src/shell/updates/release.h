// What the update service says about a release, read without touching the
// network: the endpoint's address, version comparison and the release
// document. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace sonvale::updates {

// A semantic version (2.0.0). Build metadata is read and ignored, as the
// rules of precedence say.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // the dot-separated pre-release identifiers

  // None unless `text` is exactly MAJOR.MINOR.PATCH[-PRE][+BUILD].
  static std::optional<Version> parse(std::string_view text);
};
// <0, 0 or >0 by precedence.
int compare(const Version& a, const Version& b);

// The endpoint as the manager keeps it: `base` (SONVALE_API_BASE when set,
// else `fallback_base`) with "v1/updates/{{target}}/{{arch}}/{{current_version}}"
// resolved against it by the URL rules, the braces percent-encoded. A base
// that is not an absolute URL gives way to `fallback_base`. User info,
// query and fragment of the base do not survive.
std::string build_endpoint(const char* base, std::string_view fallback_base);

// The endpoint with each placeholder, plain or percent-encoded, replaced.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// A release found by a check.
struct Release {
  std::string version;               // as the service wrote it
  std::optional<std::string> notes;  // whole, as sent
  Json pub_date;                     // as sent; null when missing
  std::string url;                   // where the signed bundle is
  std::string signature;             // Base64 of a minisign signature file
};

// Reads the service's answer. `platform` names the entry of a `platforms`
// object ("linux-x86_64"). None when the release is not newer than
// `current`; an error (its text for the diagnostics only) when the document
// cannot be read, has no entry for this platform, or names a version that is
// not a semantic version.
Result<std::optional<Release>> read_release(std::string_view body, const Version& current,
                                            std::string_view platform);

// The notes cut to at most `max_bytes`, at the last character boundary at or
// below that length.
std::string_view cut_notes(std::string_view notes, size_t max_bytes);

}  // namespace sonvale::updates
