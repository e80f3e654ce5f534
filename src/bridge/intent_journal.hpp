#pragma once
// The durable record of order intents: the folder `data/order_intents/`
// beside the execution state, one small file per intent (named by a digest
// of its id). An intent is written there (flushed to disk) before its
// request reaches the advisor, so a process that starts after a crash or a
// restart sees what the one before it was sending and never sends it again
// within the intent's five minutes. Each file is replaced whole; the first
// record of an intent is created exclusively, so two processes cannot both
// start it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

// `<project root>/data/order_intents`.
fs::path intent_journal_path(const fs::path& project_root);

struct JournalIntent {
  std::string intent_id;
  std::string signal_id;
  bool completed = false;
  double started_at = 0.0;    // engine clock, epoch seconds
  double completed_at = 0.0;  // completed entries only
  long long owner_pid = 0;    // the process that wrote the request
  // Epoch seconds (file times) before which no report file answers this
  // intent: the request was written after it.
  double reports_from = 0.0;
  // The request's staged file in `to_ea` (a name the advisor does not
  // take), renamed into place after this record: while it exists the
  // request was never published.
  std::string staged;
  // The archive name the request is being taken back under (a pending
  // intent whose owner began to take its request back): a restart finds the
  // request there, still in `to_ea`, or with the advisor.
  std::string withdrawing;
  Json report;  // completed entries: the report the path returned
};

class IntentJournal {
 public:
  explicit IntentJournal(fs::path folder, double ttl_seconds = 300.0);

  enum class Start { recorded, taken, failed, abandoned };

  // The live entry of an intent: pending for at most the time-to-live after
  // it started, completed for the time-to-live after it completed.
  std::optional<JournalIntent> find(const std::string& intent_id) const;
  // Records the intent as pending for this process: `taken` when a live
  // record of it appeared meanwhile (another process started it), `failed`
  // when the record could not be made durable (the caller must not send).
  // `ready_to_link`, when given, runs once the record is written and synced
  // and before it is put in place; when it answers false nothing is recorded
  // (`abandoned`). The caller's own durable write can run meanwhile.
  Start start(const std::string& intent_id, const std::string& signal_id, double reports_from,
              const std::string& staged = "", const std::function<bool()>& ready_to_link = {});
  // Records the report the intent ended with (keeps the entry's request data).
  bool complete(const std::string& intent_id, const Json& report);
  // Notes, durably and before the request moves, the archive name it is
  // being taken back under. False when the record could not be written (the
  // caller then leaves the request where it is).
  bool mark_withdrawing(const std::string& intent_id, const std::string& archive_name);
  // Drops the intent (its request was taken back).
  bool forget(const std::string& intent_id);
  // The live pending records that name `signal_id`, of any intent.
  std::vector<JournalIntent> pending_for_signal(const std::string& signal_id) const;
  // The staged request files that live pending intents name.
  std::vector<std::string> staged_files() const;
  // Removes the records past their time-to-live.
  void prune() const;

  const fs::path& folder() const { return folder_; }
  fs::path file_of(const std::string& intent_id) const;

 private:
  fs::path folder_;
  double ttl_;
};

// A report an order path of this process took (and answered with) whose
// intent record it could not complete (a full disk): the record stays
// pending on disk, and the position book's sweep completes it once it can,
// instead of booking the report a second time.
struct UnrecordedTake {
  fs::path folder;  // the intent journal's folder
  std::string intent_id;
  std::string signal_id;
  Json report;  // as the path returned it
};
void note_unrecorded_take(UnrecordedTake take);
// The takes still waiting for their record, oldest first.
std::vector<UnrecordedTake> unrecorded_takes();
// Drops the note once the record is completed.
void forget_unrecorded_take(const std::string& intent_id);

// True when a process with this id is running (other than a zombie we cannot
// tell apart); false for ids <= 0.
bool intent_owner_alive(long long pid);

// The earliest file time a report answering a request written now can carry:
// the smaller of the engine's clock and the system's (file times come from
// the latter), less a margin for the file system's coarser clock.
double report_time_floor();

}  // namespace pelmora::bridge
