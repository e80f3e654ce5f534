#pragma once
// Near-duplicate detection of strategy source texts by TF-IDF cosine
// similarity over identifiers, in process memory only.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmora::llm::cognitive {

using TermWeights = std::map<std::string, double>;

// Dot product over the union of terms divided by the product of the
// Euclidean norms (a zero norm counts as 1).
double cosine_similarity(const TermWeights& a, const TermWeights& b);

struct SimilarityAnswer {
  double max_similarity = 0.0;             // four decimals
  std::optional<std::string> most_similar_id;
  bool is_duplicate = false;
};

class StrategySimilarity {
 public:
  // Stores the text and counts each distinct term once more.
  void index_strategy(const std::string& strategy_id, const std::string& source_code);
  // The best match among the indexed texts (the first of equal scores).
  SimilarityAnswer check_similarity(const std::string& new_code, double threshold = 0.75) const;
  // Term -> tf * (ln((N + 1) / (df + 1)) + 1), with N the number of indexed
  // texts plus one and df 1 for a term never indexed.
  TermWeights weights(const std::string& text) const;

 private:
  std::vector<std::pair<std::string, std::string>> sources_;  // in first-indexing order
  std::map<std::string, int> document_frequency_;
};

StrategySimilarity& get_similarity_checker();

}  // namespace pelmora::llm::cognitive
