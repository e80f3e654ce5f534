/*
 * Scores how alike two strategy sources are by the identifiers they share. Indexing keeps the raw
 * text and updates the document counts; a check weighs the new text and every stored text with the
 * counts of that moment and keeps the best cosine. Stored weights would go stale with each indexed
 * text, which is why they are computed anew per check.
 */
#include "llm/cognitive/strategy_similarity.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <vector>

#include "base/text.hpp"

namespace pelmora::llm::cognitive {

namespace {

// Bytes from 0x80 up count as word characters, so a UTF-8 letter of several bytes stays whole
// within its term.
bool word_char(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80; }

// Identifiers of the lower-cased text: a letter or "_" followed by word
// characters.
std::vector<std::string> identifier_terms(const std::string& text) {
  const std::string lower = base::to_lower(text);
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < lower.size()) {
    const unsigned char c = lower[i];
    if (!word_char(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lower.size() && word_char(static_cast<unsigned char>(lower[end]))) ++end;
    // A run that starts with a digit holds an identifier from its first
    // letter or "_" on.
    std::size_t start = i;
    while (start < end && lower[start] >= '0' && lower[start] <= '9') ++start;
    // A run of digits only yields nothing; "2fast" yields "fast".
    if (start < end) terms.push_back(lower.substr(start, end - start));
    i = end;
  }
  return terms;
}

}  // namespace

double cosine_similarity(const TermWeights& a, const TermWeights& b) {
  double dot = 0, na = 0, nb = 0;
  for (const auto& [term, w] : a) {
    na += w * w;
    // Terms missing from the other side add nothing to the product, so walking one map is enough.
    if (auto it = b.find(term); it != b.end()) dot += w * it->second;
  }
  for (const auto& [term, w] : b) nb += w * w;
  na = std::sqrt(na);
  nb = std::sqrt(nb);
  // Keeps an empty text from dividing zero by zero; its similarity comes out as 0.
  if (na == 0) na = 1;
  if (nb == 0) nb = 1;
  return dot / (na * nb);
}

TermWeights StrategySimilarity::weights(const std::string& text) const {
  const std::vector<std::string> terms = identifier_terms(text);
  TermWeights counts;
  for (const auto& t : terms) counts[t] += 1;
  const double n = static_cast<double>(sources_.size()) + 1.0;
  for (auto& [term, w] : counts) {
    auto it = document_frequency_.find(term);
    const double df = it == document_frequency_.end() ? 1.0 : it->second;
    // With one text indexed, n is 2; a term in a quarter of the places and with df 1 weighs 0.25 *
    // (ln(3/2) + 1), about 0.35. An empty text has no terms, so the division is never reached.
    w = (w / static_cast<double>(terms.size())) * (std::log((n + 1.0) / (df + 1.0)) + 1.0);
  }
  return counts;
}

void StrategySimilarity::index_strategy(const std::string& strategy_id, const std::string& source_code) {
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& e) { return e.first == strategy_id; });
  if (it != sources_.end()) it->second = source_code;
  else sources_.emplace_back(strategy_id, source_code);
  const std::vector<std::string> terms = identifier_terms(source_code);
  for (const auto& t : std::set<std::string>(terms.begin(), terms.end())) ++document_frequency_[t];
}

SimilarityAnswer StrategySimilarity::check_similarity(const std::string& new_code, double threshold) const {
  SimilarityAnswer out;
  if (sources_.empty()) return out;
  const TermWeights fresh = weights(new_code);
  double best = 0.0;
  for (const auto& [id, source] : sources_) {
    const double score = cosine_similarity(fresh, weights(source));
    // The strict comparison keeps the first of equal scores and leaves the id absent when nothing
    // scores above 0.
    if (score > best) {
      best = score;
      out.most_similar_id = id;
    }
  }
  out.max_similarity = base::round_half_even(best, 4);
  // Compares the rounded score: 0.74996 becomes 0.75 and meets a threshold of 0.75.
  out.is_duplicate = out.max_similarity >= threshold;
  return out;
}

StrategySimilarity& get_similarity_checker() {
  static StrategySimilarity checker;
  return checker;
}

}  // namespace pelmora::llm::cognitive
