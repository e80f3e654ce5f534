#pragma once
// The review board: the human approval queue for new strategies, kept in
// `logs/strategy_review_board.json` of the storage root ({updated_at,
// queue: {<strategy_id>: entry}}, two-space indentation, non-ASCII kept,
// replaced atomically after every change). A board reads the file once, at
// construction; callers make a fresh board per operation.
//
// Approval raises the strategy's manifest (`strategies/<id>.manifest.json`
// of the application folder) to trust level "paper", which the pipeline
// runs. When an entry leaves "approved" (rejected, sent for revision,
// reopened, resubmitted or deleted), a manifest still at "paper" goes back
// to "sandbox", so a strategy no reviewer stands behind does not run;
// other levels are left alone. Manifest failures are logged and do not undo
// the board's change.
//
// The file is outside input: read with the bounded reader; an entry that is
// not a map with a text strategy id (or has an unknown status) is skipped
// (logged once) and the rest read; a damaged file gives an empty queue
// (logged) and the next save rewrites it. Keys of the file other than
// `updated_at` and `queue` are written back as they were read.

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::authoring {

// A strategy's place on the queue; lower case in the file.
enum class ReviewStatus { pending, approved, rejected, needs_revision };
std::string_view to_text(ReviewStatus status);
std::optional<ReviewStatus> review_status_from_text(std::string_view text);

struct ReviewEntry {
  std::string strategy_id;
  std::string source;
  ReviewStatus status = ReviewStatus::pending;
  std::string submitted_at;
  std::string reviewer;
  std::string reviewed_at;
  std::string notes;
  Json sandbox_result;  // a map or null
  Json revisions = Json::array();

  Json to_json() const;
  static std::optional<ReviewEntry> from_json(const Json& j);
};

class StrategyReviewBoard {
 public:
  StrategyReviewBoard();

  ReviewEntry submit(const std::string& strategy_id, const std::string& source = "ai_generated",
                     const std::string& code = "", const Json& sandbox_result = nullptr);
  // The four review actions throw std::out_of_range "Strategy not in review
  // queue: <id>" for an id without entry; nothing changes then.
  ReviewEntry approve(const std::string& strategy_id, const std::string& reviewer = "", const std::string& notes = "");
  ReviewEntry reject(const std::string& strategy_id, const std::string& reviewer = "", const std::string& reason = "");
  ReviewEntry request_revision(const std::string& strategy_id, const std::string& reviewer = "",
                               const std::string& feedback = "");
  ReviewEntry reopen_pending(const std::string& strategy_id, const std::string& reviewer = "",
                             const std::string& notes = "");
  std::optional<ReviewEntry> get(const std::string& strategy_id) const;
  std::vector<ReviewEntry> list_pending() const;
  std::vector<ReviewEntry> list_approved() const;
  // Newest submission first; equal times keep queue order.
  std::vector<ReviewEntry> list_all() const;
  bool is_approved(const std::string& strategy_id) const;
  bool remove(const std::string& strategy_id);

  static std::filesystem::path board_path();

 private:
  ReviewEntry review(const std::string& strategy_id, ReviewStatus status, const std::string& reviewer,
                     const std::string& note, bool revision);
  void save() const;
  std::vector<ReviewEntry> with_status(ReviewStatus status) const;
  std::vector<ReviewEntry>::iterator find(const std::string& strategy_id);

  std::vector<ReviewEntry> queue_;  // insertion order
  Json other_keys_ = Json::object();  // keys of the file besides updated_at and queue, written back as read
};

}  // namespace pelmora::authoring
