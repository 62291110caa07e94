// The documents of the maker's cloud service: the credit balance, the packs
// on sale, and the answer to one transcription upload.
//
// Reading is strict: one JSON value and nothing after it, no key twice in an
// object, required keys present, integers in range and without a fraction.
// Keys a record does not list are skipped. Every failure is one error text
// (the caller turns it into its own error and drops the text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace sonvale::cloud {

struct Rates {
  uint64_t live = 0;
  uint64_t live_multi = 0;
  uint64_t file = 0;
  uint64_t file_multi = 0;
};

struct Estimate {
  uint64_t live_seconds = 0;
  uint64_t file_seconds = 0;
};

struct Credits {
  int64_t balance_mc = 0;
  double balance_credits = 0;
  Rates rates_mc_per_sec;
  Estimate estimate;
  bool cloud_paused = false;
  std::optional<uint64_t> orv_mc_per_call;
};

struct CreditPack {
  std::string id;
  uint64_t credits = 0;
  double price_eur = 0;
  uint64_t live_seconds = 0;
  std::string checkout_url;
};

struct CreditPacks {
  std::vector<CreditPack> packs;
};

Result<Credits> parse_credits(std::string_view body);
Result<CreditPacks> parse_credit_packs(std::string_view body);

// The page's forms, with the service's own keys in the service's order;
// `orv_mc_per_call` and `cloud_paused` are always written.
Json to_json(const Credits& c);
Json to_json(const CreditPack& p);
Json to_json(const std::vector<CreditPack>& packs);

}  // namespace sonvale::cloud
