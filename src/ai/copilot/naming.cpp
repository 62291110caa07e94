/*
 * Builds title slugs along two paths that share the same folding, word splitting and word tables.
 * For a model's answer, `clean_llm_title` cuts the wrapping off and `normalize_llm_slug` turns
 * text into a slug of content words. For a transcript, `suggest_title` folds the text, takes its
 * tokens, scores words and neighbouring pairs, and joins the best ones. The stop and generic words
 * are compared with folded text, so their entries need to be lower-case without accents, while
 * lead-ins and labels are compared with text that is only lower-cased and so are listed with and
 * without accents.
 */
#include "ai/copilot/naming.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "core/text_util.h"

namespace sonvale::ai::naming {

namespace {

// Compared with lower-cased, accent-folded words, hence "mas", "tambien".
// Spanish function words, frequent verbs and fillers, then English ones.
constexpr std::string_view kStopwords[] = {
    "el", "la", "los", "las", "un", "una", "unos", "unas", "de", "del", "al", "a", "en", "con", "por", "para",
    "sin", "sobre", "entre", "tras", "como", "pero", "porque", "que", "cual", "cuales", "cuyo", "cuya",
    "donde", "cuando", "se", "su", "sus", "mi", "mis", "tu", "tus", "me", "te", "le", "les", "nos", "os", "lo",
    "nuestro", "nuestra", "vuestro", "vuestra", "suyo", "suya", "yo", "ella", "usted", "ustedes", "nosotros",
    "vosotros", "ellos", "ellas", "y", "o", "u", "ni", "pues", "si", "no", "ya", "muy", "mas", "tan", "tanto",
    "ser", "estar", "haber", "tener", "hacer", "ir", "poder", "decir", "venir", "ver", "dar", "saber",
    "querer", "llegar", "pasar", "deber", "poner", "parecer", "quedar", "creer", "hablar", "llevar", "dejar",
    "seguir", "encontrar", "llamar", "volver", "tomar", "conocer", "vivir", "sentir", "tratar", "mirar",
    "contar", "empezar", "esperar", "buscar", "existir", "entrar", "trabajar", "escribir", "perder",
    "producir", "ocurrir", "entender", "pedir", "recibir", "recordar", "terminar", "permitir", "aparecer",
    "conseguir", "comenzar", "servir", "sacar", "necesitar", "mantener", "resultar", "leer", "caer", "cambiar",
    "presentar", "crear", "abrir", "considerar", "oir", "acabar", "convertir", "ganar", "formar", "traer",
    "partir", "morir", "aceptar", "realizar", "suponer", "comprender", "lograr", "explicar", "preguntar",
    "tocar", "reconocer", "estudiar", "alcanzar", "nacer", "dirigir", "correr", "utilizar", "pagar", "ayudar",
    "gustar", "hay", "fue", "fui", "son", "eres", "estoy", "soy", "era", "esta", "este", "esto", "ese", "esa",
    "eso", "aquel", "aquella", "aquello", "todo", "toda", "todos", "todas", "algo", "alguien", "nadie", "nada",
    "cada", "otro", "otra", "otros", "otras", "mismo", "misma", "tal", "aun", "tambien", "solo", "solamente",
    "ahora", "luego", "despues", "antes", "siempre", "nunca", "jamas", "entonces", "bueno", "buena", "mal",
    "bien", "vale", "okay", "ok", "quiero", "the", "an", "of", "and", "or", "to", "in", "on", "at", "for",
    "this", "that", "these", "those", "is", "are", "was", "were", "be", "been", "i", "you", "he", "she", "it",
    "we", "they", "my", "your", "our", "their", "with", "without", "by", "from", "as", "so", "if", "then",
};
// Words that say nothing about what a recording is about.
constexpr std::string_view kGenericWords[] = {
    "texto", "transcripcion", "transcription", "conversacion", "conversation", "proporcionado", "provided",
    "parece", "seems", "resumen", "summary", "titulo", "title", "hablamos", "hablar", "tratamos", "trata",
    "revisamos", "revisar", "comentamos", "comentario", "discusion", "reunion", "llamada", "meeting", "call",
};
// Lead-in phrases a model may put before its answer, tried in this order (a
// phrase with its comma before the same phrase without).
constexpr std::string_view kPreambles[] = {
    "aquí tienes", "aqui tienes", "aquí está", "aqui esta", "aquí te va", "aqui te va", "aquí va", "aqui va",
    "aquí dejo", "aqui dejo", "acá tienes", "aca tienes", "este es un", "esto es un", "he aquí", "he aqui",
    "te comparto", "te presento", "aquí un", "aqui un", "aquí les", "aqui les", "les comparto", "les dejo",
    "aquí te", "aqui te", "pues aquí", "pues aqui", "bueno aquí", "bueno aqui", "vale aquí", "vale aqui",
    "o sea,", "o sea", "es decir,", "es decir", "pues,", "bueno,", "bueno pues,", "bueno pues", "pues bueno,",
    "pues bueno", "claro,", "claro pues,", "claro pues", "mira,", "mira", "verás,", "veras,", "veras", "verás",
    "vale,", "entonces,", "asi que,", "así que,", "asi que", "así que", "a ver,", "a ver", "pues nada,",
    "pues nada", "here is", "here's", "here are", "this is", "i'll provide", "sure here", "sure, here",
    "okay here", "ok here", "let me", "i can", "well,", "so,", "i mean,", "i mean", "you know,", "you know",
    "basically,", "basically", "essentially,", "essentially",
};
// Labels before the title itself, tried in this order.
constexpr std::string_view kTitleLabels[] = {
    "título:", "titulo:", "título", "titulo", "title:", "title", "resumen:", "resumen", "summary:", "summary",
    "tema:", "tema", "respuesta:", "respuesta", "answer:", "answer", "en resumen:", "en resumen",
    "en conclusión:", "en conclusion:", "en conclusión", "en conclusion", "el título es:", "el titulo es:",
    "el título es", "el titulo es",
};

// Membership tests by binary search over tables sorted at compile time.
template <size_t N>
constexpr std::array<std::string_view, N> sorted(const std::string_view (&table)[N]) {
  // Works on a copy, so the source tables can stay grouped by meaning and new words can be added
  // at any place in them.
  std::array<std::string_view, N> out{};
  std::copy(std::begin(table), std::end(table), out.begin());
  std::sort(out.begin(), out.end());
  return out;
}
// Lookups have to use these sorted copies: `contains` is a binary search and would miss words in
// the unsorted tables.
constexpr auto kStopwordSet = sorted(kStopwords);
constexpr auto kGenericSet = sorted(kGenericWords);

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::binary_search(set.begin(), set.end(), word);
}

// The next code point at `i` (advancing it); ill-formed bytes read as a
// negative value, which is neither alphanumeric nor white space.
UChar32 next_cp(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

// Decides where words end for the whole file. ASCII is answered without asking ICU, and the
// negative value of an ill-formed byte is refused first, so such a byte separates words. "_" is
// not alphanumeric, which is why it can serve as the joiner in slugs.
bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The accent map: Latin-1 letters only, so a two-byte lead of C3 is the
// only case to look at.
char fold_latin1(UChar32 c) {
  // Returns 0 for a character without an entry, which tells `strip_accents` to keep the original
  // bytes. Letters such as å and ø have no entry and so stay as they are.
  switch (c) {
    case 0xC0: case 0xC1: case 0xC2: case 0xC3: case 0xC4: return 'A';
    case 0xC8: case 0xC9: case 0xCA: case 0xCB: return 'E';
    case 0xCC: case 0xCD: case 0xCE: case 0xCF: return 'I';
    case 0xD1: return 'N';
    case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: return 'O';
    case 0xD9: case 0xDA: case 0xDB: case 0xDC: return 'U';
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: return 'a';
    case 0xE7: return 'c';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: return 'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF: return 'i';
    case 0xF1: return 'n';
    case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6: return 'o';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: return 'u';
    default: return 0;
  }
}

// Counts code points, not bytes: "año" is four bytes long and counts 3.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    U8_FWD_1(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()));
    ++n;
  }
  return n;
}

// Calls `piece` with each run of alphanumeric characters of `s`.
template <class F>
void for_each_alnum_run(std::string_view s, F&& piece) {
  int32_t i = 0, start = -1;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    // The position is saved before `next_cp` moves on, because a run has to end in front of the
    // separator and not behind it.
    const int32_t at = i;
    const bool alnum = is_alnum(next_cp(s, i));
    if (alnum && start < 0) start = at;
    if (!alnum && start >= 0) {
      piece(s.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    }
  }
  // A run that reaches the end of the text meets no separator to close it, so the last word is
  // reported here.
  if (start >= 0) piece(s.substr(static_cast<size_t>(start)));
}

// Calls `part` with each non-empty piece of a slug between "_"; stops when
// it returns false.
template <class F>
void for_each_slug_part(std::string_view slug, F&& part) {
  while (!slug.empty()) {
    const size_t cut = slug.find('_');
    const std::string_view piece = slug.substr(0, cut);
    // The rest is set before `part` runs, and becomes empty after the last piece, which ends the
    // loop. "a__b" yields "a" and "b", as the empty piece between the two separators is skipped.
    slug = cut == std::string_view::npos ? std::string_view() : slug.substr(cut + 1);
    if (!piece.empty() && !part(piece)) return;
  }
}

// Lower-casing comes first, so "É" becomes "é" and then "e". Words must pass through here before
// they are looked up in the stop or generic tables.
std::string fold(std::string_view text) { return strip_accents(text::to_lower(text)); }

// `s` starts with `phrase` and the phrase ends a word there: what follows is
// not a letter or digit, unless the phrase itself ends in "," or ":". A
// plain prefix test would cut "mira" off "mirador".
bool starts_with_phrase(std::string_view s, std::string_view phrase) {
  if (!s.starts_with(phrase)) return false;
  // A phrase ending in "," or ":" carries its own boundary. The size test also guarantees that a
  // character follows the phrase when the code below reads one.
  if (phrase.ends_with(',') || phrase.ends_with(':') || s.size() == phrase.size()) return true;
  int32_t i = static_cast<int32_t>(phrase.size());
  return !is_alnum(next_cp(s, i));
}

// Returns the first match in table order, not the longest, so an entry that should win over a
// shorter one has to stand before it. The pointer refers to a static table entry and stays valid;
// null means that no entry matches.
template <size_t N>
const std::string_view* first_phrase(std::string_view s, const std::string_view (&table)[N]) {
  for (const auto& p : table)
    if (starts_with_phrase(s, p)) return &p;
  return nullptr;
}

// `set` is compared byte by byte, so it should hold ASCII characters only. A multi-byte quote in
// it could match single bytes of other characters and cut them apart. The same goes for
// `strip_back`.
std::string_view strip_front(std::string_view s, std::string_view set) {
  const size_t k = s.find_first_not_of(set);
  return k == std::string_view::npos ? std::string_view() : s.substr(k);
}

std::string_view strip_back(std::string_view s, std::string_view set) {
  const size_t k = s.find_last_not_of(set);
  return k == std::string_view::npos ? std::string_view() : s.substr(0, k + 1);
}

}  // namespace

std::string strip_accents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0xC3 && i + 1 < text.size()) {
      const auto b2 = static_cast<unsigned char>(text[i + 1]);
      if (b2 >= 0x80 && b2 <= 0xBF) {
        // The second byte gives the code point directly: "é" is C3 A9, and 0xC0 + (0xA9 - 0x80) is
        // 0xE9, which folds to "e". On a match both bytes are consumed, the second by the extra
        // `++i`. Without a match the lead byte is copied below and the second one in the next
        // round, so the character survives whole.
        if (char f = fold_latin1(0xC0 + (b2 - 0x80))) {
          out += f;
          ++i;
          continue;
        }
      }
    }
    out += static_cast<char>(b);
  }
  return out;
}

std::string to_snake_case(std::string_view text) {
  // The folded text is kept in a named variable because the words passed to the callback are views
  // into it.
  const std::string folded = fold(text);
  std::string out;
  for_each_alnum_run(folded, [&](std::string_view word) {
    // The separator goes in front of each word but the first, so none is left at either end:
    // "Reunión de Ventas: Q3" becomes "reunion_de_ventas_q3".
    if (!out.empty()) out += '_';
    out += word;
  });
  return out;
}

std::vector<std::string> tokenize(std::string_view folded) {
  std::vector<std::string> tokens;
  for_each_alnum_run(folded, [&](std::string_view word) {
    // Three characters need at least three bytes, so the cheap byte test settles short ASCII words
    // before the characters are counted. The count still matters for other scripts: a word of two
    // three-byte characters has six bytes and is dropped.
    if (word.size() < 3 || char_count(word) < 3 || contains(kStopwordSet, word)) return;
    tokens.emplace_back(word);
  });
  return tokens;
}

std::string suggest_title(std::string_view text, size_t max_words) {
  const std::vector<std::string> tokens = tokenize(fold(text));
  // Without this exit there would be nothing to rank; the caller gets an empty title.
  if (tokens.empty()) return {};

  // Keys in the order they were first scored, so that a stable sort keeps
  // equal scores in that order and titles are reproducible.
  struct Key {
    std::string text;
    float score = 0;
  };
  std::vector<Key> keys;
  std::unordered_map<std::string, size_t> index;
  auto add = [&](std::string key, float points) {
    // The map holds each key's position in `keys`. A new key is given the position that the
    // `push_back` below is about to fill, so the two steps must stay together and nothing may
    // reorder `keys` while scores are still being added.
    auto [it, inserted] = index.try_emplace(std::move(key), keys.size());
    if (inserted) keys.push_back(Key{it->first, 0});
    keys[it->second].score += points;
  };
  const auto n = static_cast<float>(tokens.size());
  // With four tokens the first scores 1 + 0.5 * (1 - 0/4) = 1.5 and the last 1 + 0.5 * (1 - 3/4) =
  // 1.125. A word standing at positions 0 and 2 collects 1.5 + 1.25 = 2.75.
  for (size_t i = 0; i < tokens.size(); ++i)
    add(tokens[i], 1.0f + 0.5f * (1.0f - static_cast<float>(i) / n));
  // A pair seen once outranks every word seen once, which gets at most 1.5, and loses to a word
  // seen twice, which gets at least 2. Tokens contain no "_", so a pair's key cannot be mistaken
  // for a single word.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) add(tokens[i] + "_" + tokens[i + 1], 1.8f);

  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.score > b.score; });

  // These are views into the text of `keys`, which must not be sorted or extended from here on.
  std::vector<std::string_view> taken;
  // The count is tested after each word taken, so a limit of 0 still gives one.
  for (const auto& key : keys) {
    for_each_slug_part(key.text, [&](std::string_view part) {
      // A pair is split back into its words, and a word already taken is passed over, so
      // overlapping pairs such as "plan_ventas" and "ventas_norte" give "plan", "ventas" and
      // "norte" once each.
      if (std::find(taken.begin(), taken.end(), part) == taken.end()) taken.push_back(part);
      return taken.size() < max_words;
    });
    if (taken.size() >= max_words) break;
  }
  std::string out;
  for (const auto& w : taken) {
    if (!out.empty()) out += '_';
    out += w;
  }
  return out;
}

// Lower-cases once and then narrows a view step by step. `Aquí tienes "Título: Ventas Q3."` loses
// its lead-in, then the opening quote, then the closing quote and full stop, then the label, and
// comes out as "ventas q3". Accents stay, since folding is left to `normalize_llm_slug`.
std::string clean_llm_title(std::string_view answer) {
  const std::string lower = text::to_lower(text::trim(answer));
  std::string_view s = lower;
  while (const auto* p = first_phrase(s, kPreambles)) s = text::trim(s.substr(p->size()));
  s = text::trim(strip_front(s, "\"'`*-:,"));
  s = text::trim(strip_back(s, "\"'`*,."));
  // An answer made only of lead-ins and punctuation ends here as an empty title.
  if (s.empty()) return {};
  s = text::trim(s.substr(0, s.find('\n')));
  // At most one label is cut, unlike the lead-ins above, which are removed for as long as one
  // matches.
  if (const auto* label = first_phrase(s, kTitleLabels)) s = text::trim(s.substr(label->size()));
  s = strip_back(strip_front(s, "\"'"), "\"'");
  // The copy is needed because the view points into `lower`, which ends with this call.
  return std::string(s);
}

// Stop and generic words do not use up the limit: with `max_words` at 2, "Reunión de ventas del
// norte" first becomes "reunion_de_ventas_del_norte" and then "ventas_norte". Text with no other
// words gives an empty slug.
std::string normalize_llm_slug(std::string_view text, size_t max_words) {
  const std::string snake = to_snake_case(text);
  std::string out;
  size_t kept = 0;
  for_each_slug_part(snake, [&](std::string_view part) {
    // The limit is tested before a word is added, so 0 gives an empty slug here, while
    // `suggest_title` still returns one word.
    if (kept >= max_words) return false;
    if (contains(kStopwordSet, part) || contains(kGenericSet, part)) return true;
    if (!out.empty()) out += '_';
    out += part;
    ++kept;
    return true;
  });
  return out;
}

bool slug_is_useful_title(std::string_view slug) {
  if (slug.size() <= 2) return false;
  size_t telling = 0;
  // Only generic words are discounted, so "reunion_ventas" counts 1 and is refused, while
  // "ventas_norte" counts 2 and passes. Stop words and repeated words count too, so the result
  // depends on the slug having been normalized before.
  for_each_slug_part(slug, [&](std::string_view part) {
    if (!contains(kGenericSet, part)) ++telling;
    return true;
  });
  return telling >= 2;
}

}  // namespace sonvale::ai::naming
