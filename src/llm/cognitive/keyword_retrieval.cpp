/*
 * Stores documents as text chunks in one JSON file per category and finds them again by counting
 * shared words. Indexing cuts the text into chunks, appends them to the category's list in memory
 * and rewrites the whole file. A query refreshes that list from the file, scores each entry
 * against the query words and returns copies of the best ones. The prompt builder runs such a
 * query per category and joins the hits into one text block. The list of categories in memory is
 * shared by all of these and filled on first use.
 */
#include "llm/cognitive/keyword_retrieval.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::llm::cognitive {

namespace {

constexpr std::string_view kSentenceMark = "\xE3\x80\x82";  // "。"
constexpr std::size_t kChunkChars = 500;

// A category becomes part of a file name, so the character test admits ASCII letters, digits,
// underscore and hyphen; a dot, a slash or an empty name throws. The second test can refuse
// further names that pass the first.
void require_category_name(const std::string& category) {
  const bool plain = !category.empty() && std::all_of(category.begin(), category.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!plain || !base::is_safe_name(category))
    throw std::invalid_argument("retrieval category is not a safe name: " + base::printable_for_log(category));
}

// Splits at ASCII whitespace and leaves punctuation attached, so "gold," and "gold" are different
// words. A sentence written without blanks counts as one word. The set drops repeats.
std::set<std::string> lower_words(const std::string& text) {
  std::set<std::string> words;
  std::string current;
  for (char c : base::to_lower(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!current.empty()) words.insert(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built in it.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.insert(std::move(current));
  return words;
}

}  // namespace

std::vector<std::string> chunk_text(const std::string& text) {
  std::string flat = text;
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  std::vector<std::string> pieces;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = flat.find(kSentenceMark, from);
    // The text after the last mark is also a piece. It is empty when the text ends with a mark,
    // and the blank test in the loop below then skips it.
    pieces.push_back(flat.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + kSentenceMark.size();
  }
  std::vector<std::string> chunks;
  std::string running;
  std::size_t running_chars = 0;
  for (const auto& piece : pieces) {
    if (base::trim(piece).empty()) continue;
    const std::size_t piece_chars = base::utf8_length(piece);
    // Pieces of 300, 150 and 100 characters give a first chunk of 450; adding the third would make
    // 550, so it starts a new chunk. The test for an empty running chunk lets a single piece of
    // 700 through whole.
    if (!running.empty() && running_chars + piece_chars > kChunkChars) {
      chunks.push_back(base::trim(running));
      running.clear();
      running_chars = 0;
    }
    // The mark goes back between pieces, not after the last one, so a chunk does not end with the
    // mark at which it was cut.
    if (!running.empty()) running += kSentenceMark;
    running += piece;
    running_chars += piece_chars;
  }
  if (!base::trim(running).empty()) chunks.push_back(base::trim(running));
  return chunks;
}

SimpleRAG::SimpleRAG(const std::optional<std::filesystem::path>& store_dir)
    : store_dir_(store_dir ? *store_dir : core::get_app_dir() / "data" / "rag_index") {
  std::error_code ec;
  std::filesystem::create_directories(store_dir_, ec);
}

std::filesystem::path SimpleRAG::category_file(const std::string& category) const {
  require_category_name(category);
  return store_dir_ / (category + ".json");
}

// The returned reference points into a vector that grows when another category is first used, so
// it must not be kept across such a call. A file that yields no array gives an empty list, which
// is remembered too.
std::vector<Json>& SimpleRAG::category_entries(const std::string& category) {
  for (auto& [name, entries] : categories_)
    if (name == category) return entries;
  std::vector<Json> entries;
  base::BoundedJson read = base::read_bounded_json(category_file(category));
  if (read.value && read.value->is_array())
    for (auto& e : *read.value) entries.push_back(std::move(e));
  categories_.emplace_back(category, std::move(entries));
  return categories_.back().second;
}

void SimpleRAG::index_document(const std::string& category, const std::string& doc_id, const std::string& content,
                               const std::optional<Json>& metadata) {
  const std::filesystem::path file = category_file(category);
  std::vector<Json>& entries = category_entries(category);
  const std::vector<std::string> chunks = chunk_text(content);
  // Entries are appended without a search for the same doc_id, so indexing a document twice stores
  // its chunks twice. chunk_idx restarts at 0 on each call.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    entries.push_back(Json{{"doc_id", doc_id},
                           {"chunk_idx", i},
                           {"content", chunks[i]},
                           {"hash", base::md5_hex(chunks[i]).substr(0, 8)},
                           {"meta", metadata && !metadata->is_null() ? *metadata : Json::object()},
                           {"indexed_at", base::now_epoch()}});
  }
  Json all = Json::array();
  for (const auto& e : entries) all.push_back(e);
  if (!base::atomic_write_json(file, all, 2))
    base::log_warning("[rag] could not write " + file.string() + "; the entries stay in memory");
}

std::vector<Json> SimpleRAG::query(const std::string& category, const std::string& query_text, int top_k) {
  const std::filesystem::path file = category_file(category);
  std::vector<Json>& entries = category_entries(category);
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    base::BoundedJson read = base::read_bounded_json(file);
    if (read.value && read.value->is_array()) {
      entries.clear();
      for (auto& e : *read.value) entries.push_back(std::move(e));
    }
  }
  const std::set<std::string> words = lower_words(query_text);
  // The hits point into entries, so the reload above has to come first; replacing the list after
  // this would leave them dangling.
  std::vector<std::pair<std::size_t, const Json*>> hits;
  for (const auto& e : entries) {
    const std::set<std::string> own = lower_words(e.is_object() ? base::json_str(e, "content") : std::string());
    std::size_t shared = 0;
    // Both sides are sets, so a repeated word scores once: the query "gold gold price" against
    // "Gold price rose" gives 2.
    for (const auto& w : words) shared += own.count(w);
    if (shared > 0) hits.emplace_back(shared, &e);
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> out;
  for (const auto& [n, e] : hits) {
    // A top_k of zero or less stops at the first hit and returns nothing.
    if (static_cast<int>(out.size()) >= top_k) break;
    out.push_back(*e);
  }
  return out;
}

std::string SimpleRAG::build_prompt_context(const std::string& query_text,
                                            const std::optional<std::vector<std::string>>& categories, int top_k) {
  std::vector<std::string> names;
  if (categories) names = *categories;
  else
    for (const auto& [name, entries] : categories_) names.push_back(name);
  std::vector<std::string> lines;
  for (const auto& name : names)
    for (const Json& e : query(name, query_text, top_k))
      lines.push_back("[" + name + "] " + base::utf8_truncate(base::json_str(e, "content"), 300));
  if (lines.empty()) return "";
  // Each category may bring up to top_k lines, and the cut follows category order, not score. With
  // top_k 5 and two categories of four hits each, the first keeps four and the second one.
  if (static_cast<int>(lines.size()) > top_k) lines.resize(static_cast<std::size_t>(std::max(0, top_k)));
  return "## Historical Context (RAG)\n" + base::join(lines, "\n");
}

SimpleRAG& get_rag() {
  static std::mutex mutex;
  static std::unique_ptr<SimpleRAG> rag;
  std::lock_guard<std::mutex> g(mutex);
  if (!rag) rag = std::make_unique<SimpleRAG>();
  return *rag;
}

}  // namespace pelmora::llm::cognitive
