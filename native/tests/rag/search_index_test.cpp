/*
 * Checks the in-memory text search against fixed expectations and against a slow second
 * implementation written here as plain loops. The reference follows the same path as a query:
 * reference_clean normalises it, reference_terms splits it into terms, and reference_search looks
 * for each term in each lowercased text and builds the diagnostic lines. Tables of cases settle
 * single rules first; random corpora and one very large query then compare both implementations,
 * results and lines alike. A change to a search rule or to the wording of a line therefore has to
 * be made in the reference too, or the comparisons fail.
 */
#include "rag/search_index.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/debug_text.h"

namespace kiv::rag {
namespace {

using Texts = std::vector<std::string>;

// No result count reaches this value, so a search with it runs through the whole index.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The position of a text in the list becomes its document number, which the diagnostic lines print
// and which decides the order of results.
SimpleSearchIndex make_index(const Texts& texts) {
  SimpleSearchIndex index;
  for (const auto& text : texts) index.add_document(text);
  return index;
}

// --- A plain reference: the search exactly as the rules read, one step after the other ------

std::string reference_lower(std::string_view text) {
  std::string out;
  // The string is lowercased as a whole and not letter by letter, because a capital sigma becomes
  // a different letter at the end of a word than inside it. The root locale keeps the result the
  // same whatever language the machine is set to.
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// One decoded character with its half-open byte range [begin, end) in the UTF-8 text, so callers
// can classify by value and still copy the original bytes.
struct CodePoint {
  UChar32 value;
  std::size_t begin;
  std::size_t end;
};

// Decodes UTF-8 from left to right; U8_NEXT moves the position past each character it reads. "été"
// gives the byte ranges 0-2, 2-3 and 3-5.
std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> points;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t begin = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    points.push_back({c, static_cast<std::size_t>(begin), static_cast<std::size_t>(at)});
  }
  return points;
}

// The steps run in a fixed order: tags out, blanks halved, ends trimmed, then lowercased. "[MIC]
// [SYSTEM] " becomes three blanks, then two, and trimming leaves nothing.
std::string reference_clean(std::string_view query) {
  std::string untagged;
  // Copied bytes are not looked at again, so a tag that only forms when an inner one is removed
  // survives: "[SYS[MIC]TEM]" becomes "[SYSTEM]", which is later lowercased like ordinary text.
  for (std::size_t i = 0; i < query.size();) {
    if (query.substr(i, 5) == "[MIC]") {
      i += 5;
    } else if (query.substr(i, 8) == "[SYSTEM]") {
      i += 8;
    } else {
      untagged += query[i++];
    }
  }
  std::string halved;
  // Each pair of blanks gives one blank and an odd one is copied, so five blanks become three.
  // Tabs and other white space are not touched here.
  for (std::size_t i = 0; i < untagged.size();) {
    if (untagged.compare(i, 2, "  ") == 0) {
      halved += ' ';
      i += 2;
    } else {
      halved += untagged[i++];
    }
  }
  // Trimming works on characters because white space outside ASCII takes several bytes; the
  // ideographic space, for one, takes three.
  const auto points = code_points(halved);
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && u_isUWhiteSpace(points[first].value)) ++first;
  while (last > first && u_isUWhiteSpace(points[last - 1].value)) --last;
  if (first == last) return "";
  const std::size_t begin = points[first].begin;
  // Lowercasing comes last, after the tags have been matched in their exact capitals.
  return reference_lower(std::string_view(halved).substr(begin, points[last - 1].end - begin));
}

// ASCII is decided by isalnum. Beyond it a character counts when it is alphabetic or any of the
// three kinds of number, so a superscript two or a Roman numeral stays, while a combining dot
// goes.
bool reference_alphanumeric(UChar32 c) {
  if (c < 0x80) return std::isalnum(c) != 0;
  const auto type = u_charType(c);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
         type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Turns a cleaned query into its search terms, in query order and with repeats kept, since a
// repeated word is counted and reported once for each time it appears.
Texts reference_terms(std::string_view cleaned) {
  // Starting with one empty word keeps back() valid for the first character. Neighbouring white
  // space leaves empty words in the list, which the length check below drops.
  Texts words(1);
  for (const auto& point : code_points(cleaned)) {
    if (u_isUWhiteSpace(point.value)) {
      words.emplace_back();
    } else {
      words.back() += cleaned.substr(point.begin, point.end - point.begin);
    }
  }
  Texts terms;
  for (const auto& word : words) {
    // The length is in bytes and is taken before punctuation is removed: "a1!" has three and
    // yields the term "a1", while a bare "a1" is dropped.
    if (word.size() < 3) continue;
    std::string term;
    for (const auto& point : code_points(word)) {
      if (reference_alphanumeric(point.value))
        term += word.substr(point.begin, point.end - point.begin);
    }
    // A word such as "..." passes the length check but has nothing left. An empty term must not
    // get through, because find would report it in every text.
    if (!term.empty()) terms.push_back(term);
  }
  return terms;
}

// Returns the matching texts first and the expected diagnostic lines second. A text matches as
// soon as one term occurs in it, also inside a longer word.
std::pair<Texts, Texts> reference_search(const Texts& index, std::string_view query,
                                         std::uint64_t limit) {
  Texts lines;
  Texts result;
  const std::string cleaned = reference_clean(query);
  const Texts terms = reference_terms(cleaned);
  // Outside text is shown escaped in the lines (a text's line feed would break its line).
  lines.push_back("SimpleSearchIndex: searching for '" + debug_escape(query) + "' (cleaned: '" +
                  debug_escape(cleaned) + "') in " + std::to_string(index.size()) + " documents");
  std::string list = "[";
  // Terms go into the line without escaping: they hold just letters and digits, so no quote or
  // line break can occur in them.
  for (std::size_t i = 0; i < terms.size(); ++i) list += (i ? ", \"" : "\"") + terms[i] + "\"";
  lines.push_back("SimpleSearchIndex: query terms: " + list + "]");
  for (std::size_t i = 0; i < index.size(); ++i) {
    const std::string lowered = reference_lower(index[i]);
    lines.push_back("SimpleSearchIndex: document " + std::to_string(i) + ": " +
                    debug_escape(index[i]));
    int hits = 0;
    for (const auto& term : terms) {
      // Counts terms that occur, not occurrences. With the terms "price", "price" and "list", the
      // text "The Price List" has 3 hits; a text that says "apple" twice has 1 for a single
      // "apple".
      if (lowered.find(term) == std::string::npos) continue;
      ++hits;
      lines.push_back("SimpleSearchIndex: found term '" + term + "' in document " +
                      std::to_string(i));
    }
    if (hits > 0) {
      lines.push_back("SimpleSearchIndex: found " + std::to_string(hits) + " matches in document " +
                      std::to_string(i));
      result.push_back(index[i]);
      // The limit is checked after a match has been added, so 0 would still give one result.
      // Documents after the one that fills the limit get no line.
      if (result.size() >= limit) break;
    }
  }
  lines.push_back("SimpleSearchIndex: returning " + std::to_string(result.size()) + " results");
  return {result, lines};
}

// Runs the real search with a log and returns results and lines in the same order as
// reference_search, so the two pairs can be compared directly. Each line is copied into a string
// while the callback runs, and the callback is used for this one call, as it refers to a local
// list.
std::pair<Texts, Texts> search_with_lines(const SimpleSearchIndex& index, std::string_view query,
                                          std::uint64_t limit) {
  Texts lines;
  const LineLog log = [&lines](std::string_view line) { lines.emplace_back(line); };
  Texts result = index.search(query, limit, &log);
  return {result, lines};
}

// --- Query normalisation --------------------------------------------------------------------

TEST(SearchQuery, CleansTagsBlanksAndCase) {
  // The expected text is the outcome of all steps together. In the second case removing both tags
  // leaves " hello world", and the trimming then takes the leading blank.
  const std::pair<std::string, std::string> cases[] = {
      {"[MIC] Price list", "price list"},
      {"[SYSTEM] hello [MIC]world", "hello world"},
      {"[mic] [System] kept", "[mic] [system] kept"},  // the tags are matched case-sensitively
      {"[SYS[MIC]TEM] x", "[system] x"},               // one pass: what the removal joins stays
      {"a  b", "a b"},
      {"a   b", "a  b"},  // halved once, never scanned again
      {"a    b", "a  b"},
      {"\t\n\u3000 Word \u00a0\u2029", "word"},
      {"ÉTÉ ΣΟΦΟΣ", "été σοφος"},  // full mapping, with the final sigma at the end of the word
      {"ΣΟΦΟΣΜΙΛΑ", "σοφοσμιλα"},
      {"İSTANBUL", "i\u0307stanbul"},  // one capital becomes two characters
      {"", ""},
      {"[MIC]  [SYSTEM] ", ""},
  };
  for (const auto& [query, cleaned] : cases) EXPECT_EQ(clean_query(query), cleaned) << query;
}

TEST(SearchQuery, TermsNeedThreeBytesAndALetterOrDigit) {
  // The left side is a query that has already been cleaned. Repeated words stay repeated, and
  // punctuation inside a word is taken out without splitting it, so "re-use" becomes one term.
  const std::pair<std::string, Texts> cases[] = {
      {"price list", {"price", "list"}},
      {"hi to me", {}},
      {"a1! a1 ab, 42", {"a1", "ab"}},    // length counted before the punctuation goes
      {"... \u2014 !!! \U0001F600", {}},  // no letter or digit: no term at all
      {"été né", {"été", "né"}},          // "né" is three bytes in UTF-8
      {"price price", {"price", "price"}},
      {"alpha\u3000beta\u00a0gamma\u2003delta", {"alpha", "beta", "gamma", "delta"}},
      {"don't re-use", {"dont", "reuse"}},
      {"\u0663\u0663\u0663 \u2160\u2161 \u00bd\u00bd",
       {"\u0663\u0663\u0663", "\u2160\u2161", "\u00bd\u00bd"}},  // Nd, Nl, No
      {"i\u0307stanbul", {"istanbul"}},  // the combining dot is neither letter nor digit
  };
  for (const auto& [cleaned, terms] : cases) EXPECT_EQ(query_terms(cleaned), terms) << cleaned;
  // Filtering does not change case, and blanks go along with the punctuation, so the words run
  // together.
  EXPECT_EQ(keep_alphanumeric("Hello, World! \u00c9t\u00e9 \u65e5\u672c 42\u00b2"),
            "HelloWorld\u00c9t\u00e9\u65e5\u672c42\u00b2");
}

// --- Search ---------------------------------------------------------------------------------

struct SearchCase {
  const char* name;
  Texts index;
  std::string query;
  std::uint64_t limit;
  // Given in index order and with the stored spelling, not the lowercased one used for matching.
  Texts expected;
};

TEST(SimpleSearchIndexSearch, FindsTextsContainingAnyTerm) {
  // The final-sigma case shows that the context in the text counts: the first text lowercases to a
  // word ending in the final form and matches, while in the second the same letters run on into
  // another word, take the inner form and do not.
  const SearchCase cases[] = {
      {"empty index", {}, "price", 5, {}},
      {"mic tag removed",
       {"The price is right", "shopping", "A List"},
       "[MIC] Price list",
       5,
       {"The price is right", "A List"}},
      {"system tag removed",
       {"ecosystem notes", "Hello there"},
       "[SYSTEM] hello",
       5,
       {"Hello there"}},
      {"lower-case tag is a word", {"Microphone", "zebra"}, "[mic] nothing", 5, {"Microphone"}},
      {"length before cleaning", {"xa1y", "bb"}, "a1!", 5, {"xa1y"}},
      {"short words dropped", {"xa1y", "to be"}, "a1 to be", 5, {}},
      {"punctuation-only words", {"anything", "else"}, "... \u2014 ?!?", 5, {}},
      {"limit 0 takes one", {"apple one", "apple two"}, "apple", 0, {"apple one"}},
      {"limit 1", {"apple one", "apple two"}, "apple", 1, {"apple one"}},
      {"accents either way",
       {"un \u00e9t\u00e9 chaud", "\u00c9T\u00c9 INDIEN", "ete"},
       "\u00c9t\u00e9",
       5,
       {"un \u00e9t\u00e9 chaud", "\u00c9T\u00c9 INDIEN"}},
      {"final sigma follows context",
       {"\u039f \u03a3\u039f\u03a6\u039f\u03a3 \u039c\u0399\u039b\u0391",
        "\u03a3\u039f\u03a6\u039f\u03a3\u039c\u0399\u039b\u0391"},
       "\u03c3\u03bf\u03c6\u03bf\u03c2",
       5,
       {"\u039f \u03a3\u039f\u03a6\u039f\u03a3 \u039c\u0399\u039b\u0391"}},
      // The text keeps the combining dot that its capital dotted I lowers to; the term lost it.
      {"dotted capital I", {"\u0130STANBUL", "istanbul"}, "\u0130stanbul", 5, {"istanbul"}},
      {"dotted capital I inside", {"\u0130STANBUL"}, "STANBUL", 5, {"\u0130STANBUL"}},
      {"ideographic space splits", {"beta only"}, "alpha\u3000beta", 5, {"beta only"}},
      {"no-break space splits", {"beta only"}, "alpha\u00a0beta", 5, {"beta only"}},
      {"double blanks", {"beta only"}, "alpha   beta", 5, {"beta only"}},
      {"inside words", {"Start here", "nothing"}, "art", 5, {"Start here"}},
      {"index order over hit count",
       {"one apple", "none", "apple banana cherry apple", "apple"},
       "cherry banana apple",
       2,
       {"one apple", "apple banana cherry apple"}},
      {"equal texts both returned",
       {"same text", "same text"},
       "text",
       5,
       {"same text", "same text"}},
      {"returned as stored", {"PRICE LIST"}, "price", 5, {"PRICE LIST"}},
  };
  for (const auto& c : cases) {
    const SimpleSearchIndex index = make_index(c.index);
    EXPECT_EQ(index.search(c.query, c.limit, nullptr), c.expected) << c.name;
    // The second run passes a log, so writing the lines must not change which texts are returned.
    EXPECT_EQ(search_with_lines(index, c.query, c.limit).first, c.expected) << c.name;
  }
}

TEST(SimpleSearchIndexSearch, StopsAtTheLimitInIndexOrder) {
  Texts texts;
  for (int i = 0; i < 8; ++i) texts.push_back("match " + std::to_string(i));
  // The non-matching text lands between "match 2" and "match 3". It must not use up a place in the
  // limit, so five results reach as far as "match 4".
  texts.insert(texts.begin() + 3, "no");
  const SimpleSearchIndex index = make_index(texts);
  EXPECT_EQ(index.search("match", 5, nullptr),
            (Texts{"match 0", "match 1", "match 2", "match 3", "match 4"}));
  EXPECT_EQ(index.search("match", kNoLimit, nullptr).size(), 8u);
}

TEST(SimpleSearchIndexSearch, WritesTheDiagnosticLines) {
  const SimpleSearchIndex index =
      make_index({"Nothing here", "The Price List", "price again", "x"});
  // The query cleans to "price price to list!". "to" is too short for a term and "list!" loses its
  // mark, which leaves price, price and list.
  const auto [result, lines] = search_with_lines(index, "[MIC]  Price  price to list!", 2);
  // Document 3 has no line because document 2 fills the limit of 2, yet the first line still gives
  // the full count of 4.
  const Texts expected = {
      "SimpleSearchIndex: searching for '[MIC]  Price  price to list!' (cleaned: 'price price to "
      "list!') in 4 documents",
      "SimpleSearchIndex: query terms: [\"price\", \"price\", \"list\"]",
      "SimpleSearchIndex: document 0: Nothing here",
      "SimpleSearchIndex: document 1: The Price List",
      "SimpleSearchIndex: found term 'price' in document 1",
      "SimpleSearchIndex: found term 'price' in document 1",
      "SimpleSearchIndex: found term 'list' in document 1",
      "SimpleSearchIndex: found 3 matches in document 1",
      "SimpleSearchIndex: document 2: price again",
      "SimpleSearchIndex: found term 'price' in document 2",
      "SimpleSearchIndex: found term 'price' in document 2",
      "SimpleSearchIndex: found 2 matches in document 2",
      "SimpleSearchIndex: returning 2 results",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(result, (Texts{"The Price List", "price again"}));

  // A query without terms on an empty index still writes its opening line, its term line and its
  // result line.
  const auto [none, empty_lines] = search_with_lines(SimpleSearchIndex{}, "hi", 5);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(empty_lines, (Texts{"SimpleSearchIndex: searching for 'hi' (cleaned: 'hi') in 0 "
                                "documents",
                                "SimpleSearchIndex: query terms: []",
                                "SimpleSearchIndex: returning 0 results"}));
}

TEST(SimpleSearchIndex, KeepsTextsInOrderUntilCleared) {
  SimpleSearchIndex index;
  index.add_document("First");
  index.add_document("second");
  // The index does not remove duplicates: the same text is held twice and counted twice.
  index.add_document("First");
  EXPECT_EQ(index.count(), 3u);
  EXPECT_EQ(index.documents(), (Texts{"First", "second", "First"}));
  index.clear();
  EXPECT_EQ(index.count(), 0u);
  // Clearing must also remove whatever the search matches against, not just the list that
  // documents() returns.
  EXPECT_TRUE(index.search("first", 5, nullptr).empty());
  index.add_document("first again");
  EXPECT_EQ(index.search("FIRST", 5, nullptr), (Texts{"first again"}));
}

// --- Against the reference ------------------------------------------------------------------

std::string random_text(std::mt19937& random, int max_words) {
  // The words are picked to collide: spellings that differ in case or accents, words inside
  // others, and whole and torn tags. "STRASSE" lowercases to "strasse" and so does not match the
  // spelling with a sharp s.
  static const char* const kWords[] = {"price",
                                       "Price",
                                       "PRICE",
                                       "list",
                                       "List",
                                       "art",
                                       "Start",
                                       "start",
                                       "\u00e9t\u00e9",
                                       "\u00c9T\u00c9",
                                       "\u00c9t\u00e9",
                                       "ete",
                                       "\u03c3\u03bf\u03c6\u03bf\u03c2",
                                       "\u03a3\u039f\u03a6\u039f\u03a3",
                                       "\u0130stanbul",
                                       "istanbul",
                                       "...",
                                       "\u2014",
                                       "[MIC]",
                                       "[SYSTEM]",
                                       "[mic]",
                                       "[MIC",
                                       "SYSTEM]",
                                       "[",
                                       "a1!",
                                       "a1",
                                       "x",
                                       "to",
                                       "42",
                                       "2024,",
                                       "hello,",
                                       "Hello.",
                                       "ecosystem",
                                       "System",
                                       "stra\u00dfe",
                                       "STRASSE",
                                       "\u01c5emal",
                                       "na\u00efve",
                                       "NA\u00cfVE",
                                       "\u65e5\u672c\u8a9e",
                                       "\u0661\u0662\u0663",
                                       "\u216b",
                                       "\u00bd",
                                       "\U0001F600",
                                       "  "};
  // The single blank is listed twice to come up more often. The empty separator joins words, so
  // "[" and "SYSTEM]" can form a full tag.
  static const char* const kSeparators[] = {" ",  " ",      "  ",     "   ",    "\t",
                                            "\n", "\u3000", "\u00a0", "\u2003", ""};
  std::uniform_int_distribution<int> count(0, max_words);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<std::size_t> separator(0, std::size(kSeparators) - 1);
  std::string text;
  const int words = count(random);
  for (int i = 0; i < words; ++i) {
    // About one text in four starts with a separator and one in four ends with one, which
    // exercises the trimming. With a count of 0 the text may be empty or hold a separator alone.
    if (i > 0 || random() % 4 == 0) text += kSeparators[separator(random)];
    text += kWords[word(random)];
  }
  if (random() % 4 == 0) text += kSeparators[separator(random)];
  return text;
}

TEST(SimpleSearchIndexSearch, AgreesWithThePlainReferenceOnRandomCorpora) {
  // The fixed seed repeats the same rounds on each run with the same standard library, so a round
  // number from a failure can be found again.
  std::mt19937 random(20240611);
  for (int round = 0; round < 400; ++round) {
    Texts texts(random() % 12);
    for (auto& text : texts) text = random_text(random, 8);
    const std::string query = random_text(random, 10);
    const SimpleSearchIndex index = make_index(texts);
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, kNoLimit}) {
      // The reference is given at least 1, which states the rule the real search has to keep: a
      // limit of 0 acts like 1.
      const auto [expected, expected_lines] =
          reference_search(texts, query, std::max<std::uint64_t>(limit, 1));
      ASSERT_EQ(index.search(query, limit, nullptr), expected)
          << "round " << round << " query '" << query << "' limit " << limit;
      const auto [result, lines] = search_with_lines(index, query, limit);
      ASSERT_EQ(result, expected) << "round " << round;
      ASSERT_EQ(lines, expected_lines) << "round " << round;
    }
  }
}

// A query with many thousands of distinct terms from several scripts is more than one term
// automaton holds; the texts are then matched against several in turn.
TEST(SimpleSearchIndexSearch, AgreesWithTheReferenceForVeryManyDistinctTerms) {
  // Each entry is a lower-case letter or a digit, so a generated word passes cleaning and
  // filtering unchanged and the term equals the word.
  static const char* const kLetters[] = {
      "a",      "b",      "c",      "d",      "e",      "f",      "g",      "h",
      "k",      "m",      "p",      "s",      "t",      "z",      "0",      "7",
      "\u03b1", "\u03b2", "\u03b3", "\u03b4", "\u03c9", "\u0434", "\u0436", "\u044f",
      "\u4e00", "\u4e8c", "\u4e09", "\u56db", "\u00e9", "\u00df", "\u05d0", "\u0e01"};
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> letter(0, std::size(kLetters) - 1);
  auto word = [&] {
    std::string w;
    // Nine picks from 32 letters allow 2^45 words, so repeats among the 18,000 are most unlikely
    // and the terms are practically all distinct.
    for (int i = 0; i < 9; ++i) w += kLetters[letter(random)];
    return w;
  };
  std::string query;
  Texts planted;
  for (int i = 0; i < 18'000; ++i) {
    const std::string w = word();
    query += w + " ";
    if (i % 6'000 == 5'999) planted.push_back(w);  // terms from different automata
  }
  Texts texts;
  for (int i = 0; i < 12; ++i) texts.push_back(word() + " " + word());
  texts.insert(texts.begin() + 3, "x " + planted[1] + " y");
  // Two planted terms are joined without a blank, so both have to be found inside one longer word.
  // Inserting at 8 leaves the text placed at 3 where it is.
  texts.insert(texts.begin() + 8, planted[0] + planted[2]);
  const SimpleSearchIndex index = make_index(texts);
  const auto [expected, expected_lines] = reference_search(texts, query, kNoLimit);
  // Makes sure that the random filler texts match nothing, so the checks below rest on the two
  // planted texts alone.
  ASSERT_EQ(expected, (Texts{texts[3], texts[8]}));
  EXPECT_EQ(index.search(query, kNoLimit, nullptr), expected);
  // The term in document 8 comes earlier in the query than the one in document 3, but index order
  // decides which text a limit of 1 returns.
  EXPECT_EQ(index.search(query, 1, nullptr), (Texts{texts[3]}));
  const auto [result, lines] = search_with_lines(index, query, kNoLimit);
  EXPECT_EQ(result, expected);
  EXPECT_EQ(lines, expected_lines);
}

}  // namespace
}  // namespace kiv::rag
