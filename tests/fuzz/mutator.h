// Seeded random inputs for the parsers that take outside bytes: each test
// takes valid samples, mutates them a fixed number of times per run and
// checks that the parser neither crashes nor hangs and answers each input
// with a value or a clear error.
//
//   SONVALE_FUZZ_SEED   the run's seed (default: a fixed one, so CI runs
//                       the same inputs every time)
//   SONVALE_FUZZ_COUNT  inputs per parser (default 2000; bench/fuzz.sh runs
//                       far more with fresh seeds)
//
// A failure prints the seed and the input's index; the same seed and count
// give the same inputs again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::fuzz {

inline uint64_t seed() {
  const char* v = std::getenv("SONVALE_FUZZ_SEED");
  return v && *v ? std::strtoull(v, nullptr, 0) : 0x5eed2024u;
}

// Inputs per parser; `scale` for parsers whose single run is costly.
inline size_t count(double scale = 1.0) {
  const char* v = std::getenv("SONVALE_FUZZ_COUNT");
  const size_t n = v && *v ? std::strtoull(v, nullptr, 10) : 2000;
  return std::max<size_t>(1, static_cast<size_t>(static_cast<double>(n) * scale));
}

class Mutator {
 public:
  // One stream per parser: adding a parser changes no other's inputs.
  explicit Mutator(std::string_view stream) : rng_(seed() ^ std::hash<std::string_view>{}(stream)) {}

  std::mt19937_64& rng() { return rng_; }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }

  // A sample picked from `samples`, then 1 to 8 mutations.
  std::string next(const std::vector<std::string>& samples) {
    std::string s = samples[below(samples.size())];
    const size_t rounds = 1 + below(8);
    for (size_t i = 0; i < rounds; ++i) mutate(s, samples);
    return s;
  }

  void mutate(std::string& s, const std::vector<std::string>& samples) {
    static const std::vector<std::string> tokens = {
        "[", "]", "{", "}", "\"", ":", ",", "\\", "\\u", "\\ud800", "null", "true", "-", "0", "1e999", "-0",
        "18446744073709551616", "\r\n", "\n", "\r", " ", "\t", std::string(1, '\0'), "\xff", "\xc3", "\xed\xa0\x80", "%", "%00",
        "%2e%2e%2f", "../", "=", ";", "&", "?", "#", "data: ", "RIFF", "WAVE", "fmt ", "data", "LIST",
        std::string(4, '\xff'), std::string(4, '\0'), "Host: ", "Origin: ", "Content-Length: ", "Transfer-Encoding: chunked\r\n",
        "Range: bytes=", "\r\n\r\n"};
    const size_t pos = s.empty() ? 0 : below(s.size() + 1);
    switch (below(11)) {
      case 0:  // flip a bit
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // a random byte
        if (!s.empty()) s[below(s.size())] = static_cast<char>(rng_());
        break;
      case 2:  // insert random bytes
        s.insert(pos, random_bytes(1 + below(8)));
        break;
      case 3: {  // delete a span
        if (s.empty()) break;
        const size_t at = below(s.size());
        s.erase(at, 1 + below(std::min<size_t>(s.size() - at, 64)));
        break;
      }
      case 4: {  // duplicate a span
        if (s.empty()) break;
        const size_t at = below(s.size());
        const std::string span = s.substr(at, 1 + below(64));
        s.insert(pos, span);
        break;
      }
      case 5:  // insert a token
        s.insert(pos, tokens[below(tokens.size())]);
        break;
      case 6:  // truncate
        s.resize(below(s.size() + 1));
        break;
      case 7: {  // splice in a piece of another sample
        const std::string& other = samples[below(samples.size())];
        if (other.empty()) break;
        const size_t at = below(other.size());
        s.insert(pos, other.substr(at, 1 + below(128)));
        break;
      }
      case 8: {  // nest: wrap in many brackets, sometimes past any limit
        const size_t depth = chance(50) ? 200 + below(120) : 1 + below(5000);
        const char open = chance(50) ? '[' : '{';
        std::string head, tail;
        for (size_t i = 0; i < depth; ++i) head += open == '[' ? "[" : "{\"k\":";
        tail.assign(depth, open == '[' ? ']' : '}');
        s.insert(pos, head + (chance(80) ? tail : ""));
        break;
      }
      case 9: {  // overwrite 4 bytes with an edge value (sizes in binary formats)
        if (s.size() < 4) break;
        static const uint32_t edges[] = {0, 1, 2, 3, 0x7fffffff, 0x80000000u, 0xfffffffeu, 0xffffffffu, 0xffff, 44, 16};
        const uint32_t v = edges[below(std::size(edges))];
        const size_t at = below(s.size() - 3);
        for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
        break;
      }
      default:  // repeat a token many times
        s.insert(pos, repeat(tokens[below(tokens.size())], 1 + below(300)));
        break;
    }
  }

  std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng_());
    return out;
  }

 private:
  static std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  }
  std::mt19937_64 rng_;
};

// For a failure message: the run's seed, the input's index and its start.
inline std::string describe(size_t index, const std::string& input) {
  std::string shown;
  for (unsigned char c : input.substr(0, 160)) {
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      shown += buf;
    }
  }
  return "seed " + std::to_string(seed()) + ", input #" + std::to_string(index) + " (" +
         std::to_string(input.size()) + " bytes): " + shown;
}

}  // namespace sonvale::fuzz
