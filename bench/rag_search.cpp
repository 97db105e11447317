// The knowledge base's keyword search against SQLite FTS5 with the trigram tokenizer answering the
// same question on the same corpus: which texts contain any of the query's terms as a substring,
// case-insensitively, the first five in index (rowid) order.
//
// Corpus: generated texts of about 2 KB, words drawn from a fixed vocabulary with a Zipf-like
// distribution. Queries the size of real transcripts (100, 5,000 and 93,500 words) in lines of
// 17 words behind "[MIC] " and "[SYSTEM] " tags, with "..." and punctuation mixed in. Two kinds:
// "zipf" draws from the corpus vocabulary as speech does (the common words match early texts);
// "rare" draws from other words of 6 to 10 letters that the texts hold only by chance, so few
// texts match and the scan reads the whole corpus: the worst case for a scan, the best for an
// index.
//
// Ours: SimpleSearchIndex::search from the raw transcript, lines off (the ask's path) and lines
// on (written to /dev/null). FTS5: an in-memory database built before timing; each call prepares
// "SELECT body FROM docs WHERE docs MATCH ?1 ORDER BY rowid LIMIT 5" and binds the distinct
// cleaned terms, each quoted, joined by OR; the expression is built before timing, so FTS5 is
// not charged for reading the transcript. "plain" is the rules read literally (every text
// lower-cased anew, one find per term), for the 100-word queries.
//
// Default: 1k and 10k texts (about a minute on 2 CPUs). KIV_BENCH_FULL=1 adds 50k texts and more
// rounds.
#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_util.h"
#include "rag/search_index.h"

namespace {

constexpr std::uint32_t kSeed = 20240611;
constexpr int kVocabularySize = 4000;
constexpr double kZipfExponent = 1.0;
constexpr std::size_t kTextBytes = 2048;
constexpr std::uint64_t kTopK = 5;
constexpr int kWordsPerLine = 17;
constexpr int kQueryWords[] = {100, 5'000, 93'500};
constexpr int kShortCorpora[] = {1'000, 10'000};
constexpr int kFullCorpora[] = {1'000, 10'000, 50'000};
constexpr int kShortRounds = 7;
constexpr int kFullRounds = 15;
constexpr double kRoundTargetMs = 20;  // calls per round are chosen to fill about this much

// Words of `shortest` to 10 letters, a few with accents, none of them in `taken`. Every cleaned
// term then has the three characters the trigram index needs, so both sides answer the same
// question.
std::vector<std::string> make_vocabulary(std::mt19937& random, int shortest,
                                         const std::vector<std::string>& taken) {
  static const char* const kAccented[] = {"é", "è", "ü", "ö", "ñ", "ç"};
  std::uniform_int_distribution<int> length(shortest, 10);
  std::uniform_int_distribution<int> letter(0, 25);
  std::unordered_set<std::string> seen(taken.begin(), taken.end());
  std::vector<std::string> words;
  while (static_cast<int>(words.size()) < kVocabularySize) {
    std::string word;
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
      if (random() % 40 == 0) {
        word += kAccented[random() % std::size(kAccented)];
      } else {
        word += static_cast<char>('a' + letter(random));
      }
    }
    if (seen.insert(word).second) words.push_back(word);
  }
  return words;
}

class WordSource {
 public:
  WordSource(const std::vector<std::string>& words, int first_rank)
      : m_words(words), m_first(first_rank) {
    std::vector<double> weights;
    for (int rank = first_rank; rank < static_cast<int>(words.size()); ++rank) {
      weights.push_back(1.0 / std::pow(rank + 1, kZipfExponent));
    }
    m_pick = std::discrete_distribution<int>(weights.begin(), weights.end());
  }
  const std::string& next(std::mt19937& random) { return m_words[m_first + m_pick(random)]; }

 private:
  const std::vector<std::string>& m_words;
  int m_first;
  std::discrete_distribution<int> m_pick;
};

std::string capitalised(std::string word) {
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
  return word;
}

std::string make_text(WordSource& source, std::mt19937& random) {
  std::string text;
  bool sentence_start = true;
  while (text.size() < kTextBytes) {
    if (!text.empty()) text += ' ';
    const std::string& word = source.next(random);
    text += sentence_start ? capitalised(word) : word;
    sentence_start = random() % 12 == 0;
    if (sentence_start) text += '.';
  }
  return text;
}

std::string make_query(WordSource& source, std::mt19937& random, int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (i % kWordsPerLine == 0) {
      if (i > 0) text += '\n';
      text += (i / kWordsPerLine) % 2 == 0 ? "[MIC] " : "[SYSTEM] ";
    } else {
      text += ' ';
    }
    const std::string& word = source.next(random);
    switch (random() % 20) {
      case 0:
        text += capitalised(word);
        break;
      case 1:
        text += word + ",";
        break;
      case 2:
        text += word + "...";
        break;
      case 3:
        text += "...";
        break;
      default:
        text += word;
    }
  }
  return text + "\n";
}

// What the question looks like to FTS5: the distinct cleaned terms, each an FTS5 string, ORed.
std::string fts_expression(const std::string& query) {
  std::unordered_set<std::string> seen;
  std::string expression;
  for (const auto& term : kiv::rag::query_terms(kiv::rag::clean_query(query))) {
    if (!seen.insert(term).second) continue;
    if (!expression.empty()) expression += " OR ";
    expression += '"';
    for (char c : term) expression += c == '"' ? std::string("\"\"") : std::string(1, c);
    expression += '"';
  }
  return expression;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

sqlite3_int64 pragma_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db, sql);
  check(sqlite3_step(statement), db, sql);
  const sqlite3_int64 value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

struct FtsAnswer {
  bool ok = true;
  std::string error;
  std::vector<std::string> texts;
};

FtsAnswer fts_search(sqlite3* db, const std::string& expression) {
  FtsAnswer answer;
  sqlite3_stmt* statement = nullptr;
  int rc =
      sqlite3_prepare_v2(db, "SELECT body FROM docs WHERE docs MATCH ?1 ORDER BY rowid LIMIT 5", -1,
                         &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text(statement, 1, expression.data(), static_cast<int>(expression.size()),
                           SQLITE_STATIC);
  }
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      answer.texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                                static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    }
  }
  if (rc != SQLITE_DONE) {
    answer.ok = false;
    answer.error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  return answer;
}

// The rules read literally: every text lower-cased anew, one find per term in query order.
std::vector<std::string> plain_search(const std::vector<std::string>& texts,
                                      const std::string& query) {
  const auto terms = kiv::rag::query_terms(kiv::rag::clean_query(query));
  std::vector<std::string> result;
  for (const auto& text : texts) {
    std::string lowered;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    int hits = 0;
    for (const auto& term : terms) hits += lowered.find(term) != std::string::npos;
    if (hits > 0) {
      result.push_back(text);
      if (result.size() >= kTopK) break;
    }
  }
  return result;
}

// Medians per call in microseconds of each step. The steps take turns in every round, so a
// change in the machine's load affects all alike; the calls per round are chosen from a trial
// call so that short searches are not lost in the clock's resolution. An empty step is skipped
// and answers 0.
std::vector<double> medians_us(int rounds, const std::vector<std::function<void()>>& steps) {
  std::vector<int> calls;
  for (const auto& step : steps) {
    if (!step) {
      calls.push_back(0);
      continue;
    }
    const auto trial_start = kiv::bench::Clock::now();
    step();
    const double trial = kiv::bench::ms_since(trial_start);
    calls.push_back(std::max(1, static_cast<int>(kRoundTargetMs / std::max(trial, 1e-3))));
  }
  std::vector<std::vector<double>> samples(steps.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t s = 0; s < steps.size(); ++s) {
      if (calls[s] == 0) continue;
      const auto start = kiv::bench::Clock::now();
      for (int i = 0; i < calls[s]; ++i) steps[s]();
      samples[s].push_back(kiv::bench::ms_since(start) * 1000 / calls[s]);
    }
  }
  std::vector<double> medians;
  for (auto& values : samples) {
    medians.push_back(values.empty() ? 0 : kiv::bench::median(std::move(values)));
  }
  return medians;
}

}  // namespace

int main() {
  const bool full = std::getenv("KIV_BENCH_FULL") != nullptr;
  const int rounds = full ? kFullRounds : kShortRounds;
  std::mt19937 random(kSeed);
  const std::vector<std::string> vocabulary = make_vocabulary(random, 3, {});
  const std::vector<std::string> rare_words = make_vocabulary(random, 6, vocabulary);
  WordSource speech(vocabulary, 0);
  WordSource rare(rare_words, 0);

  struct Query {
    const char* kind;
    int words;
    std::string text;
    std::string expression;
    std::size_t distinct_terms;
  };
  std::vector<Query> queries;
  for (int words : kQueryWords) {
    for (auto [kind, source] : {std::pair{"zipf", &speech}, std::pair{"rare", &rare}}) {
      Query q{kind, words, make_query(*source, random, words), {}, 0};
      q.expression = fts_expression(q.text);
      q.distinct_terms =
          static_cast<std::size_t>(std::count(q.expression.begin(), q.expression.end(), '"') / 2);
      queries.push_back(std::move(q));
    }
  }

  std::printf("knowledge-base search, %s, %s run (%d rounds); SQLite %s\n",
              kiv::bench::cpus_text().c_str(), full ? "full" : "short", rounds,
              sqlite3_libversion());
  std::printf("vocabulary %d words (Zipf exponent %.1f), texts of about %zu bytes, top_k %llu\n",
              kVocabularySize, kZipfExponent, kTextBytes, static_cast<unsigned long long>(kTopK));
  for (const auto& q : queries) {
    std::printf("query %-4s %6d words: %7zu bytes, %4zu distinct terms\n", q.kind, q.words,
                q.text.size(), q.distinct_terms);
  }

  std::ofstream dev_null("/dev/null");
  const kiv::rag::LineLog to_dev_null = [&dev_null](std::string_view line) {
    dev_null << line << '\n';
  };

  const auto corpora = full ? std::vector<int>(std::begin(kFullCorpora), std::end(kFullCorpora))
                            : std::vector<int>(std::begin(kShortCorpora), std::end(kShortCorpora));
  bool all_agree = true;
  for (int size : corpora) {
    std::mt19937 corpus_random(kSeed + static_cast<std::uint32_t>(size));
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) texts.push_back(make_text(speech, corpus_random));

    const auto index_start = kiv::bench::Clock::now();
    kiv::rag::SimpleSearchIndex index;
    for (const auto& text : texts) index.add_document(text);
    const double index_ms = kiv::bench::ms_since(index_start);

    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db), db, "open");
    check(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='trigram')",
                       nullptr, nullptr, nullptr),
          db, "create");
    const auto fts_start = kiv::bench::Clock::now();
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES (?1, ?2)", -1, &insert,
                             nullptr),
          db, "prepare insert");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_text(insert, 2, texts[i].data(), static_cast<int>(texts[i].size()),
                        SQLITE_STATIC);
      check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    const double fts_ms = kiv::bench::ms_since(fts_start);
    const double fts_bytes = static_cast<double>(pragma_int(db, "PRAGMA page_count")) *
                             static_cast<double>(pragma_int(db, "PRAGMA page_size"));
    std::size_t text_bytes = 0;
    for (const auto& text : texts) text_bytes += text.size();

    std::printf(
        "\n%d texts, %.1f MB of text: our index %.0f ms to fill (texts kept twice, %.1f MB), "
        "FTS5 %.0f ms to build (%.1f MB of pages)\n",
        size, text_bytes / 1e6, index_ms, 2 * text_bytes / 1e6, fts_ms, fts_bytes / 1e6);
    std::printf("%-5s %6s | %12s %12s %12s %12s | %8s %8s | %s\n", "query", "words", "ours us",
                "lines on us", "FTS5 us", "plain us", "ours/FTS5", "on/FTS5", "same texts");

    for (const auto& q : queries) {
      const auto ours = index.search(q.text, kTopK, nullptr);
      const auto with_lines = index.search(q.text, kTopK, &to_dev_null);
      const FtsAnswer fts = fts_search(db, q.expression);
      const bool run_plain = q.words <= kQueryWords[0];
      // Where FTS5 cannot take the expression, ours is still checked against the plain reading.
      const bool agree = (!fts.ok || ours == fts.texts) && with_lines == ours &&
                         (!run_plain || plain_search(texts, q.text) == ours);
      all_agree = all_agree && agree;

      std::function<void()> fts_step;
      if (fts.ok) fts_step = [&] { fts_search(db, q.expression); };
      std::function<void()> plain_step;
      if (run_plain) plain_step = [&] { plain_search(texts, q.text); };
      const auto times = medians_us(
          rounds, {[&] { index.search(q.text, kTopK, nullptr); },
                   [&] { index.search(q.text, kTopK, &to_dev_null); }, fts_step, plain_step});
      const double ours_us = times[0];
      const double lines_us = times[1];
      const double fts_us = times[2];
      const double plain_us = times[3];
      char plain_text[32] = "-";
      if (run_plain) std::snprintf(plain_text, sizeof plain_text, "%.1f", plain_us);
      if (fts.ok) {
        std::printf("%-5s %6d | %12.1f %12.1f %12.1f %12s | %8.3f %8.3f | %s (%zu found)\n", q.kind,
                    q.words, ours_us, lines_us, fts_us, plain_text, ours_us / fts_us,
                    lines_us / fts_us, agree ? "yes" : "NO", ours.size());
      } else {
        std::printf("%-5s %6d | %12.1f %12.1f %12s %12s | FTS5 cannot answer: %s\n", q.kind,
                    q.words, ours_us, lines_us, "-", plain_text, fts.error.c_str());
      }
      std::fflush(stdout);
    }
    sqlite3_close(db);
  }
  std::printf("\nresults of both sides %s\n", all_agree ? "agree" : "DIFFER");
  return all_agree ? 0 : 1;
}
