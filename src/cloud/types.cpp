/*
 * Decodes the cloud service's JSON answers into plain records and writes those records back out as
 * JSON. Both public parsers share one template: it parses the text strictly, then hands the value
 * to the record's Decode specialisation, which reaches nested records through field. Decoders
 * report trouble by throwing, and the template turns that into an error result. The
 * specialisations stand before their first use, and nested ones before the records that hold them,
 * because C++ does not allow a template to be specialised after it has been instantiated.
 */
#include "cloud/types.h"

#include "core/decode.h"
#include "library/recording_types.h"

namespace sonvale {

template <>
struct Decode<cloud::Rates> {
  static cloud::Rates from(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "struct Rates");
    // The braces fill the struct by position, so this order must match the member order in
    // types.h. All four values have the same type, and a swap would compile without a word.
    return {field<uint64_t>(v, "live"), field<uint64_t>(v, "live_multi"), field<uint64_t>(v, "file"),
            field<uint64_t>(v, "file_multi")};
  }
};

template <>
struct Decode<cloud::Estimate> {
  static cloud::Estimate from(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "struct Estimate");
    return {field<uint64_t>(v, "live_seconds"), field<uint64_t>(v, "file_seconds")};
  }
};

template <>
struct Decode<cloud::Credits> {
  static cloud::Credits from(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "struct Credits");
    // Filled member by member because one key is conditional; cloud_paused keeps the struct's
    // false when its key is missing.
    cloud::Credits c;
    // The balance is signed, so a value such as -250 is accepted here, while the rates and
    // estimates are unsigned.
    c.balance_mc = field<int64_t>(v, "balance_mc");
    c.balance_credits = field<double>(v, "balance_credits");
    c.rates_mc_per_sec = field<cloud::Rates>(v, "rates_mc_per_sec");
    c.estimate = field<cloud::Estimate>(v, "estimate");
    // Absent means not paused, but a null is not a boolean.
    if (auto it = v.find("cloud_paused"); it != v.end()) c.cloud_paused = Decode<bool>::from(*it);
    c.orv_mc_per_call = opt_field<uint64_t>(v, "orv_mc_per_call");
    return c;
  }
};

template <>
struct Decode<cloud::CreditPack> {
  static cloud::CreditPack from(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "struct CreditPack");
    return {field<std::string>(v, "id"), field<uint64_t>(v, "credits"), field<double>(v, "price_eur"),
            field<uint64_t>(v, "live_seconds"), field<std::string>(v, "checkout_url")};
  }
};

template <>
struct Decode<cloud::CreditPacks> {
  static cloud::CreditPacks from(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "struct CreditPacks");
    return {field<std::vector<cloud::CreditPack>>(v, "packs")};
  }
};

}  // namespace sonvale

namespace sonvale::cloud {

namespace {

template <class T>
Result<T> parse(std::string_view body) {
  try {
    return Decode<T>::from(parse_json_strict(body));
  } catch (const std::exception& e) {
    // Syntax errors and wrong fields end up here alike, so a caller gets a whole record or one
    // text, not a half-filled record.
    return Error(e.what());
  }
}

}  // namespace

Result<Credits> parse_credits(std::string_view body) { return parse<Credits>(body); }
Result<CreditPacks> parse_credit_packs(std::string_view body) { return parse<CreditPacks>(body); }

Json to_json(const Credits& c) {
  Json j = Json::object();
  j["balance_mc"] = c.balance_mc;
  j["balance_credits"] = c.balance_credits;
  j["rates_mc_per_sec"] = Json{{"live", c.rates_mc_per_sec.live},
                               {"live_multi", c.rates_mc_per_sec.live_multi},
                               {"file", c.rates_mc_per_sec.file},
                               {"file_multi", c.rates_mc_per_sec.file_multi}};
  j["estimate"] = Json{{"live_seconds", c.estimate.live_seconds}, {"file_seconds", c.estimate.file_seconds}};
  j["cloud_paused"] = c.cloud_paused;
  // The key is written even when there is no value: 12 goes out as 12, an unset optional as null.
  j["orv_mc_per_call"] = c.orv_mc_per_call ? Json(*c.orv_mc_per_call) : Json(nullptr);
  return j;
}

Json to_json(const CreditPack& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["credits"] = p.credits;
  j["price_eur"] = p.price_eur;
  j["live_seconds"] = p.live_seconds;
  j["checkout_url"] = p.checkout_url;
  return j;
}

Json to_json(const std::vector<CreditPack>& packs) {
  // Starting from an explicit array makes an empty list go out as [] and not as null.
  Json a = Json::array();
  for (const auto& p : packs) a.push_back(to_json(p));
  return a;
}

}  // namespace sonvale::cloud
