/*
 * Keeps a queue of strategies with their review decisions, loaded from a JSON file when the board
 * is made and rewritten whole after each change. Changes follow one order: alter the queue in
 * memory, save the file, then adjust the manifest. A failed save throws, so the manifest is not
 * touched for a decision that did not reach the disk. Approval raises the trust level to "paper";
 * a later decision, a resubmission or a removal takes it back. Manifest trouble is logged and does
 * not undo the decision.
 */
#include "authoring/review_board.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "authoring/code_generator.hpp"
#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "core/app_paths.hpp"
#include "strategy/plugin_files.hpp"

namespace pelmora::authoring {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPaperLevel = "paper";
constexpr const char* kSandboxLevel = "sandbox";

// 64 << 20 is 67,108,864 bytes (64 MiB), for one file that holds the sources of all queued
// strategies.
base::JsonLimits board_limits() {
  base::JsonLimits l;
  l.max_bytes = std::size_t{64} << 20;
  return l;
}

// Missing and null both read as empty text. Other values that are not texts are kept in their JSON
// form, so the number 5 becomes "5".
std::string board_text(const Json& j, const char* key) {
  const Json* v = base::json_find(j, key);
  if (!v || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// The manifest of an id that forms paths; nullopt for any other id.
std::optional<fs::path> board_manifest_path(const std::string& strategy_id) {
  if (!id_forms_paths(strategy_id)) return std::nullopt;
  return core::get_app_dir() / "strategies" / (strategy_id + ".manifest.json");
}

// Called after the approval is saved, so nothing may escape from here: an exception would tell the
// caller that a stored approval had failed.
void raise_to_paper(const std::string& strategy_id) {
  try {
    auto path = board_manifest_path(strategy_id);
    if (!path || !fs::exists(*path)) return;  // a template strategy has no manifest
    if (!strategy::set_manifest_trust_level(*path, kPaperLevel))
      base::log_warning("[review_board] approval of " + strategy_id + " saved; its manifest was not raised");
  } catch (const std::exception& e) {
    // The approval stands; the manifest failure is only reported.
    base::log_warning("[review_board] manifest of " + strategy_id + " not raised: " + e.what());
  }
}

// An entry that left "approved": a manifest still at "paper" returns to
// "sandbox", so it stops running.
void withdraw_paper(const std::string& strategy_id) {
  try {
    auto path = board_manifest_path(strategy_id);
    if (!path) return;
    strategy::PluginManifestRead read = strategy::read_plugin_manifest(*path);
    if (!read.value || !read.value->is_object()) return;
    // A manifest at another level, such as "canary", was not left there by an approval on this
    // board and stays as it is.
    if (base::json_text_or(*read.value, "trust_level", "") != kPaperLevel) return;
    if (!strategy::set_manifest_trust_level(*path, kSandboxLevel))
      base::log_warning("[review_board] manifest of " + strategy_id + " could not return to sandbox");
  } catch (const std::exception& e) {
    // The board's change stands; the manifest failure is only reported.
    base::log_warning("[review_board] manifest of " + strategy_id + " not lowered: " + e.what());
  }
}

// One table serves both directions, so a word written by to_text is read back as the same status.
// A new status needs a row here, or it would be written as "pending".
constexpr std::pair<ReviewStatus, std::string_view> kReviewStatusWords[] = {
    {ReviewStatus::pending, "pending"},
    {ReviewStatus::approved, "approved"},
    {ReviewStatus::rejected, "rejected"},
    {ReviewStatus::needs_revision, "needs_revision"},
};

}  // namespace

std::string_view to_text(ReviewStatus status) {
  for (const auto& [value, word] : kReviewStatusWords)
    if (value == status) return word;
  return "pending";
}

std::optional<ReviewStatus> review_status_from_text(std::string_view text) {
  for (const auto& [value, word] : kReviewStatusWords)
    if (word == text) return value;
  return std::nullopt;
}

Json ReviewEntry::to_json() const {
  return Json{{"strategy_id", strategy_id}, {"source", source},         {"status", to_text(status)},
              {"submitted_at", submitted_at}, {"reviewer", reviewer},   {"reviewed_at", reviewed_at},
              {"notes", notes},               {"sandbox_result", sandbox_result}, {"revisions", revisions}};
}

// Rejects an entry without a usable id or with an unknown status; the other fields are read
// leniently, with a fallback for a missing or mistyped value.
std::optional<ReviewEntry> ReviewEntry::from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const Json* id = base::json_find(j, "strategy_id");
  if (!id || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  ReviewEntry e;
  e.strategy_id = id->get<std::string>();
  e.source = board_text(j, "source");
  const std::string status = board_text(j, "status");
  // A missing or empty status keeps the default of ReviewEntry. An unknown word drops the entry
  // instead of guessing a decision.
  if (!status.empty()) {
    auto known = review_status_from_text(status);
    if (!known) return std::nullopt;
    e.status = *known;
  }
  e.submitted_at = board_text(j, "submitted_at");
  e.reviewer = board_text(j, "reviewer");
  e.reviewed_at = board_text(j, "reviewed_at");
  e.notes = board_text(j, "notes");
  const Json* sandbox = base::json_find(j, "sandbox_result");
  e.sandbox_result = sandbox && sandbox->is_object() ? *sandbox : Json(nullptr);
  const Json* revisions = base::json_find(j, "revisions");
  if (revisions && revisions->is_array())
    for (const Json& r : *revisions)
      if (r.is_object()) e.revisions.push_back(r);
  return e;
}

fs::path StrategyReviewBoard::board_path() { return core::get_logs_dir() / "strategy_review_board.json"; }

StrategyReviewBoard::StrategyReviewBoard() {
  const fs::path path = board_path();
  base::BoundedJson doc = base::read_bounded_json(path, board_limits());
  if (!doc.value) {
    // A missing file is the normal first start and is not logged; other faults are.
    if (doc.fault != base::JsonFault::missing)
      base::log_warning_once("[review_board] " + path.string() + " unreadable, starting empty: " + doc.error);
    return;
  }
  // Unknown top-level keys are carried along so that save can write them back. The two skipped
  // keys are rebuilt by save; kept here, their old values would overwrite the new ones there.
  if (doc.value->is_object())
    for (auto it = doc.value->begin(); it != doc.value->end(); ++it)
      if (it.key() != "updated_at" && it.key() != "queue") other_keys_[it.key()] = it.value();
  const Json* queue = doc.value->is_object() ? base::json_find(*doc.value, "queue") : nullptr;
  if (!queue || !queue->is_object()) return;
  for (auto it = queue->begin(); it != queue->end(); ++it) {
    auto entry = ReviewEntry::from_json(it.value());
    // save uses the id as the key, so an entry stored under a different key is refused; loading it
    // could give two entries for one id.
    if (!entry || entry->strategy_id != it.key()) {
      base::log_warning_once("[review_board] skipping a malformed entry " + base::printable_for_log(it.key()) +
                             " in " + path.string());
      continue;
    }
    queue_.push_back(std::move(*entry));
  }
}

// The iterator is good until the queue next grows or shrinks; end() means the id is not queued.
std::vector<ReviewEntry>::iterator StrategyReviewBoard::find(const std::string& strategy_id) {
  return std::find_if(queue_.begin(), queue_.end(), [&](const ReviewEntry& e) { return e.strategy_id == strategy_id; });
}

// Throws when the write fails, which lets review and remove restore the queue before passing the
// error on.
void StrategyReviewBoard::save() const {
  Json queue = Json::object();
  for (const ReviewEntry& e : queue_) queue[e.strategy_id] = e.to_json();
  Json doc{{"updated_at", base::fmt_iso_utc(base::now())}, {"queue", std::move(queue)}};
  for (auto it = other_keys_.begin(); it != other_keys_.end(); ++it) doc[it.key()] = it.value();
  if (!base::atomic_write_json(board_path(), doc, 2))
    throw std::runtime_error("cannot write " + board_path().string());
}

ReviewEntry StrategyReviewBoard::submit(const std::string& strategy_id, const std::string& source, const std::string&,
                                        const Json& sandbox_result) {
  // Starts from a new entry, so a resubmission does not inherit the earlier reviewer, notes or
  // revisions.
  ReviewEntry fresh;
  fresh.strategy_id = strategy_id;
  fresh.source = source;
  fresh.submitted_at = base::fmt_iso_utc(base::now());
  fresh.sandbox_result = sandbox_result.is_object() ? sandbox_result : Json(nullptr);
  bool was_approved = false;
  auto it = find(strategy_id);
  if (it != queue_.end()) {
    // Read before the entry is overwritten; afterwards the old status is gone and the approval
    // could not be withdrawn below.
    was_approved = it->status == ReviewStatus::approved;
    *it = fresh;  // keeps its place in the queue
  } else {
    queue_.push_back(fresh);
  }
  save();
  // A changed source needs a new decision, so the old approval must not leave the manifest at
  // "paper".
  if (was_approved) withdraw_paper(strategy_id);
  return fresh;
}

// Shared path of the four decisions. It does not restrict which status may follow which, and it
// throws std::out_of_range for an id that is not queued.
ReviewEntry StrategyReviewBoard::review(const std::string& strategy_id, ReviewStatus status,
                                        const std::string& reviewer, const std::string& note, bool revision) {
  auto it = find(strategy_id);
  if (it == queue_.end()) throw std::out_of_range("Strategy not in review queue: " + strategy_id);
  const bool was_approved = it->status == ReviewStatus::approved;
  ReviewEntry updated = *it;
  updated.status = status;
  updated.reviewer = reviewer;
  updated.reviewed_at = base::fmt_iso_utc(base::now());
  // An empty note keeps the earlier one, so approving without notes does not erase what was
  // written before.
  if (!note.empty()) updated.notes = note;
  if (revision)
    updated.revisions.push_back(Json{{"requested_at", updated.reviewed_at}, {"reviewer", reviewer}, {"feedback", note}});
  // Kept for the rollback: if the save fails, the queue in memory matches the last saved decision
  // again.
  const ReviewEntry before = *it;
  *it = updated;
  try {
    save();
  } catch (...) {
    *it = before;
    throw;
  }
  // Rejecting an approved entry lowers its manifest from "paper" to "sandbox"; rejecting a pending
  // one leaves the manifest alone.
  if (status == ReviewStatus::approved) raise_to_paper(strategy_id);
  else if (was_approved) withdraw_paper(strategy_id);
  return updated;
}

ReviewEntry StrategyReviewBoard::approve(const std::string& id, const std::string& reviewer, const std::string& notes) {
  return review(id, ReviewStatus::approved, reviewer, notes, false);
}

ReviewEntry StrategyReviewBoard::reject(const std::string& id, const std::string& reviewer, const std::string& reason) {
  return review(id, ReviewStatus::rejected, reviewer, reason, false);
}

ReviewEntry StrategyReviewBoard::request_revision(const std::string& id, const std::string& reviewer,
                                                  const std::string& feedback) {
  // The feedback becomes the current note and is also added to the revisions, so earlier requests
  // stay readable after the next note replaces it.
  return review(id, ReviewStatus::needs_revision, reviewer, feedback, true);
}

ReviewEntry StrategyReviewBoard::reopen_pending(const std::string& id, const std::string& reviewer,
                                                const std::string& notes) {
  // Reopening an approved entry also withdraws its "paper" level, as with a rejection.
  return review(id, ReviewStatus::pending, reviewer, notes, false);
}

std::optional<ReviewEntry> StrategyReviewBoard::get(const std::string& strategy_id) const {
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const ReviewEntry& e) { return e.strategy_id == strategy_id; });
  if (it == queue_.end()) return std::nullopt;
  return *it;
}

std::vector<ReviewEntry> StrategyReviewBoard::with_status(ReviewStatus status) const {
  std::vector<ReviewEntry> out;
  for (const ReviewEntry& e : queue_)
    if (e.status == status) out.push_back(e);
  return out;
}

std::vector<ReviewEntry> StrategyReviewBoard::list_pending() const { return with_status(ReviewStatus::pending); }
std::vector<ReviewEntry> StrategyReviewBoard::list_approved() const { return with_status(ReviewStatus::approved); }

std::vector<ReviewEntry> StrategyReviewBoard::list_all() const {
  std::vector<ReviewEntry> out = queue_;
  // Newest first. The stamps are compared as texts, which gives time order while they share one
  // ISO layout in UTC. Equal stamps keep their queue order, and empty ones come last.
  std::stable_sort(out.begin(), out.end(),
                   [](const ReviewEntry& a, const ReviewEntry& b) { return a.submitted_at > b.submitted_at; });
  return out;
}

// An id that is not queued counts as not approved.
bool StrategyReviewBoard::is_approved(const std::string& strategy_id) const {
  auto e = get(strategy_id);
  return e && e->status == ReviewStatus::approved;
}

bool StrategyReviewBoard::remove(const std::string& strategy_id) {
  auto it = find(strategy_id);
  if (it == queue_.end()) return false;
  const bool was_approved = it->status == ReviewStatus::approved;
  const ReviewEntry before = *it;
  // The position is taken as a number because erase makes the iterator unusable. For the third of
  // five entries it is 2, and a failed save puts the entry back at index 2.
  const auto at = it - queue_.begin();
  queue_.erase(it);
  try {
    save();
  } catch (...) {
    queue_.insert(queue_.begin() + at, before);
    throw;
  }
  // Without the entry no approval is on record, so a manifest still at "paper" is lowered too.
  if (was_approved) withdraw_paper(strategy_id);
  return true;
}

}  // namespace pelmora::authoring
