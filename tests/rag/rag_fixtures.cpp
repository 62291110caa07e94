/*
 * Builds what the rag tests run on: a database, a small tokenizer and a tiny ONNX embedding model
 * written by a Python script. The tokenizer's JSON comes from one fixed vocabulary, with a
 * character map packed here byte by byte. RagTest::SetUp opens the database, writes the model
 * folder and only then creates the engine. expected_vector works out in plain C++ what the model
 * without extra layers should return, so table_value and the table formula in the script must
 * change together.
 */
#include "rag_fixtures.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>

#include "rag/schema.h"
#include "rag/tokenizer.h"

namespace sonvale::rag_test {

namespace {

// Nodes refer to their children by index, not by pointer, because the vector that holds them
// grows. The value is set only where a key ends.
struct TrieNode {
  std::map<uint8_t, size_t> children;
  std::optional<uint32_t> value;
};

// A darts-clone double array: a node at index p with offset o keeps its
// children at (p ^ o) ^ label and its value at p ^ o.
std::vector<uint32_t> build_double_array(const std::vector<std::pair<std::string, uint32_t>>& keys) {
  std::vector<TrieNode> nodes(1);
  for (const auto& [key, value] : keys) {
    size_t n = 0;
    // The bytes are read as unsigned, so those above 127 become labels from 128 to 255 and not
    // negative numbers.
    for (unsigned char c : key) {
      auto it = nodes[n].children.find(c);
      if (it == nodes[n].children.end()) {
        // Appending may move all the nodes, so the parent is looked up again afterwards by its
        // index before the child is entered.
        nodes.push_back({});
        it = nodes[n].children.emplace(c, nodes.size() - 1).first;
      }
      n = it->second;
    }
    nodes[n].value = value;
  }
  // Index 0 is the root and is taken from the start, so no child or value can be placed there.
  std::vector<uint32_t> units(1, 0);
  std::vector<bool> used(1, true);
  auto ensure = [&](size_t i) {
    if (i >= units.size()) {
      units.resize(i + 1, 0);
      used.resize(i + 1, false);
    }
  };
  // For the single key "ab" with value 0, the root takes offset 1 and 'a' (0x61) lands at 0 ^ 1 ^
  // 0x61 = 96. From there 'b' (0x62) lands at 96 ^ 1 ^ 0x62 = 3, and its value at 3 ^ 1 = 2.
  std::deque<std::pair<size_t, size_t>> queue{{0, 0}};  // node, index
  while (!queue.empty()) {
    auto [n, p] = queue.front();
    queue.pop_front();
    std::vector<uint32_t> slots;
    // A value takes the place of label 0, so a key must not contain a NUL byte.
    if (nodes[n].value) slots.push_back(0);
    for (auto& [c, child] : nodes[n].children) slots.push_back(c);
    if (slots.empty()) continue;
    // Finds the smallest offset at which all of this node's slots are free at once. It starts at 1
    // because offset 0 would put the value on the node's own index. Places past the end of the
    // array count as free.
    uint32_t o = 1;
    for (;; ++o) {
      bool free = true;
      for (uint32_t c : slots) {
        size_t idx = (p ^ o) ^ c;
        if (idx < used.size() && used[idx]) free = false;
      }
      if (free) break;
    }
    // Added with OR because the unit already holds the label and the value flag that its parent
    // wrote. Label, flag and offset sit in separate bits: 0 to 7, 8, and 10 upwards.
    units[p] |= o << 10;
    const size_t base = p ^ o;
    if (nodes[n].value) {
      ensure(base);
      used[base] = true;
      // The top bit marks a unit that holds a value and not a label.
      units[base] = (1u << 31) | *nodes[n].value;
    }
    for (auto& [c, child] : nodes[n].children) {
      const size_t idx = base ^ c;
      ensure(idx);
      used[idx] = true;
      units[idx] = c | (nodes[child].value ? (1u << 8) : 0u);
      queue.push_back({child, idx});
    }
  }
  return units;
}

std::string base64(const std::string& bytes) {
  // Every three bytes, or part of three, become four characters, and EVP_EncodeBlock also writes a
  // closing NUL, which the extra byte makes room for. Four bytes need 9 places and return 8, and
  // the resize then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// With zero layers the output is just the looked-up table row of each token; each further layer
// adds a small feed-forward step to its input. The random weights use a fixed seed, so every run
// gets the same model. The padding row is set to a million so that padding which leaks into an
// average shows up at once.
const char* kModelScript = R"py(
import sys
import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto
path, vocab, dim, pad, types, layers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1", int(sys.argv[6])
r = np.arange(vocab, dtype=np.int64).reshape(-1, 1)
d = np.arange(dim, dtype=np.int64).reshape(1, -1)
table = (((r * 7 + d * 3) % 11) - 5).astype(np.float32)
table[pad, :] = 1.0e6
inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
          helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])]
if types:
    inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "seq"]))
out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", dim])
rng = np.random.default_rng(1)
inits = [numpy_helper.from_array(table, "table")]
nodes = [helper.make_node("Gather", ["table", "input_ids"], ["h0" if layers else "last_hidden_state"], axis=0)]
for i in range(layers):
    w1 = (rng.standard_normal((dim, 4 * dim)) * 0.02).astype(np.float32)
    w2 = (rng.standard_normal((4 * dim, dim)) * 0.02).astype(np.float32)
    inits += [numpy_helper.from_array(w1, "w1_%d" % i), numpy_helper.from_array(w2, "w2_%d" % i)]
    last = i == layers - 1
    nodes += [helper.make_node("MatMul", ["h%d" % i, "w1_%d" % i], ["u%d" % i]),
              helper.make_node("Relu", ["u%d" % i], ["r%d" % i]),
              helper.make_node("MatMul", ["r%d" % i, "w2_%d" % i], ["v%d" % i]),
              helper.make_node("Add", ["h%d" % i, "v%d" % i], ["last_hidden_state" if last else "h%d" % (i + 1)])]
graph = helper.make_graph(nodes, "tiny", inputs, [out], initializer=inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, path)
)py";

}  // namespace

// Each key's value is the offset of its replacement in one string of NUL-terminated texts. For the
// map in fixture_tokenizer_json, sorted by bytes, the replacements "X", "fi", "A" and "a" start at
// 0, 2, 5 and 7.
std::string charsmap_base64(const std::map<std::string, std::string>& entries) {
  std::string normalized;
  std::vector<std::pair<std::string, uint32_t>> keys;
  for (const auto& [from, to] : entries) {
    keys.emplace_back(from, static_cast<uint32_t>(normalized.size()));
    normalized += to;
    normalized += '\0';
  }
  auto units = build_double_array(keys);
  std::string blob;
  const uint32_t size = static_cast<uint32_t>(units.size() * 4);
  // The array's length in bytes goes first, lowest byte first whatever the host's order: 258 units
  // are 1032 bytes, stored as 08 04 00 00. The reader needs it to find where the array ends and
  // the texts begin.
  for (int i = 0; i < 4; ++i) blob += static_cast<char>((size >> (8 * i)) & 0xFF);
  for (uint32_t u : units)
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((u >> (8 * i)) & 0xFF);
  return base64(blob + normalized);
}

const std::vector<std::pair<std::string, double>>& fixture_vocab() {
  // The position in this list is the token id, so inserting a piece shifts the ids after it. The
  // first four must stay in step with the special tokens below. One literal is split in two
  // because "caf" are hex digits and would otherwise be read as part of the escape before them.
  static const std::vector<std::pair<std::string, double>> v = {
      {"<s>", 0.0},       {"<pad>", 0.0},     {"</s>", 0.0},      {"<unk>", 0.0},     {"\xE2\x96\x81", -2.0},
      {"\xE2\x96\x81hello", -3.0}, {"\xE2\x96\x81world", -3.0}, {"he", -4.0}, {"llo", -4.0}, {"h", -5.0},
      {"e", -5.0},        {"l", -5.0},        {"o", -5.0},        {"w", -5.0},        {"r", -5.0},
      {"d", -5.0},        {"A", -5.0},        {"a", -5.0},        {"X", -5.0},        {"f", -5.0},
      {"i", -5.0},        {"fi", -4.5},       {"\xE2\x96\x81" "caf\xC3\xA9", -3.0}, {"\xE4\xB8\xAD", -5.0},
  };
  return v;
}

int64_t fixture_id(const std::string& piece) {
  const auto& v = fixture_vocab();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].first == piece) return static_cast<int64_t>(i);
  // Throws instead of returning the unknown token's id, so a mistyped piece in a test can't pass
  // unnoticed.
  throw std::runtime_error("no piece " + piece);
}

Json fixture_tokenizer_json() {
  Json vocab = Json::array();
  for (const auto& [p, s] : fixture_vocab()) vocab.push_back(Json::array({p, s}));
  Json added = Json::array();
  const char* specials[] = {"<s>", "<pad>", "</s>", "<unk>"};
  // The ids 0 to 3 repeat the first four positions of the vocabulary. The post-processor's ids 0
  // and 2 and the model's unk_id of 3 rely on the same order.
  for (int i = 0; i < 4; ++i)
    added.push_back({{"id", i},
                     {"content", specials[i]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  // Covers one character to one, a ligature that becomes two letters, and two letters that become
  // one, so both longer and shorter replacements are tried.
  const std::map<std::string, std::string> map = {
      {"\xEF\xBC\xA1", "A"}, {"\xEF\xBD\x81", "a"}, {"\xEF\xAC\x81", "fi"}, {"ab", "X"}};
  Json doc = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         Json::array({{{"type", "Precompiled"}, {"precompiled_charsmap", charsmap_base64(map)}},
                      {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}}})}}},
      {"pre_tokenizer",
       {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single",
         Json::array({{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                      {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                      {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}})},
        {"pair", Json::array()},
        {"special_tokens",
         {{"<s>", {{"id", "<s>"}, {"ids", {0}}, {"tokens", {"<s>"}}}},
          {"</s>", {{"id", "</s>"}, {"ids", {2}}, {"tokens", {"</s>"}}}}}}}},
      {"decoder", {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}}},
      {"model", {{"type", "Unigram"}, {"unk_id", 3}, {"vocab", vocab}, {"byte_fallback", false}}},
  };
  return doc;
}

float table_value(int64_t row, size_t d) {
  // Row 1 is the padding token and matches the huge row in the script. Other rows lie between -5
  // and 5: row 5, column 2 gives (35 + 6) % 11 - 5 = 3.
  if (row == 1) return 1.0e6f;
  return static_cast<float>(((row * 7 + static_cast<int64_t>(d) * 3) % 11) - 5);
}

void write_tiny_model(const fs::path& dir, const TinyModel& m) {
  fs::create_directories(dir / "onnx");
  testing::write_text(dir / "tokenizer.json", fixture_tokenizer_json().dump());
  const fs::path script = dir / "make_model.py";
  testing::write_text(script, kModelScript);
  // The arguments must follow the order in which the script reads them: path, vocabulary size,
  // dimension, padding id, type flag and layers. The quotes keep a path with spaces in one piece.
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + (dir / "onnx/model.onnx").string() +
                          "' " + std::to_string(fixture_vocab().size()) + " " + std::to_string(m.dim) + " 1 " +
                          (m.token_type_ids ? "1" : "0") + " " + std::to_string(m.layers);
  // A non-zero status covers a missing interpreter or package as well as a model that fails the
  // checker. ASSERT_EQ returns from this function at once, so the script then stays in the folder.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "python3-onnx could not write the tiny model";
  fs::remove(script);
}

// Binary mode keeps the line endings as they are. A file that can't be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text must already carry its prefix, since none is added here. The token rows are averaged
// and the mean is then normalised: ids 0 and 2 give -5 and -2 in column 0, so the mean there is
// -3.5. Layers are not modelled, so this fits only a model written with none.
std::vector<float> expected_vector(const std::string& prefixed_text, size_t dim) {
  auto tok = rag::Tokenizer::from_json(fixture_tokenizer_json().dump());
  auto ids = (*tok)->encode(prefixed_text);
  std::vector<float> v(dim, 0.0f);
  for (int64_t id : ids)
    for (size_t d = 0; d < dim; ++d) v[d] += table_value(id, d);
  for (float& x : v) x /= static_cast<float>(ids.size());
  rag::normalize_vector(v);
  return v;
}

// The engine looks for its model here, so tests take the model away by moving or deleting this
// folder.
fs::path RagTest::model_dir() const { return home.home() / "Sonvale/ModelCache/embeddings/multilingual-e5-small"; }

// The download address is set before the engine exists, so a test that removes the model gets a
// failed load and not a real download.
void RagTest::SetUp() {
  ::setenv("SONVALE_EMBED_MODEL_BASE", "http://127.0.0.1:9/unused", 1);
  auto opened = Db::open();
  ASSERT_TRUE(opened) << opened.error().text();
  db = *opened;
  must(rag::ensure_schema(*db));
  // The model files must be in place before the engine is used, or it would try to fetch them.
  write_tiny_model(model_dir());
  engine = std::make_unique<rag::RagEngine>();
}

}  // namespace sonvale::rag_test
