#include "rag/search_index.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/debug_text.h"
#include "base/unicode_text.h"

namespace kiv::rag {

namespace {

// --- Limits and texts of the search ---------------------------------------------------------
// The tags the transcript puts before each source's lines; the search removes them so that they
// never become terms ("system" would otherwise match every text that mentions an ecosystem).
constexpr std::string_view kMicTag = "[MIC]";
constexpr std::string_view kSystemTag = "[SYSTEM]";
// Shorter words (before cleaning) are no terms: "a", "to", "of" would match nearly every text.
constexpr std::size_t kMinWordBytes = 3;
// Largest transition table of one term automaton, in entries of 4 bytes (16 MiB). The table has
// one row per term byte and one column per distinct byte value in the terms: a long call's
// transcript (93,500 words, about 4,000 distinct terms) needs 3 to 4 MiB. A query whose distinct
// terms would need more is split over several automata, and each text is then read once per
// automaton; the tables together stay about 4 bytes per column per distinct term byte.
constexpr std::size_t kMaxAutomatonEntries = std::size_t{1} << 22;

constexpr std::string_view kSearchingLine = "SimpleSearchIndex: searching for '";
constexpr std::string_view kCleanedPiece = "' (cleaned: '";
constexpr std::string_view kInPiece = "') in ";
constexpr std::string_view kDocumentsPiece = " documents";
constexpr std::string_view kTermsLine = "SimpleSearchIndex: query terms: ";
constexpr std::string_view kDocumentLine = "SimpleSearchIndex: document ";
constexpr std::string_view kFoundTermLine = "SimpleSearchIndex: found term '";
constexpr std::string_view kInDocumentPiece = "' in document ";
constexpr std::string_view kFoundLine = "SimpleSearchIndex: found ";
constexpr std::string_view kMatchesPiece = " matches in document ";
constexpr std::string_view kReturningLine = "SimpleSearchIndex: returning ";
constexpr std::string_view kResultsPiece = " results";

// --- Unicode helpers ------------------------------------------------------------------------

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_alphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return is_ascii_alphanumeric(static_cast<unsigned char>(c));
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Full lower-case mapping in the root locale. ASCII texts, by far the most common, skip ICU:
// their full mapping is the ASCII one.
std::string lower_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  std::string lowered;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

// --- Term automaton -------------------------------------------------------------------------

// Aho–Corasick automaton over a set of distinct, non-empty terms, as a dense transition table
// over the byte classes that occur in the terms. One pass over a text tells whether it contains
// any of the terms, or which ones, where a scan per term would read the text once per term.
class TermAutomaton {
 public:
  explicit TermAutomaton(const std::vector<std::string_view>& terms) {
    // One term needs no table: the library's find is quicker than any automaton.
    if (terms.size() == 1) {
      m_single = terms.front();
      return;
    }
    std::uint32_t classes = 1;  // class 0: bytes that occur in no term
    for (std::string_view term : terms) {
      for (char byte : term) {
        auto& cls = m_class[static_cast<unsigned char>(byte)];
        if (cls == 0) cls = classes++;
      }
    }
    m_width = classes;
    add_state();
    for (std::size_t id = 0; id < terms.size(); ++id) {
      std::uint32_t state = 0;
      for (char byte : terms[id]) {
        const std::size_t slot = state * m_width + m_class[static_cast<unsigned char>(byte)];
        if (m_next[slot] == kNone) {
          const std::uint32_t created = add_state();
          m_next[slot] = created;
        }
        state = m_next[slot];
      }
      if (m_term[state] < 0) m_term[state] = static_cast<std::int32_t>(id);
    }
    link();
  }

  static constexpr std::size_t kLanes = 4;

  bool any_in(std::string_view text) const {
    if (m_single) return text.find(*m_single) != std::string_view::npos;
    return any_from(0, text);
  }

  // Whether each of the texts contains any term. The texts are read side by side: every step of
  // one text waits for its table load, and running independent texts together hides that wait.
  std::array<bool, kLanes> any_in_lanes(const std::array<std::string_view, kLanes>& texts) const {
    std::array<bool, kLanes> hit{};
    if (m_single) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) hit[lane] = any_in(texts[lane]);
      return hit;
    }
    std::size_t common = texts[0].size();
    for (std::string_view text : texts) common = std::min(common, text.size());
    std::array<std::uint32_t, kLanes> offset{};
    std::array<std::uint32_t, kLanes> seen{};
    const std::uint32_t* next = m_next.data();
    std::size_t at = 0;
    constexpr std::size_t kCheckEvery = 64;
    while (at < common) {
      const std::size_t stop = std::min(common, at + kCheckEvery);
      for (; at < stop; ++at) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          const std::uint32_t entry =
              next[offset[lane] + m_class[static_cast<unsigned char>(texts[lane][at])]];
          seen[lane] |= entry;
          offset[lane] = entry & ~kAccepting;
        }
      }
      std::uint32_t all = kAccepting;
      for (std::uint32_t flags : seen) all &= flags;
      if (all) break;
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      hit[lane] = (seen[lane] & kAccepting) || any_from(offset[lane], texts[lane].substr(at));
    }
    return hit;
  }

  // Sets found[first + id] for every term id the text contains and notes each newly set entry
  // in `touched`, so that the caller resets only those.
  void mark_in(std::string_view text, std::vector<char>& found, std::size_t first,
               std::vector<std::size_t>& touched) const {
    auto mark = [&](std::size_t id) {
      char& flag = found[first + id];
      if (!flag) touched.push_back(first + id);
      flag = 1;
    };
    if (m_single) {
      if (text.find(*m_single) != std::string_view::npos) mark(0);
      return;
    }
    std::uint32_t offset = 0;
    for (char byte : text) {
      const std::uint32_t entry = m_next[offset + m_class[static_cast<unsigned char>(byte)]];
      offset = entry & ~kAccepting;
      if (!(entry & kAccepting)) continue;
      for (std::int32_t state = static_cast<std::int32_t>(offset / m_width); state >= 0;
           state = m_output[static_cast<std::size_t>(state)]) {
        const std::int32_t id = m_term[static_cast<std::size_t>(state)];
        if (id >= 0) mark(static_cast<std::size_t>(id));
      }
    }
  }

 private:
  bool any_from(std::uint32_t offset, std::string_view text) const {
    const std::uint32_t* next = m_next.data();
    for (char byte : text) {
      const std::uint32_t entry = next[offset + m_class[static_cast<unsigned char>(byte)]];
      if (entry & kAccepting) return true;
      offset = entry;
    }
    return false;
  }

  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint32_t kAccepting = std::uint32_t{1} << 31;

  std::uint32_t add_state() {
    const auto state = static_cast<std::uint32_t>(m_term.size());
    m_term.push_back(-1);
    m_next.resize(m_next.size() + m_width, kNone);
    return state;
  }

  // Fills the missing transitions from the failure links (breadth first, so a state's failure
  // target is complete before the state itself), then turns every transition into the target's
  // table offset with the accepting mark.
  void link() {
    const std::size_t states = m_term.size();
    std::vector<std::uint32_t> fail(states, 0);
    std::vector<std::uint32_t> order;
    order.reserve(states);
    m_output.assign(states, -1);
    std::vector<char> accepting(states, 0);
    for (std::uint32_t c = 0; c < m_width; ++c) {
      std::uint32_t& child = m_next[c];
      if (child == kNone) {
        child = 0;
      } else {
        order.push_back(child);
      }
    }
    for (std::size_t at = 0; at < order.size(); ++at) {
      const std::uint32_t state = order[at];
      const std::uint32_t back = fail[state];
      m_output[state] = m_term[back] >= 0 ? static_cast<std::int32_t>(back) : m_output[back];
      accepting[state] = m_term[state] >= 0 || accepting[back];
      for (std::uint32_t c = 0; c < m_width; ++c) {
        std::uint32_t& child = m_next[state * m_width + c];
        if (child == kNone) {
          child = m_next[back * m_width + c];
        } else {
          fail[child] = m_next[back * m_width + c];
          order.push_back(child);
        }
      }
    }
    for (std::uint32_t& entry : m_next) {
      entry = entry * m_width | (accepting[entry] ? kAccepting : 0);
    }
  }

  std::optional<std::string_view> m_single;
  std::array<std::uint32_t, 256> m_class{};
  std::uint32_t m_width = 1;
  std::vector<std::uint32_t> m_next;   // state * m_width + class -> entry
  std::vector<std::int32_t> m_term;    // term ending exactly at the state, or -1
  std::vector<std::int32_t> m_output;  // nearest state on the failure chain where a term ends
};

// The distinct terms split into groups whose automata each stay within kMaxAutomatonEntries.
// Each group holds a run of the distinct terms: group g starts at distinct term first[g].
struct TermGroups {
  std::vector<TermAutomaton> automata;
  std::vector<std::size_t> first;
};

TermGroups build_groups(const std::vector<std::string_view>& distinct) {
  TermGroups groups;
  std::vector<std::string_view> group;
  // What the group's table needs at most: one state per byte plus the start state, times the
  // byte classes (plus the class of bytes in no term).
  std::size_t states = 1;
  std::array<bool, 256> seen{};
  std::size_t classes = 1;
  std::size_t taken = 0;
  auto flush = [&] {
    if (group.empty()) return;
    groups.first.push_back(taken);
    taken += group.size();
    groups.automata.emplace_back(group);
    group.clear();
    states = 1;
    seen.fill(false);
    classes = 1;
  };
  auto count = [&](std::string_view term) {
    states += term.size();
    for (char byte : term) {
      bool& flag = seen[static_cast<unsigned char>(byte)];
      if (!flag) ++classes;
      flag = true;
    }
  };
  for (std::string_view term : distinct) {
    count(term);
    if (!group.empty() && states * classes > kMaxAutomatonEntries) {
      flush();
      count(term);
    }
    group.push_back(term);
  }
  flush();
  return groups;
}

std::string line_terms(const std::vector<std::string>& terms) {
  std::string line(kTermsLine);
  line += '[';
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) line += ", ";
    line += '"';
    line += terms[i];
    line += '"';
  }
  line += ']';
  return line;
}

}  // namespace

// --- Query normalisation --------------------------------------------------------------------

std::string clean_query(std::string_view query) {
  // Both tags go in one left-to-right pass; what the removal joins together is not looked at
  // again.
  std::string untagged;
  untagged.reserve(query.size());
  for (std::size_t at = 0; at < query.size();) {
    const std::size_t bracket = query.find('[', at);
    if (bracket == std::string_view::npos) {
      untagged.append(query.substr(at));
      break;
    }
    untagged.append(query.substr(at, bracket - at));
    const std::string_view rest = query.substr(bracket);
    if (rest.starts_with(kMicTag)) {
      at = bracket + kMicTag.size();
    } else if (rest.starts_with(kSystemTag)) {
      at = bracket + kSystemTag.size();
    } else {
      untagged += '[';
      at = bracket + 1;
    }
  }
  // Two blanks become one in a single pass, so three become two.
  std::string halved;
  halved.reserve(untagged.size());
  for (std::size_t at = 0; at < untagged.size(); ++at) {
    halved += untagged[at];
    if (untagged[at] == ' ' && at + 1 < untagged.size() && untagged[at + 1] == ' ') ++at;
  }
  return lower_case(trim_white_space(halved));
}

std::vector<std::string> query_terms(std::string_view cleaned) {
  std::vector<std::string> terms;
  for (const std::string_view word : split_white_space(cleaned)) {
    if (word.size() < kMinWordBytes) continue;
    std::string term = keep_alphanumeric(word);
    if (!term.empty()) terms.push_back(std::move(term));
  }
  return terms;
}

std::string keep_alphanumeric(std::string_view word) {
  std::string kept;
  kept.reserve(word.size());
  for (std::size_t at = 0; at < word.size();) {
    const auto byte = static_cast<unsigned char>(word[at]);
    if (byte < 0x80) {
      if (is_ascii_alphanumeric(byte)) kept += word[at];
      ++at;
      continue;
    }
    auto [c, next] = next_code_point(word, at);
    if (is_alphanumeric(c)) kept.append(word.substr(at, next - at));
    at = next;
  }
  return kept;
}

// --- The index ------------------------------------------------------------------------------

SimpleSearchIndex::Entry::Entry(std::string text)
    : m_text(std::move(text)), m_lowered(lower_case(m_text)) {}

void SimpleSearchIndex::add_document(std::string text) {
  Entry entry(std::move(text));
  reserve_more(1);
  append_reserved(std::move(entry));
}

void SimpleSearchIndex::reserve_more(std::size_t more) {
  const std::size_t needed = m_documents.size() + more;
  if (needed <= m_documents.capacity() && needed <= m_lowered.capacity()) return;
  // Growing by doubling keeps texts added one at a time linear overall. A failure after the
  // first list has grown changes no size, only a capacity.
  const std::size_t target = std::max(needed, 2 * m_documents.size());
  m_documents.reserve(target);
  m_lowered.reserve(target);
}

void SimpleSearchIndex::append_reserved(Entry entry) noexcept {
  // Both lists have room (reserve_more), so neither push allocates and moving a text cannot fail.
  m_lowered.push_back(std::move(entry.m_lowered));
  m_documents.push_back(std::move(entry.m_text));
}

void SimpleSearchIndex::clear() {
  m_documents.clear();
  m_lowered.clear();
}

std::size_t SimpleSearchIndex::count() const { return m_documents.size(); }

const std::vector<std::string>& SimpleSearchIndex::documents() const { return m_documents; }

std::vector<std::string> SimpleSearchIndex::search(std::string_view query, std::uint64_t limit,
                                                   const LineLog* log) const {
  const std::string cleaned = clean_query(query);
  const std::vector<std::string> terms = query_terms(cleaned);
  // The limit is tested after a text is taken, so a limit of 0 still takes the first match.
  const std::uint64_t wanted = std::max<std::uint64_t>(limit, 1);

  if (log) {
    // The query and the texts are outside text: escaped, each stays on its one line.
    std::string line(kSearchingLine);
    append_debug_escaped(line, query);
    line.append(kCleanedPiece);
    append_debug_escaped(line, cleaned);
    line.append(kInPiece);
    line.append(std::to_string(m_documents.size())).append(kDocumentsPiece);
    (*log)(line);
    (*log)(line_terms(terms));
  }

  // Each distinct term is searched once; term_ids[i] names the distinct term of terms[i].
  std::vector<std::string_view> distinct;
  std::vector<std::size_t> term_ids;
  term_ids.reserve(terms.size());
  {
    std::unordered_map<std::string_view, std::size_t> seen;
    for (const std::string& term : terms) {
      auto [it, added] = seen.emplace(term, distinct.size());
      if (added) distinct.push_back(term);
      term_ids.push_back(it->second);
    }
  }
  const TermGroups groups = build_groups(distinct);

  std::vector<std::string> result;

  if (!log) {
    // A few texts past the last one taken may be read here; that changes nothing but the time.
    constexpr std::size_t kLanes = TermAutomaton::kLanes;
    for (std::size_t first = 0; first < m_lowered.size() && result.size() < wanted;
         first += kLanes) {
      std::array<bool, kLanes> hit{};
      if (groups.automata.size() == 1 && first + kLanes <= m_lowered.size()) {
        std::array<std::string_view, kLanes> texts;
        for (std::size_t lane = 0; lane < kLanes; ++lane) texts[lane] = m_lowered[first + lane];
        hit = groups.automata.front().any_in_lanes(texts);
      } else {
        for (std::size_t lane = 0; lane < kLanes && first + lane < m_lowered.size(); ++lane) {
          hit[lane] = std::any_of(
              groups.automata.begin(), groups.automata.end(),
              [&](const TermAutomaton& a) { return a.any_in(m_lowered[first + lane]); });
        }
      }
      for (std::size_t lane = 0; lane < kLanes && result.size() < wanted; ++lane) {
        if (hit[lane]) result.push_back(m_documents[first + lane]);
      }
    }
    return result;
  }

  std::vector<char> found(distinct.size());
  std::vector<std::size_t> touched;
  for (std::size_t position = 0; position < m_documents.size(); ++position) {
    const std::string& lowered = m_lowered[position];

    const std::string index_text = std::to_string(position);
    std::string line(kDocumentLine);
    line.append(index_text).append(": ");
    append_debug_escaped(line, m_documents[position]);
    (*log)(line);
    for (std::size_t id : touched) found[id] = 0;
    touched.clear();
    for (std::size_t g = 0; g < groups.automata.size(); ++g) {
      groups.automata[g].mark_in(lowered, found, groups.first[g], touched);
    }
    // Without any term found there is no line to write for the terms.
    if (touched.empty()) continue;
    std::int64_t hits = 0;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (!found[term_ids[i]]) continue;
      ++hits;
      (*log)(std::string(kFoundTermLine) + terms[i] + std::string(kInDocumentPiece) + index_text);
    }
    if (hits == 0) continue;
    (*log)(std::string(kFoundLine) + std::to_string(hits) + std::string(kMatchesPiece) +
           index_text);
    result.push_back(m_documents[position]);
    if (result.size() >= wanted) break;
  }

  (*log)(std::string(kReturningLine) + std::to_string(result.size()) + std::string(kResultsPiece));
  return result;
}

}  // namespace kiv::rag
