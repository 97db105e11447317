#pragma once
// The knowledge base's in-memory keyword index: every chunk text, in the order it joined, and the
// search over them. The index is owned by the knowledge-base manager, behind its index lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::rag {

// Receives one whole diagnostic line per call, without its line feed.
using LineLog = std::function<void(std::string_view)>;

class SimpleSearchIndex {
 public:
  // A text ready to join the index. Its lower-cased copy is made here, so that joining cannot
  // fail once room for it is reserved.
  class Entry {
   public:
    explicit Entry(std::string text);
    const std::string& text() const { return m_text; }

   private:
    friend class SimpleSearchIndex;
    std::string m_text;
    std::string m_lowered;
  };

  // Appends one text at the end; no duplicate check. When memory runs out the index is left as
  // it was.
  void add_document(std::string text);
  // Makes room for `more` further texts; when memory runs out the index is left as it was.
  void reserve_more(std::size_t more);
  // Appends a text into room reserved before (reserve_more); cannot fail.
  void append_reserved(Entry entry) noexcept;
  void clear();
  std::size_t count() const;
  // The texts in index order.
  const std::vector<std::string>& documents() const;

  // The texts that contain at least one of the query's terms (after lower-casing), as stored, in
  // index order; the scan stops once `limit` texts are taken (a limit of 0 takes one). The
  // diagnostic lines go to `log` when it is not null; without it no line is formatted at all.
  std::vector<std::string> search(std::string_view query, std::uint64_t limit,
                                  const LineLog* log) const;

 private:
  std::vector<std::string> m_documents;
  // Lower-cased copies of m_documents, same positions: lower-casing every text again for each
  // search would cost more than the whole scan, and the ask searches with every transcript. The
  // two lists always grow together (see append_reserved), so their positions never drift apart.
  std::vector<std::string> m_lowered;
};

// The query as the search reads it: tags removed, double blanks halved once, trimmed and
// lower-cased.
std::string clean_query(std::string_view query);
// The terms of a cleaned query, in query order, repeats kept.
std::vector<std::string> query_terms(std::string_view cleaned);
// The word's letters and digits, in order and case.
std::string keep_alphanumeric(std::string_view word);

}  // namespace kiv::rag
