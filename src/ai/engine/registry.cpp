/*
 * Downloads the library page, cuts model families out of its HTML by plain text search, and scores
 * them against a machine's RAM and VRAM. fetch_registry tries memory, then the cache file, then
 * the site; a page that yields entries is written to the file before it replaces the copy in
 * memory. Ranking is a separate, stateless step on the returned entries: each tag gets a memory
 * estimate and a fit verdict, the tags are sorted, the best one feeds the family's score, and
 * labels are given once the families are in final order. The only state shared between calls is
 * the guarded memory copy and the file on disk.
 */
#include "ai/engine/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "ai/engine/files.h"
#include "core/environment.h"
#include "core/http_client.h"
#include "core/text_util.h"
#include "settings/paths.h"

namespace sonvale::ai::registry {

namespace {

constexpr size_t kMaxFamilies = 100;
constexpr uint64_t kFreshSeconds = 86400;
constexpr std::string_view kUserAgent = "Mozilla/5.0 sonvale-registry/1.0";

// The search resumes after the inserted text, so a replacement that contains the pattern, such as
// "&" for "&amp;", is not scanned again. `from` must not be empty: an empty pattern matches at
// every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

uint64_t now_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// The texts between `marker`...">" and the next "</span>", from the start of
// the block, trimmed and decoded.
std::vector<std::string> badge_texts(std::string_view block, std::string_view marker) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t m = block.find(marker, from);
    if (m == std::string_view::npos) break;
    // Searching for ">" from the end of the marker lets other attributes follow it in the same
    // tag. A badge that is not closed ends the scan, and the texts found before it are kept.
    size_t gt = block.find('>', m + marker.size());
    if (gt == std::string_view::npos) break;
    size_t end = block.find("</span>", gt + 1);
    if (end == std::string_view::npos) break;
    out.push_back(clean_html(text::trim(block.substr(gt + 1, end - gt - 1))));
    from = end;
  }
  return out;
}

// The "C" locale, for reading numbers: the window layer switches the process
// to the desktop's locale, whose decimal point may be a comma.
locale_t c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// A whole text as a decimal number, as a strict parser reads it: no white
// space, no hexadecimal.
template <class F>
std::optional<F> parse_decimal(std::string_view s) {
  // strtod and strtof skip leading white space and accept hexadecimal by themselves, so both have
  // to be turned away before the call.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) return std::nullopt;
  // The C functions need a terminating zero, which a string_view does not promise.
  std::string copy(s);
  char* end = nullptr;
  F v;
  if constexpr (std::is_same_v<F, float>) v = strtof_l(copy.c_str(), &end, c_locale());
  else v = strtod_l(copy.c_str(), &end, c_locale());
  // The end pointer must reach the end of the copy, which rejects trailing text ("12x") and input
  // with no number at all. "inf" and "nan" still pass, so callers must cope with them.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

// Truncation toward zero into an integer type, saturating; NaN gives 0.
template <class I, class F>
I saturating_cast(F v) {
  if (std::isnan(v)) return 0;
  // Converting an out-of-range floating value to an integer is undefined, so the limits are tested
  // first. The upper test uses >= because the maximum may round up in F: for uint64_t as a double
  // it becomes 2^64, which no longer fits.
  if (v <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// Signed overflow is undefined in C++; adding as unsigned wraps round instead, which keeps extreme
// scores well defined.
int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

uint32_t saturating_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// tag_score indexes this table with the numeric value of the fit verdict, so its order and length
// must follow that enum.
constexpr std::array<int32_t, 5> kVerdictWeights = {3000, 2400, 1100, 300, -8000};

}  // namespace

// Only these five entities are decoded; others, and any tags inside the text, stay as they are.
// Trimming comes last.
std::string clean_html(std::string_view s) {
  std::string out(s);
  replace_all(out, "&amp;", "&");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  return std::string(text::trim(out));
}

// The result is a view into `s` and is valid only as long as that text lives. The end mark is
// looked for only after the start mark, and adjacent marks give an empty view, not none.
std::optional<std::string_view> find_between(std::string_view s, std::string_view start, std::string_view end) {
  size_t a = s.find(start);
  if (a == std::string_view::npos) return std::nullopt;
  a += start.size();
  size_t b = s.find(end, a);
  if (b == std::string_view::npos) return std::nullopt;
  return s.substr(a, b - a);
}

// A suffix letter scales the number: "1.5M" gives 1.5 times 1e6, so 1500000. Text that is not a
// plain decimal once the suffix is gone, such as "1,234", counts as 0, which puts the family at
// the end of the pull order.
uint64_t parse_pull_count(std::string_view display) {
  std::string_view t = text::trim(display);
  if (t.empty()) return 0;
  double mult = 1;
  switch (t.back()) {
    case 'B': case 'b': case 'G': case 'g': mult = 1e9; break;
    case 'K': case 'k': mult = 1e3; break;
    case 'M': case 'm': mult = 1e6; break;
    default: break;
  }
  // A multiplier other than 1 means that a suffix letter was recognised and must go before
  // parsing.
  if (mult != 1) t.remove_suffix(1);
  auto v = parse_decimal<double>(t);
  if (!v) return 0;
  double x = mult * *v;
  if (std::isnan(x) || x <= 0) return 0;
  return saturating_cast<uint64_t>(x);
}

// "7B" gives 7 and "0.5b" gives 0.5. A size that is not a decimal after one trailing "b" is
// dropped, such as "8x7b" or "latest", gives none, and ranking then uses fixed memory figures for
// it.
std::optional<float> parse_params_b(std::string_view size) {
  std::string lower = text::ascii_lower(size);
  if (!lower.empty() && lower.back() == 'b') lower.pop_back();
  return parse_decimal<float>(lower);
}

std::vector<RegistryEntry> extract_entries(std::string_view html) {
  constexpr std::string_view kMarker = "x-test-model";
  std::vector<size_t> starts;  // just after each counted marker
  for (size_t pos = html.find(kMarker); pos != std::string_view::npos; pos = html.find(kMarker, pos + 1)) {
    size_t after = pos + kMarker.size();
    if (after < html.size()) {
      char c = html[after];
      // The marker is also the beginning of longer attribute names such as "x-test-model-title".
      // Counting those would split one card into several blocks.
      if (c == '-' || c == '_' || (c >= 'a' && c <= 'z')) continue;
    }
    starts.push_back(after);
  }
  std::vector<RegistryEntry> out;
  for (size_t i = 0; i < starts.size(); ++i) {
    // A block runs up to just past the next card's marker, so searches in it cannot pick up the
    // next card's contents. The last block runs to the end of the page.
    size_t end = i + 1 < starts.size() ? starts[i + 1] : html.size();
    std::string_view block = html.substr(starts[i], end - starts[i]);

    constexpr std::string_view kTitle = "x-test-model-title title=\"";
    size_t t = block.find(kTitle);
    // A card without a complete title has no name to show or rank by, so it is left out; the other
    // fields are optional.
    if (t == std::string_view::npos) continue;
    size_t name_start = t + kTitle.size();
    size_t q = block.find('"', name_start);
    if (q == std::string_view::npos) continue;

    RegistryEntry e;
    e.name = std::string(block.substr(name_start, q - name_start));
    if (auto s = find_between(block, "text-md\">", "</p>")) e.summary = clean_html(*s);
    for (auto& c : badge_texts(block, "x-test-capability"))
      if (!c.empty() && c.size() < 32) e.capabilities.push_back(std::move(c));
    // std::unique removes only neighbouring duplicates, so the list has to be sorted first.
    std::sort(e.capabilities.begin(), e.capabilities.end());
    e.capabilities.erase(std::unique(e.capabilities.begin(), e.capabilities.end()), e.capabilities.end());
    for (auto& s : badge_texts(block, "x-test-size")) {
      if (s.empty()) continue;
      // Sizes keep their page order, so only a repeat directly after its twin is dropped: 7b, 7b,
      // 13b becomes 7b, 13b.
      if (!e.tags.empty() && e.tags.back().size == s) continue;
      RegistryTag tag;
      // The number is parsed before the text is moved into the tag, since the move leaves `s`
      // without a dependable value.
      tag.params_b = parse_params_b(s);
      tag.size = std::move(s);
      e.tags.push_back(std::move(tag));
    }
    if (auto p = find_between(block, "x-test-pull-count>", "</span>")) e.pull_count_display = clean_html(text::trim(*p));
    e.pull_count = parse_pull_count(e.pull_count_display);
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RegistryEntry& a, const RegistryEntry& b) { return a.pull_count > b.pull_count; });
  // Cutting after the sort means that the families dropped are the least pulled.
  if (out.size() > kMaxFamilies) out.resize(kMaxFamilies);
  return out;
}

// A copy exactly 86400 seconds old is already stale. With fetched_at 1000 and now 900 the
// difference wraps to 2^64 - 100, far above the limit.
bool is_fresh(uint64_t fetched_at, uint64_t now) { return now - fetched_at < kFreshSeconds; }

Json to_json(const RegistryTag& t) {
  Json j = Json::object();
  j["paramsB"] = t.params_b ? json_f32(*t.params_b) : Json(nullptr);
  j["size"] = t.size;
  return j;
}

// The cache file and the ranked output both use these keys, and parse_cache reads them back, so a
// renamed key must change there too and makes existing cache files unreadable.
Json to_json(const RegistryEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["summary"] = e.summary;
  j["capabilities"] = e.capabilities;
  Json tags = Json::array();
  for (const auto& t : e.tags) tags.push_back(to_json(t));
  j["tags"] = std::move(tags);
  j["pullCountDisplay"] = e.pull_count_display;
  j["pullCount"] = e.pull_count;
  return j;
}

std::string cache_text(const CacheFile& c) {
  Json j = Json::object();
  j["fetched_at"] = c.fetched_at;
  Json entries = Json::array();
  for (const auto& e : c.entries) entries.push_back(to_json(e));
  j["entries"] = std::move(entries);
  return j.dump();
}

// All or nothing: an exception from any entry discards the whole text, so callers get either a
// complete list or none, never part of one.
std::optional<CacheFile> parse_cache(const std::string& text) {
  try {
    Json j = parse_json(text);
    CacheFile c;
    c.fetched_at = j.at("fetched_at").get<uint64_t>();
    for (const auto& ej : j.at("entries")) {
      RegistryEntry e;
      e.name = ej.at("name").get<std::string>();
      e.summary = ej.at("summary").get<std::string>();
      e.capabilities = ej.at("capabilities").get<std::vector<std::string>>();
      for (const auto& tj : ej.at("tags")) {
        RegistryTag t;
        t.size = tj.at("size").get<std::string>();
        if (const Json* p = member(tj, "paramsB")) t.params_b = p->get<float>();
        e.tags.push_back(std::move(t));
      }
      e.pull_count_display = ej.at("pullCountDisplay").get<std::string>();
      e.pull_count = ej.at("pullCount").get<uint64_t>();
      c.entries.push_back(std::move(e));
    }
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- ranking ----

Json RankedRegistryTag::to_json() const {
  Json j = Json::object();
  j["paramsB"] = tag.params_b ? json_f32(*tag.params_b) : Json(nullptr);
  j["size"] = tag.size;
  j["minRamMb"] = min_ram_mb;
  j["minVramMb"] = min_vram_mb;
  j["fit"] = fit.to_json();
  return j;
}

Json RankedRegistryEntry::to_json() const {
  // The namespace is spelled out because this member, also called to_json, hides the free
  // function. The entry's "tags" stay in page order beside "tagsWithFit", which is sorted best
  // first.
  Json j = registry::to_json(entry);
  Json tags = Json::array();
  for (const auto& t : tags_with_fit) tags.push_back(t.to_json());
  j["tagsWithFit"] = std::move(tags);
  j["bestTag"] = best_tag ? Json(*best_tag) : Json(nullptr);
  j["recommendationLabel"] = recommendation_label;
  j["recommendationReason"] = recommendation_reason;
  j["sortScore"] = sort_score;
  return j;
}

// Verdict weight plus a size bonus, minus 12 points per unit of params_b. A 7b tag with verdict
// Gpu scores 3000 + 550 - 84 = 3466; a 70b one scores 3000 - 500 - 840 = 1660. The verdict does
// not settle the order alone: 7b at GpuTight (2866) beats 0.5b at Gpu (2744). A tag of unknown
// size gets the bare weight.
int32_t tag_score(const RankedRegistryTag& t) {
  int32_t weight = kVerdictWeights[static_cast<size_t>(t.fit.verdict)];
  int32_t bonus = 0;
  int32_t penalty = 0;
  if (auto p = t.tag.params_b) {
    float b = *p;
    if (b >= 3.0f && b <= 9.0f) bonus = 550;
    else if (b >= 1.5f && b < 3.0f) bonus = 250;
    else if (b > 9.0f && b <= 14.0f) bonus = 250;
    else if (b < 1.5f) bonus = -250;
    else if (b > 14.0f) bonus = -500;
    penalty = saturating_cast<int32_t>(b * 12.0f);
  }
  return wrapping_add(wrapping_add(weight, bonus), -penalty);
}

// Adds name, capability and popularity points to the best tag's score. For "llama3.2" with a 3b
// tag at Gpu and 1000000 pulls: 3514 for the tag, 3*120 + 2*40 = 440 for the version, 620 for the
// prefix, 220 for "llama" and 6*45 = 270 for pulls, 5064 in all. A family without tags starts at
// -4000.
int32_t entry_score(const RegistryEntry& e, const RankedRegistryTag* best) {
  int32_t score = best ? tag_score(*best) : -4000;

  // Version: the first run of digits and dots in the name.
  const std::string& name = e.name;
  size_t d = name.find_first_of("0123456789");
  if (d != std::string::npos) {
    size_t end = name.find_first_not_of("0123456789.", d);
    std::string_view run = std::string_view(name).substr(d, end == std::string::npos ? std::string::npos : end - d);
    std::vector<int32_t> parts;
    size_t from = 0;
    // The bound is inclusive so that the piece after a final dot is visited too; `from` then
    // becomes size + 1 and the loop ends.
    while (from <= run.size()) {
      size_t dot = run.find('.', from);
      if (dot == std::string_view::npos) dot = run.size();
      std::string_view piece = run.substr(from, dot - from);
      int32_t v = 0;
      if (!piece.empty()) {
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        // Empty pieces and numbers too large for int32_t are skipped without leaving a gap, so the
        // next valid piece takes their place: "3..2" reads as 3 and 2.
        if (ec == std::errc() && p == piece.data() + piece.size()) parts.push_back(v);
      }
      from = dot + 1;
    }
    int32_t x = parts.size() > 0 ? parts[0] : 0;
    int32_t y = parts.size() > 1 ? parts[1] : 0;
    // Multiplying as unsigned keeps a very large number in a name from overflowing a signed type.
    score = wrapping_add(score, static_cast<int32_t>(static_cast<uint32_t>(x) * 120u + static_cast<uint32_t>(y) * 40u));
  }

  const std::string lower = text::to_lower(name);
  // The first matching prefix wins, so a longer prefix must stand before its shorter form: with
  // "qwen3" first, "qwen3.5" would get 420 instead of 800.
  static constexpr std::pair<std::string_view, int32_t> kFamilies[] = {
      {"qwen3.5", 800}, {"qwen3", 420},   {"qwen2.5", 500}, {"llama3.2", 620},
      {"llama3.1", 520}, {"mistral", 420}, {"gemma3", 460}, {"gemma2", 360},
  };
  for (const auto& [prefix, bonus] : kFamilies) {
    if (lower.starts_with(prefix)) {
      score = wrapping_add(score, bonus);
      break;
    }
  }
  auto has = [&lower](std::string_view w) { return lower.find(w) != std::string::npos; };
  // These words may stand anywhere in the name and add to the prefix bonus, so "qwen3" collects
  // 420 + 220. Each test counts once, however many of its words match.
  if (has("qwen") || has("llama") || has("mistral")) score = wrapping_add(score, 220);
  if (has("gemma") || has("phi")) score = wrapping_add(score, 120);
  if (has("coder") || has("vision") || has("embed")) score = wrapping_add(score, -450);
  bool thinking = has("deepseek-r1");
  for (const auto& c : e.capabilities) thinking = thinking || text::ascii_lower(c) == "thinking";
  if (thinking) score = wrapping_add(score, -280);
  // The logarithm of 0 is minus infinity, so families without a known count get no popularity
  // points. Each tenfold rise in pulls is worth 45.
  if (e.pull_count > 0)
    score = wrapping_add(score, saturating_cast<int32_t>(std::log10(static_cast<double>(e.pull_count)) * 45.0));
  return score;
}

std::string recommendation_reason(const RankedRegistryTag* best) {
  if (!best) return "No clear installable tags; use it only if you already know the model.";
  const std::string& s = best->tag.size;
  switch (best->fit.verdict) {
    case catalog::FitVerdict::Gpu:
      return fmt::format("{} is the best viable tag: it should load on the GPU and keep latency low.", s);
    case catalog::FitVerdict::GpuTight:
      return fmt::format("{} can fit on the GPU, but leaves little room for long context.", s);
    case catalog::FitVerdict::Cpu:
      return fmt::format("{} fits in RAM, but will run on the CPU if Ollama cannot offload to the GPU.", s);
    case catalog::FitVerdict::CpuTight:
      return fmt::format("{} is tight on RAM; use it only for short tests.", s);
    case catalog::FitVerdict::TooBig: break;
  }
  return fmt::format("{} exceeds the resources detected on this machine.", s);
}

std::vector<RankedRegistryEntry> rank_registry_entries(const std::vector<RegistryEntry>& entries, uint32_t ram_mb,
                                                       uint32_t vram_mb, std::optional<uint32_t> vram_override_mb) {
  std::vector<RankedRegistryEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    RankedRegistryEntry r;
    r.entry = e;
    for (const auto& t : e.tags) {
      RankedRegistryTag rt;
      rt.tag = t;
      if (t.params_b && *t.params_b > 0) {
        // Estimated need in MB: 620 per unit of params_b plus a fixed reserve. For 7b that is
        // 4340, giving 6840 of RAM and 5540 of VRAM. Saturation keeps a huge size at the maximum,
        // where wrapping would make it look small.
        uint32_t base = saturating_cast<uint32_t>(*t.params_b * 620.0f);
        rt.min_ram_mb = saturating_add(base, 2500);
        rt.min_vram_mb = saturating_add(base, 1200);
      } else {
        rt.min_ram_mb = 2000;
        rt.min_vram_mb = 1500;
      }
      rt.fit = catalog::evaluate_fit(rt.min_ram_mb, rt.min_vram_mb, ram_mb, vram_mb, vram_override_mb);
      r.tags_with_fit.push_back(std::move(rt));
    }
    std::stable_sort(r.tags_with_fit.begin(), r.tags_with_fit.end(),
                     [](const RankedRegistryTag& a, const RankedRegistryTag& b) { return tag_score(a) > tag_score(b); });
    // This points into r.tags_with_fit, so it is taken after the sort and must not be used once
    // `r` has been moved.
    const RankedRegistryTag* best = r.tags_with_fit.empty() ? nullptr : &r.tags_with_fit.front();
    if (best) r.best_tag = best->tag.size;
    r.sort_score = entry_score(e, best);
    r.recommendation_reason = recommendation_reason(best);
    out.push_back(std::move(r));
  }
  // Equal scores are ordered by pulls, then by name, so the result does not depend on the input
  // order unless all three are equal.
  std::stable_sort(out.begin(), out.end(), [](const RankedRegistryEntry& a, const RankedRegistryEntry& b) {
    if (a.sort_score != b.sort_score) return a.sort_score > b.sort_score;
    if (a.entry.pull_count != b.entry.pull_count) return a.entry.pull_count > b.entry.pull_count;
    return a.entry.name < b.entry.name;
  });
  // Labels depend on the final position, so they come after the sort: first place is "recommended"
  // whatever its verdict, and the rest are named after their best tag's verdict.
  for (size_t i = 0; i < out.size(); ++i) {
    auto& r = out[i];
    if (i == 0) {
      r.recommendation_label = "recommended";
    } else if (r.tags_with_fit.empty()) {
      r.recommendation_label = "not recommended";
    } else {
      switch (r.tags_with_fit.front().fit.verdict) {
        case catalog::FitVerdict::Gpu: r.recommendation_label = "likely GPU"; break;
        case catalog::FitVerdict::GpuTight: r.recommendation_label = "tight GPU"; break;
        case catalog::FitVerdict::Cpu: r.recommendation_label = "CPU viable"; break;
        case catalog::FitVerdict::CpuTight: r.recommendation_label = "tight RAM"; break;
        case catalog::FitVerdict::TooBig: r.recommendation_label = "not recommended"; break;
      }
    }
  }
  return out;
}

// ---- fetch and cache ----

Registry::Params Registry::default_params() {
  Params p;
  const char* v = environment::get("SONVALE_OLLAMA_LIBRARY_BASE");
  // A variable that is set but empty counts as unset. Trailing slashes are stripped below because
  // fetch_registry appends "/library".
  p.library_base = (v != nullptr && *v != '\0') ? v : "https://ollama.com";
  while (!p.library_base.empty() && p.library_base.back() == '/') p.library_base.pop_back();
  return p;
}

Result<std::filesystem::path> Registry::cache_path() {
  auto dir = local_engine::engine_dir();
  if (!dir) return dir.error();
  return *dir / "ollama_catalog.json";
}

// Does not check age: fetch_registry tests freshness on the normal path and accepts any age as a
// fallback. A missing, unreadable or malformed file gives none.
std::optional<CacheFile> Registry::load_from_disk() {
  auto path = cache_path();
  if (!path) return std::nullopt;
  auto text = paths::read_file(*path);
  if (!text) return std::nullopt;
  return parse_cache(*text);
}

void Registry::persist(const CacheFile& c) {
  // Saving is best effort: a failure is ignored, and the caller still has its entries.
  auto path = cache_path();
  if (!path) return;
  (void)paths::write_file_atomic(*path, cache_text(c));
}

Result<std::vector<RegistryEntry>> Registry::fetch_registry(bool force_refresh) {
  if (!force_refresh) {
    // Read once, so that the memory copy and the file are judged against the same moment.
    const uint64_t now = now_seconds();
    auto mem = mem_cache_.read([&](const std::optional<CacheFile>& c) -> std::optional<std::vector<RegistryEntry>> {
      if (c && is_fresh(c->fetched_at, now)) return c->entries;
      return std::nullopt;
    });
    if (mem && *mem) return std::move(**mem);
    // A fresh file also fills memory and keeps its own fetched_at, so loading does not extend its
    // life: a file 20 hours old stays usable for 4 more.
    if (auto file = load_from_disk(); file && is_fresh(file->fetched_at, now)) {
      (void)mem_cache_.with([&](std::optional<CacheFile>& c) { c = *file; });
      return std::move(file->entries);
    }
  }

  const std::string url = params_.library_base + "/library";
  if (!http::credentials_allowed(url)) return Error(fmt::format("fetch: refusing plain http to {}", http::redact_url(url)));
  http::Request req;
  req.url = url;
  req.headers.push_back({"User-Agent", std::string(kUserAgent)});
  req.timeout = params_.timeout;
  // Each redirect target must pass the same test as the first address, or a redirect could lead to
  // plain http.
  req.redirects = [](const std::string&, const std::string& target) { return http::credentials_allowed(target); };
  http::Transfer t(std::move(req));
  if (!t.start()) return Error(fmt::format("fetch: {}", t.failure()->message));
  if (t.status() < 200 || t.status() > 299) {
    // The fallback is not stored in memory, so the next call tries the site again. A transfer that
    // cannot start, or a body that breaks off, is an error even when a file exists.
    if (auto file = load_from_disk()) return std::move(file->entries);
    return Error(fmt::format("library http {}", http::status_text(t.status())));
  }
  std::string body;
  if (!t.read_to_end(body)) return Error(fmt::format("read body: {}", t.failure()->message));
  auto entries = extract_entries(body);
  // No entries counts as a failure, so a page whose markup is not recognised does not overwrite a
  // good cache file.
  if (entries.empty()) {
    if (auto file = load_from_disk()) return std::move(file->entries);
    return Error("no models extracted");
  }
  CacheFile fresh{now_seconds(), entries};
  // Must come before the next step, which moves `fresh` into memory. `entries` was copied into it
  // because it is still to be returned.
  persist(fresh);
  (void)mem_cache_.with([&](std::optional<CacheFile>& c) { c = std::move(fresh); });
  return entries;
}

}  // namespace sonvale::ai::registry
