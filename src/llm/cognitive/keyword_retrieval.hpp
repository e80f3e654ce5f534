#pragma once
// A keyword-overlap retrieval store whose hits can be put into a prompt.
//
// Documents are cut into chunks of about 500 characters at "。" and kept per
// category; each category is stored whole as `<category>.json` (a JSON array
// of its entries, non-ASCII kept) in the store folder, `data/rag_index` of the
// application folder by default, rewritten through the atomic writer. A
// category is a file name, so only letters, digits, "_" and "-" are accepted;
// any other name throws std::invalid_argument before a file is read or
// written.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::llm::cognitive {

// The chunks of a text: line breaks become blanks, pieces cut at "。" are
// joined back with "。" while the running chunk's length plus the next
// piece's stays within 500 characters (the marks not counted); a single
// longer piece stays whole.
std::vector<std::string> chunk_text(const std::string& text);

class SimpleRAG {
 public:
  explicit SimpleRAG(const std::optional<std::filesystem::path>& store_dir = std::nullopt);
  // Appends one entry {doc_id, chunk_idx, content, hash, meta, indexed_at}
  // per chunk (loading the category's file first when the category is not in
  // memory) and rewrites the category's file.
  void index_document(const std::string& category, const std::string& doc_id, const std::string& content,
                      const std::optional<Json>& metadata = std::nullopt);
  // Entries sharing at least one lower-case word with the query, most shared
  // first (stored order among equals), at most top_k. Reloads the category
  // from its file when that parses.
  std::vector<Json> query(const std::string& category, const std::string& query_text, int top_k = 5);
  // "## Historical Context (RAG)" and up to top_k lines
  // "[<category>] <first 300 characters>"; "" without a hit. Without
  // categories, every category in memory.
  std::string build_prompt_context(const std::string& query_text,
                                   const std::optional<std::vector<std::string>>& categories = std::nullopt,
                                   int top_k = 5);
  const std::filesystem::path& store_dir() const { return store_dir_; }

 private:
  std::vector<Json>& category_entries(const std::string& category);
  std::filesystem::path category_file(const std::string& category) const;
  std::filesystem::path store_dir_;
  std::vector<std::pair<std::string, std::vector<Json>>> categories_;  // in first-use order
};

SimpleRAG& get_rag();

}  // namespace pelmora::llm::cognitive
