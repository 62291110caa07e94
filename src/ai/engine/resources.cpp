/*
 * Measures the machine's RAM and its largest graphics card, in MB. RAM comes from a meminfo text;
 * cards come from the DRM entries in sysfs and from the output of nvidia-smi, and the one with the
 * most memory is kept. A source that is absent or unreadable contributes nothing and raises no
 * error. MemorySnapshot::system_info ties these together and keeps the last measurement for a
 * moment, so that frequent callers do not start a child process each time.
 */
#include "ai/engine/resources.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/environment.h"
#include "core/text_util.h"

namespace sonvale::ai::resources {

namespace fs = std::filesystem;

namespace {

uint32_t clamp_mb(uint64_t mb) { return mb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mb); }

// A whole number alone on its line (sysfs), or none.
std::optional<uint64_t> read_number_file(const fs::path& p) {
  std::ifstream f(p);
  std::string text;
  if (!f || !std::getline(f, text)) return std::nullopt;
  const std::string_view t = text::trim(text);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// An absent file or an unknown id gives an empty name, and read_drm_cards then falls back to the
// card's directory name.
std::string vendor_name(const fs::path& device) {
  std::ifstream f(device / "vendor");
  std::string id;
  f >> id;
  static const std::map<std::string, std::string> kVendors = {
      {"0x1002", "AMD"}, {"0x8086", "Intel"}, {"0x10de", "NVIDIA"}};
  auto it = kVendors.find(text::ascii_lower(id));
  return it == kVendors.end() ? std::string() : it->second;
}

// Requires at least one digit after "card", which also gives the std::stoul call in read_drm_cards
// something to parse.
bool is_card_name(const std::string& name) {
  if (name.size() <= 4 || !name.starts_with("card")) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What nvidia-smi prints when it ends with status 0 in time; none otherwise.
std::optional<std::string> run_nvidia_smi(const GraphicsSources& sources, ChildLauncher& launcher) {
  auto program = find_on_path(sources.path, "nvidia-smi");
  if (!program) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  // One deadline covers both reading the output and waiting for the exit, so a slow tool cannot
  // use the timeout twice.
  const auto deadline = Clock::now() + sources.timeout;
  ChildSpec spec;
  spec.program = *program;
  spec.args = {"--query-gpu=memory.total,memory.used", "--format=csv,noheader,nounits"};
  // Only what the tool may need to find its driver library: none of the
  // program's settings or keys.
  spec.env = {"LC_ALL=C", "PATH=" + sources.path};
  if (const char* v = environment::get("LD_LIBRARY_PATH")) spec.env.push_back(std::string("LD_LIBRARY_PATH=") + v);
  spec.out = ChildSpec::Stdio::Pipe;
  auto child = launcher.spawn(spec);
  if (!child) return std::nullopt;
  constexpr size_t kMaxOutput = 64 * 1024;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;  // the child is killed as it goes
    pollfd p{child->out().get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
    // out again.
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child->out().get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means that the child closed its output. A read error also stops here, and the exit
    // status decides whether the text counts.
    if (n <= 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxOutput) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Closing the output is not yet exiting, so the child gets whatever time is left, or zero if the
  // deadline has just passed.
  auto status = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return out;
}

}  // namespace

Json SystemInfo::to_json() const {
  Json j = Json::object();
  j["totalRamMb"] = total_ram_mb;
  j["availableRamMb"] = available_ram_mb;
  j["vramMb"] = vram_mb;
  j["vramUsedMb"] = vram_used_mb;
  j["vramAvailableMb"] = vram_available_mb;
  j["gpuName"] = gpu_name ? Json(*gpu_name) : Json(nullptr);
  j["gpuActive"] = nullptr;
  j["unifiedMemory"] = false;
  // The kind follows from whether a card was found, since system_info_from sets gpu_name only
  // then.
  j["memoryKind"] = gpu_name ? "dedicated" : "system";
  return j;
}

MemoryFigures parse_meminfo(const std::string& text) {
  MemoryFigures m;
  std::istringstream in(text);
  std::string line;
  auto figure = [](const std::string& rest) -> uint32_t {
    std::istringstream v(rest);
    uint64_t kib = 0;
    if (!(v >> kib)) return 0;
    // The figures are in KiB, and shifting by 10 gives MiB: 16384000 becomes 16000. A line without
    // a readable number gives 0.
    return clamp_mb(kib >> 10);
  };
  while (std::getline(in, line)) {
    // The offsets 9 and 13 are the lengths of the two labels, colon included.
    if (line.rfind("MemTotal:", 0) == 0) m.total_mb = figure(line.substr(9));
    else if (line.rfind("MemAvailable:", 0) == 0) m.available_mb = figure(line.substr(13));
  }
  return m;
}

MemoryFigures read_meminfo() {
  const char* env = environment::get("SONVALE_MEMINFO");
  std::ifstream f(env != nullptr && *env != '\0' ? env : "/proc/meminfo");
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_meminfo(ss.str());
}

SystemInfo system_info_from(MemoryFigures m, const std::optional<GraphicsCard>& card) {
  SystemInfo s;
  s.total_ram_mb = m.total_mb;
  s.available_ram_mb = m.available_mb;
  if (card) {
    s.vram_mb = card->total_mb;
    // Used memory is capped at the total so that the unsigned subtraction below cannot wrap to a
    // huge value.
    s.vram_used_mb = std::min(card->used_mb, card->total_mb);
    s.vram_available_mb = s.vram_mb - s.vram_used_mb;
    s.gpu_name = card->name;
  }
  return s;
}

GraphicsSources GraphicsSources::from_environment() {
  GraphicsSources s;
  if (const char* v = environment::get("SONVALE_SYSFS"); v != nullptr && *v != '\0') s.sysfs = v;
  if (const char* v = environment::get("PATH")) s.path = v;
  return s;
}

std::vector<GraphicsCard> read_drm_cards(const fs::path& sysfs) {
  std::vector<std::pair<unsigned long, GraphicsCard>> found;
  std::error_code ec;
  // The error_code forms do not throw: a missing directory gives no cards, and an error on the way
  // ends the walk with the cards found so far.
  for (fs::directory_iterator it(sysfs / "class/drm", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_card_name(name)) continue;  // not a connector such as card0-DP-1
    const fs::path device = it->path() / "device";
    auto total = read_number_file(device / "mem_info_vram_total");
    auto used = read_number_file(device / "mem_info_vram_used");
    if (!total || !used || *total == 0) continue;
    const std::string vendor = vendor_name(device);
    GraphicsCard card;
    card.name = vendor.empty() ? name : vendor + " (" + name + ")";
    // sysfs reports bytes, and shifting by 20 gives MiB: 8589934592 becomes 8192.
    card.total_mb = clamp_mb(*total >> 20);
    card.used_mb = std::min(clamp_mb(*used >> 20), card.total_mb);
    found.emplace_back(std::stoul(name.substr(4)), std::move(card));
  }
  // Directory order is unspecified, and sorting by number puts card10 after card2, which sorting
  // by name would not.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GraphicsCard> out;
  for (auto& [index, card] : found) out.push_back(std::move(card));
  return out;
}

// Expects one "total, used" line per GPU, already in MiB: "24576, 1024" becomes a card with 24576
// total and 1024 used.
std::vector<GraphicsCard> parse_nvidia_smi(std::string_view text) {
  std::vector<GraphicsCard> out;
  size_t index = 0;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text::trim(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty()) continue;
    // Counted before the line is checked, so a skipped GPU still uses up its number and later
    // names keep their position in the output.
    const size_t gpu = index++;
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    auto number = [](std::string_view t) -> std::optional<uint64_t> {
      t = text::trim(t);
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
      return v;
    };
    auto total = number(line.substr(0, comma));
    auto used = number(line.substr(comma + 1));
    if (!total || !used || *total == 0) continue;  // "[N/A]" on cards that do not say
    GraphicsCard card;
    card.name = "NVIDIA (GPU " + std::to_string(gpu) + ")";
    card.total_mb = clamp_mb(*total);
    card.used_mb = std::min(clamp_mb(*used), card.total_mb);
    out.push_back(std::move(card));
  }
  return out;
}

std::optional<GraphicsCard> read_graphics(const GraphicsSources& sources, ChildLauncher& launcher) {
  auto cards = read_drm_cards(sources.sysfs);
  if (auto smi = run_nvidia_smi(sources, launcher)) {
    auto nvidia = parse_nvidia_smi(*smi);
    cards.insert(cards.end(), std::make_move_iterator(nvidia.begin()), std::make_move_iterator(nvidia.end()));
  }
  std::optional<GraphicsCard> best;
  // Only a strictly larger card replaces the best one, so on a tie the earlier wins, and sysfs
  // cards come before those of nvidia-smi.
  for (auto& c : cards)
    if (!best || c.total_mb > best->total_mb) best = std::move(c);
  return best;
}

SystemInfo MemorySnapshot::system_info() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  auto cached = slot_.read([&](const std::optional<Slot>& s) -> std::optional<Slot> {
    // The cast drops fractions, so a measurement is reused until it is two full seconds old: 1.9
    // seconds counts as 1.
    if (s && duration_cast<seconds>(now - s->at).count() <= 1) return s;
    return std::nullopt;
  });
  if (cached && *cached) return system_info_from((*cached)->figures, (*cached)->card);
  // Measured outside the slot's callbacks, so two callers who find it stale may both measure; the
  // later store stays.
  Slot fresh{{}, read_meminfo(), read_graphics(GraphicsSources::from_environment(), launcher_)};
  // Stamped after measuring, so the time spent waiting for nvidia-smi does not count towards its
  // age.
  fresh.at = steady_clock::now();
  (void)slot_.with([&](std::optional<Slot>& s) { s = fresh; });
  return system_info_from(fresh.figures, fresh.card);
}

}  // namespace sonvale::ai::resources
