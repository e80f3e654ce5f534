#include "bridge/ea_order_path.hpp"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include "base/clock.hpp"
#include "base/file_arrival_watch.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "bridge/bridge_paths.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/execution_report.hpp"
#include "bridge/intent.hpp"
#include "bridge/intent_journal.hpp"
#include "bridge/pending_close.hpp"

namespace pelmora::bridge {

namespace {

// What the engine adds to a report it takes: the OPEN's snapshot when the
// report has no snapshot map, this dispatch's intent id, and (for an advisor
// report) the effective ticket when `ticket` is empty or 0. Keys the report
// lacked go last, in that order.
void complete_taken_report(ExecutionReport& report, bool is_open, const Json& snapshot, const std::string& intent_id,
                           bool fix_ticket) {
  if (is_open && !(report.effective_param_snapshot && report.effective_param_snapshot->is_object())) {
    report.effective_param_snapshot = snapshot;
    report.append_key("effective_param_snapshot");
  }
  report.intent_id = intent_id;
  report.extra.erase("intent_id");
  report.append_key("intent_id");
  if (fix_ticket && report.ticket_missing()) {
    if (long long t = report.effective_ticket(); t > 0) {
      report.ticket = t;
      report.extra.erase("ticket");
      report.append_key("ticket");
    }
  }
}

// The reports of `sid` that an earlier process moved into the archive (its
// own name or a marked one, never a leftover), newest first. Which of them
// answers a request is told by its action, not by its time: file times
// follow the wall clock, which may have stepped since the request.
std::vector<fs::path> find_archived_reports(const fs::path& archive, const std::string& sid) {
  const std::string head = sid + ".";
  constexpr std::string_view tail = "report.json";
  std::vector<std::pair<double, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(archive, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(head) || !name.ends_with(tail) || name.size() < head.size() + tail.size()) continue;
    // `<sid>.report.json` or `<sid>.<ms>[-n].report.json`; leftovers and
    // withdrawn requests carry a word there.
    std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (!middle.empty()) {
      if (middle.back() != '.') continue;
      middle.pop_back();
      if (middle.empty() || middle.find_first_not_of("0123456789-") != std::string::npos) continue;
    }
    found.emplace_back(base::file_mtime_epoch(it->path()).value_or(0.0), it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [at, path] : found) out.push_back(std::move(path));
  return out;
}

// Takes the intent's request back with the take-back recorded first: a
// restart after a kill anywhere in it finds the request still in `to_ea`,
// moved under the recorded token, or with the advisor. The record goes once
// the request is out of the advisor's reach. False when the advisor has it.
bool withdraw_recorded(const EaBridgePaths& paths, const std::string& sid, IntentJournal& journal,
                       const std::string& intent) {
  // The token names this send of the intent: the record's start marks it
  // (a later send of the same intent starts a new record).
  std::string token;
  if (const std::optional<JournalIntent> rec = journal.find(intent); rec && !rec->completed) {
    token = base::sha256_hex(intent + "|" + base::py_str(Json(rec->started_at))).substr(0, 8);
    // A record that cannot take the note (a full disk) still lets the
    // request go back: a restart then finds it gone and waits, in doubt.
    journal.mark_withdrawing(intent, token);
  }
  if (!withdraw_request(paths.to_ea, paths.archive, sid, token)) return false;
  journal.forget(intent);
  return true;
}

// True when a take-back recorded under `token` moved the signal's request
// (into the archive, or out of the advisor's reach inside `to_ea`).
bool withdrawn_under(const EaBridgePaths& paths, const std::string& sid, const std::string& token) {
  const std::string in_archive = sid + ".withdrawn." + token + ".";
  const std::string claimed = request_path(paths.to_ea, sid).filename().string() + ".withdrawn." + token;
  std::error_code ec;
  for (fs::directory_iterator it(paths.archive, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(in_archive)) return true;
  ec.clear();
  for (fs::directory_iterator it(paths.to_ea, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(claimed)) return true;
  return false;
}

// False when the report names an action and it opens where the request
// closes or modifies, or the reverse.
bool opens_alike(const Json& report, bool request_opens) {
  const std::string word = base::to_upper(base::trim(base::json_str(report, "action")));
  if (word.empty()) return true;
  return (action_from_text(word) == Action::open) == request_opens;
}

// The engine's own temporary files that a killed process left behind are
// removed once per process and project root, at its first order.
void clean_stale_temp_files_once(const fs::path& project_root, const fs::path& to_ea) {
  static std::mutex mu;
  static std::set<std::string> done;
  {
    std::lock_guard lk(mu);
    if (!done.insert(project_root.string() + "\n" + to_ea.string()).second) return;
  }
  remove_stale_temp_files(project_root / "data", /*recursive=*/true);
  IntentJournal journal(intent_journal_path(project_root));
  journal.prune();
  // A staged request of an intent still pending tells its restart that the
  // request was never published: it stays until that intent is sent.
  remove_stale_temp_files(to_ea, /*recursive=*/false, 60.0, journal.staged_files());
}

}  // namespace

fs::path ea_timeout_override_path(const fs::path& execution_report_path) {
  fs::path p = execution_report_path;
  p.replace_extension(".timeout");
  return p;
}

double ea_bridge_wait_limit(const std::optional<fs::path>& execution_report_path) {
  double limit = EA_BRIDGE_TIMEOUT_S;
  if (!execution_report_path || execution_report_path->empty()) return limit;
  fs::path override_file = ea_timeout_override_path(*execution_report_path);
  std::error_code ec;
  if (!fs::exists(override_file, ec)) return limit;
  auto text = base::read_text(override_file);
  if (!text) return limit;
  return base::finite_number_from_text(*text).value_or(limit);
}

EaBridgeOrderPath::EaBridgeOrderPath(std::optional<fs::path> execution_report_path, IntentStore* shared_intents)
    : report_path_(std::move(execution_report_path)),
      own_intents_(shared_intents ? nullptr : std::make_unique<IntentStore>()),
      intents_(shared_intents ? *shared_intents : *own_intents_) {}

EaBridgeOrderPath::~EaBridgeOrderPath() = default;

namespace {

// One send of one signal to the advisor: what it read of the signal at its
// entry and the steps the order goes through, in the order `run` takes
// them. A step that ends the send answers the outcome; one that lets the
// order go on answers nothing.
class EaSend {
 public:
  EaSend(IntentStore& intents, const std::optional<fs::path>& report_path, Json signal, OrderSignal order,
         const std::string& symbol, bool resume)
      : intents_(intents),
        report_path_(report_path),
        signal_(std::move(signal)),
        order_(std::move(order)),
        symbol_(symbol),
        project_root_(project_root_from_signal(signal_)),
        resume_(resume) {}

  OrderOutcome run();
  // True when this send waits again for an earlier request of its intent
  // (no request of its own is written, nothing of the intent is undone).
  bool resuming() const { return resume_; }

 private:
  using Answer = std::optional<OrderOutcome>;

  // The order's road.
  void read_request();
  Answer refuse_unsendable();
  Answer resume_recorded();
  Answer claim_the_close();
  void let_the_claim_go();
  Answer publish_request();
  Answer publish_staged(const fs::path& staged, const std::string& staged_name);
  Answer take_from_archive();
  Answer wait_for_report();
  OrderOutcome give_up();

  // The ways a send ends.
  void day_line(const ExecutionReport& r, bool with_latency);
  OrderOutcome answer(ExecutionReport r);
  OrderOutcome finish(ReportStatus status, const std::string& reason, bool cache = true);
  ExecutionReport timeout_report(const char* flag, const std::string& reason = "EA_BRIDGE_TIMEOUT");
  OrderOutcome withdrawn_answer();
  OrderOutcome follow_owner();
  OrderOutcome take(ExecutionReport report, bool from_advisor);
  OrderOutcome signal_id_in_use(const fs::path& staged);
  bool id_held_by_other_live_order() const;

  IntentStore& intents_;
  const std::optional<fs::path>& report_path_;
  // The path's own copy of the signal: an OPEN's snapshot goes into it, so
  // the request's `signal` carries the same snapshot as the request.
  Json signal_;
  const OrderSignal order_;
  const std::string& symbol_;
  const fs::path project_root_;
  bool resume_;
  bool recovered_ = false;   // pending in a process that is gone
  bool unreadable_ = false;  // the advisor's report could not be read at the last look
  long long claimed_ = 0;    // the ticket this send's CLOSE claimed
  long long start_ms_ = 0;
  Json snapshot_;  // the OPEN's parameter snapshot
  // The request of this order, built once; the code of why it cannot be
  // built otherwise.
  std::optional<core::OrderRequest> request_;
  std::string request_error_;
  EaBridgePaths paths_;
  fs::path report_file_;
  std::optional<IntentJournal> journal_;
  OrderOutcome out_;
};

OrderOutcome EaSend::run() {
  start_ms_ = base::now_epoch_ms();
  read_request();
  if (Answer refused = refuse_unsendable()) return *refused;
  // What an earlier process (or an earlier dispatch of this one) recorded
  // of the intent: a new process treats it as the first one would.
  journal_.emplace(intent_journal_path(project_root_), intents_.ttl());
  if (Answer settled = resume_recorded()) return *settled;
  report_file_ = response_path(paths_.from_ea, order_.signal_id, "report");
  if (!resume_) {
    if (Answer waiting = claim_the_close()) return *waiting;
    if (Answer failed = publish_request()) {
      // Not published: nothing of this close reaches the advisor.
      if (failed->report.status_value() == ReportStatus::rejected) let_the_claim_go();
      return *failed;
    }
  }
  if (recovered_) {
    if (Answer taken = take_from_archive()) return *taken;
  }
  if (Answer taken = wait_for_report()) return *taken;
  return give_up();
}

// The OPEN's snapshot joins the signal first, so the request carries it.
void EaSend::read_request() {
  if (order_.opens()) {
    snapshot_ = ensure_effective_param_snapshot(signal_);
    out_.param_snapshot = snapshot_;
  }
  try {
    request_ = build_order_request(order_.signal_id, order_.intent_id, symbol_, signal_);
  } catch (const EaRequestError& e) {
    request_error_ = e.code();
  }
}

// A HOLD is settled without an order; an action the advisor does not take,
// an OPEN without an entry side or a request that cannot be built is
// refused before any request file is written.
EaSend::Answer EaSend::refuse_unsendable() {
  const std::optional<Action> action = order_.action;
  if (action == Action::hold) return finish(ReportStatus::reconciled, "HOLD_NO_ORDER");
  if (action != Action::open && action != Action::close && action != Action::modify)
    return finish(ReportStatus::rejected, "UNSUPPORTED_ACTION:" + order_.action_word);
  if (order_.opens() && !(order_.side && is_entry_side(*order_.side)))
    return finish(ReportStatus::rejected, "INVALID_SIDE:" + order_.side_word);
  paths_ = ea_bridge_paths(project_root_);
  clean_stale_temp_files_once(project_root_, paths_.to_ea);
  if (!request_) return finish(ReportStatus::rejected, request_error_);
  return std::nullopt;
}

// The intent's durable record: settled already, sent by another live
// process, stopped before its request was published, stopped while taking
// it back, or left pending by a process that is gone.
EaSend::Answer EaSend::resume_recorded() {
  IntentJournal& journal = *journal_;
  const std::string& sid = order_.signal_id;
  const std::string& intent = order_.intent_id;
  std::optional<JournalIntent> durable = journal.find(intent);
  if (!durable) return std::nullopt;
  if (durable->completed) {
    ExecutionReport earlier = ExecutionReport::from_json(durable->report);
    if (auto st = earlier.status_value(); st && settles_intent(*st)) {
      intents_.complete(intent, durable->report, true);
      out_.report = std::move(earlier);
      out_.report.completed_at = durable->completed_at;
      return out_;
    }
    resume_ = true;
    return std::nullopt;
  }
  if (durable->owner_pid != static_cast<long long>(::getpid()) && intent_owner_alive(durable->owner_pid))
    return follow_owner();
  std::error_code ec;
  const bool plain_name =
      durable->staged.find('/') == std::string::npos && durable->staged.find("..") == std::string::npos;
  if (!durable->staged.empty() && plain_name && fs::exists(paths_.to_ea / durable->staged, ec)) {
    // Stopped before its request was published: the advisor never saw
    // it, so it is sent afresh.
    fs::remove(paths_.to_ea / durable->staged, ec);
    journal.forget(intent);
    return std::nullopt;
  }
  if (!durable->withdrawing.empty() && base::is_safe_name(durable->withdrawing)) {
    // Stopped while taking its request back: still in `to_ea`, it goes
    // back now; moved already, it was never sent. Only a request the
    // advisor took leaves the order in doubt.
    if (fs::exists(request_path(paths_.to_ea, sid), ec) && withdraw_recorded(paths_, sid, journal, intent))
      return withdrawn_answer();
    if (withdrawn_under(paths_, sid, durable->withdrawing)) {
      journal.forget(intent);
      return withdrawn_answer();
    }
  }
  resume_ = true;
  recovered_ = true;
  return std::nullopt;
}

// Another live process waits on a request of this signal id (another
// intent): its request and report have this name, so ours is not sent.
bool EaSend::id_held_by_other_live_order() const {
  for (const JournalIntent& other : journal_->pending_for_signal(order_.signal_id)) {
    if (other.intent_id == order_.intent_id || other.owner_pid == static_cast<long long>(::getpid()) ||
        !intent_owner_alive(other.owner_pid))
      continue;
    return true;
  }
  return false;
}

// One live close per position: a CLOSE claims its position's ticket before
// its request is written; while another road's close of it waits for its
// report, this one is not written and says so (CLOSE_PENDING, the pending
// request named), so no caller takes it for a close that went out.
EaSend::Answer EaSend::claim_the_close() {
  if (order_.action != Action::close || !request_) return std::nullopt;
  const long long ticket = close_claim_ticket(request_->ticket.value_or(0));
  std::string origin = base::json_text_or(signal_, "request_origin");
  if (origin.empty()) origin = base::json_text_or(signal_, "origin", "order_path");
  const std::optional<PendingClose> held = claim_close(ticket, order_.signal_id, origin);
  // A claim of this very signal is this order's own, left by a send that
  // ended before its request went out (a restart, a retry): the intent
  // journal keeps that request from going out twice.
  if (!held || held->signal_id == order_.signal_id) {
    claimed_ = ticket;
    return std::nullopt;
  }
  base::log_warning("[ea_bridge] CLOSE " + order_.signal_id + " for ticket " + std::to_string(ticket) +
                    " not written: close " + held->signal_id + " (" + held->origin + ") awaits its report");
  ExecutionReport r = close_pending_report(order_.signal_id, order_.intent_id, *held, start_ms_);
  // Not cached: once the pending close is answered, the same intent may ask
  // again.
  intents_.complete(order_.intent_id, r.to_json(), false);
  day_line(r, false);
  return answer(std::move(r));
}

void EaSend::let_the_claim_go() {
  if (claimed_ > 0) release_close(claimed_);
  claimed_ = 0;
}

EaSend::Answer EaSend::publish_request() {
  const std::string& sid = order_.signal_id;
  if (id_held_by_other_live_order()) {
    base::log_warning("[ea_bridge] signal id in use by another process's order: " + sid);
    return finish(ReportStatus::rejected, "SIGNAL_ID_IN_USE", /*cache=*/false);
  }
  // A report already there answers an earlier request, not this one.
  std::error_code ec;
  if (fs::exists(report_file_, ec)) {
    if (auto aside = archive_leftover_report(report_file_, paths_.archive))
      base::log_warning("[ea_bridge] leftover report moved aside before a new request: " + aside->string());
  }
  // The request is written whole under a name the advisor does not take,
  // the intent recorded with that name, and only then the request
  // published by one rename: a restart can always tell whether the
  // advisor may have it.
  const fs::path target = request_path(paths_.to_ea, sid);
  // Staged under this process and a random part: another process with the
  // same pid (in another PID namespace) never writes the same staged file.
  const std::string staged_name = "." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                  base::random_hex(8) + ".staged.tmp";
  return publish_staged(paths_.to_ea / staged_name, staged_name);
}

EaSend::Answer EaSend::publish_staged(const fs::path& staged, const std::string& staged_name) {
  IntentJournal& journal = *journal_;
  const std::string& sid = order_.signal_id;
  const std::string& intent = order_.intent_id;
  const Json payload = request_->to_json();
  auto write_failed = [&] {
    // Nothing reached the advisor: say so now instead of waiting for a
    // report that cannot come. Not cached, so a retry writes again.
    base::log_error("[ea_bridge] request write failed: " + sid);
    std::error_code rm;
    fs::remove(staged, rm);
    return finish(ReportStatus::rejected, "EA_REQUEST_WRITE_FAILED", /*cache=*/false);
  };
  // The request is written and synced while the intent record is; the
  // record is put in place only once the request is whole on disk. With
  // no thread to spare the write runs when the record asks for it.
  auto staged_write = std::async(std::launch::async | std::launch::deferred,
                                 [&] { return write_request_file(staged, payload, WriteMode::atomic); });
  bool staged_written = false;
  const IntentJournal::Start started = journal.start(intent, sid, report_time_floor(), staged_name, [&] {
    staged_written = staged_write.get();
    return staged_written;
  });
  if (!staged_written) return write_failed();
  std::error_code ec;
  switch (started) {
    case IntentJournal::Start::recorded:
      break;
    case IntentJournal::Start::abandoned:
      return write_failed();
    case IntentJournal::Start::taken:
      // Another process started the same intent a moment ago.
      fs::remove(staged, ec);
      return follow_owner();
    case IntentJournal::Start::failed:
      // Without a durable record a restart could send it again: not now.
      fs::remove(staged, ec);
      return finish(ReportStatus::rejected, "INTENT_JOURNAL_WRITE_FAILED", /*cache=*/false);
  }
  // Two sends of one signal id that started together both pass the look
  // before the write: now that both records are in place, the earlier one
  // goes on (ties by intent id) and this one backs off, unsent.
  if (const std::optional<JournalIntent> mine = journal.find(intent)) {
    for (const JournalIntent& other : journal.pending_for_signal(sid)) {
      if (other.intent_id == intent || !intent_owner_alive(other.owner_pid)) continue;
      if (other.started_at < mine->started_at || (other.started_at == mine->started_at && other.intent_id < intent))
        return signal_id_in_use(staged);
    }
  }
  // Published without replacing a request of another live order that
  // waits under that name; a leftover nobody waits for is replaced.
  const fs::path target = request_path(paths_.to_ea, sid);
  if (!move_no_replace(staged, target)) {
    if (auto waiting = base::read_json(target); waiting && waiting->is_object()) {
      const std::string named = base::json_str(*waiting, "intent_id");
      if (!named.empty() && named != intent)
        for (const JournalIntent& other : journal.pending_for_signal(sid))
          if (other.intent_id == named && intent_owner_alive(other.owner_pid)) return signal_id_in_use(staged);
    }
    if (::rename(staged.c_str(), target.c_str()) != 0) {
      journal.forget(intent);
      return write_failed();
    }
  }
  archive_request_copy(paths_.archive, sid, payload);
  return std::nullopt;
}

OrderOutcome EaSend::signal_id_in_use(const fs::path& staged) {
  base::log_warning("[ea_bridge] signal id in use by another process's order: " + order_.signal_id);
  std::error_code ec;
  fs::remove(staged, ec);
  journal_->forget(order_.intent_id);
  return finish(ReportStatus::rejected, "SIGNAL_ID_IN_USE", /*cache=*/false);
}

// A process that died after taking the report left it in the archive.
EaSend::Answer EaSend::take_from_archive() {
  for (const fs::path& archived : find_archived_reports(paths_.archive, order_.signal_id)) {
    auto written = read_advisor_report(archived, 1);
    if (!written || !written->is_object() || !opens_alike(*written, order_.opens())) continue;
    base::log_info("[ea_bridge] report of a restarted intent found in the archive: " + archived.string());
    return take(ExecutionReport::from_json(*written), true);
  }
  return std::nullopt;
}

EaSend::Answer EaSend::wait_for_report() {
  const double limit = ea_bridge_wait_limit(report_path_);
  const double deadline = base::monotonic() + std::max(EA_BRIDGE_MIN_WAIT_S, limit);
  // Woken as soon as a file is finished in `from_ea`; between looks the
  // pause is still the poll interval at most (the inbox report, and the
  // fallback when the folder cannot be watched).
  base::FileArrivalWatch arrivals(paths_.from_ea);
  while (base::monotonic() < deadline) {
    std::error_code ec;
    if (fs::exists(report_file_, ec)) {
      // A report present before the request was set aside then; one that
      // lands now answers this signal's request (its id is this request's
      // alone). Its file time is not compared with the clock: a clock
      // stepped back since the request would make the genuine answer look
      // older than the question.
      // A report caught half-written is read again at every look until
      // the deadline: the advisor may still be writing it.
      std::optional<Json> written = read_advisor_report(report_file_, 1);
      if (written && written->is_object() && !opens_alike(*written, order_.opens())) {
        // An opening's report for a close (or the reverse): the answer to
        // an earlier request of the same id, not to this one.
        if (auto aside = archive_leftover_report(report_file_, paths_.archive)) {
          base::log_warning("[ea_bridge] report for another action moved aside: " + aside->string());
          continue;
        }
      }
      if (written && written->is_object()) {
        ExecutionReport report = ExecutionReport::from_json(*written);
        if (!archive_move_report(report_file_, paths_.archive) && fs::exists(report_file_, ec))
          base::log_warning_once("[ea_bridge] report could not be archived: " + report_file_.string());
        return take(std::move(report), true);
      }
      unreadable_ = fs::exists(report_file_, ec);
    }
    if (report_path_ && !report_path_->empty()) {
      auto inbox = base::read_json(*report_path_);
      if (inbox && inbox->is_object()) {
        ExecutionReport report = ExecutionReport::from_json(*inbox);
        const bool names_signal = report.signal_id || report.extra.contains("signal_id");
        if (names_signal && report.signal_id_text() == order_.signal_id) return take(std::move(report), false);
      }
    }
    arrivals.wait(EA_BRIDGE_POLL_S);
  }
  return std::nullopt;
}

// No usable report in time. A request the advisor has not taken yet is
// taken back, so it can never fill after we reported it dead; the intent
// is then forgotten and a retry sends afresh.
OrderOutcome EaSend::give_up() {
  const std::string& sid = order_.signal_id;
  if (withdraw_recorded(paths_, sid, *journal_, order_.intent_id)) {
    base::log_warning("[ea_bridge] no report in time; request taken back: " + sid);
    return withdrawn_answer();
  }
  // The advisor has the request: the order is in doubt. The intent stays
  // open (a retry waits for the same report), and a report that comes
  // later, or one still unreadable now, stays in `from_ea` for the
  // position book's sweep.
  base::log_warning("[ea_bridge] no usable report in time; order in doubt: " + sid);
  ExecutionReport r = timeout_report("in_doubt", unreadable_ ? "EA_REPORT_INVALID_JSON" : "EA_BRIDGE_TIMEOUT");
  Json kept = r.to_json();
  journal_->complete(order_.intent_id, kept);
  intents_.complete(order_.intent_id, kept, true);
  day_line(r, false);
  return answer(std::move(r));
}

// Every outcome this dispatch arrives at goes to the day file, so the
// rates read from it are those of what really happened.
void EaSend::day_line(const ExecutionReport& r, bool with_latency) {
  const Json written = r.to_json();
  // The status in its one spelling (an advisor may write `filled`), so
  // the metrics count it where it belongs.
  std::string status = base::json_text_or(written, "status");
  if (auto known = report_status_from_text(status)) status = std::string(to_text(*known));
  Json stat = Json::object();
  stat["signal_id"] = order_.signal_id;
  stat["status"] = status;
  if (const Json* reason = base::json_find(written, "reason"); reason && !reason->is_null())
    stat["reason"] = base::json_text(*reason);
  if (const Json* retcode = base::json_find(written, "retcode"); retcode && !retcode->is_null())
    stat["retcode"] = *retcode;
  stat["ts"] = base::fmt_iso_utc(base::now());
  stat["retries"] = 0;
  if (with_latency) stat["latencies_ms"] = Json::array({base::now_epoch_ms() - start_ms_});
  log_exec_stat(project_root_, stat);
}

OrderOutcome EaSend::answer(ExecutionReport r) {
  out_.report = std::move(r);
  return out_;
}

OrderOutcome EaSend::finish(ReportStatus status, const std::string& reason, bool cache) {
  ExecutionReport r = ExecutionReport::made(status, order_.signal_id, reason, start_ms_);
  if (order_.opens() && status == ReportStatus::timeout) r.effective_param_snapshot = snapshot_;
  r.intent_id = order_.intent_id;
  intents_.complete(order_.intent_id, r.to_json(), cache);
  if (status == ReportStatus::rejected) day_line(r, false);
  return answer(std::move(r));
}

// A TIMEOUT of this dispatch flagged `flag` (`request_withdrawn`: not
// sent; `in_doubt`: the advisor may have it), reason EA_BRIDGE_TIMEOUT
// unless given.
ExecutionReport EaSend::timeout_report(const char* flag, const std::string& reason) {
  ExecutionReport r = ExecutionReport::made(ReportStatus::timeout, order_.signal_id, reason, start_ms_);
  if (order_.opens()) r.effective_param_snapshot = snapshot_;
  r.intent_id = order_.intent_id;
  r.extra[flag] = true;
  r.append_key(flag);
  return r;
}

// The request was taken back before the advisor took it: not sent, at
// once; the intent is forgotten, so a retry sends afresh.
OrderOutcome EaSend::withdrawn_answer() {
  let_the_claim_go();
  ExecutionReport r = timeout_report("request_withdrawn");
  intents_.complete(order_.intent_id, Json::object(), false);
  day_line(r, false);
  return answer(std::move(r));
}

// The same intent is being sent by another live process: its outcome is
// this dispatch's too. Waits for that process's record of the intent to
// complete (its answer), to go (taken back: not sent) or for the wait to
// run out (in doubt: the order may still fill there).
OrderOutcome EaSend::follow_owner() {
  const std::string& intent = order_.intent_id;
  IntentJournal records(intent_journal_path(project_root_), intents_.ttl());
  const double until = base::monotonic() + std::max(EA_BRIDGE_MIN_WAIT_S, ea_bridge_wait_limit(report_path_));
  while (base::monotonic() < until) {
    const std::optional<JournalIntent> rec = records.find(intent);
    if (!rec) return withdrawn_answer();
    if (rec->completed) {
      ExecutionReport answered = ExecutionReport::from_json(rec->report);
      const auto st = answered.status_value();
      intents_.complete(intent, rec->report, st && settles_intent(*st));
      out_.report = std::move(answered);
      out_.report.completed_at = rec->completed_at;
      return out_;
    }
    if (!intent_owner_alive(rec->owner_pid)) break;
    base::sleep_for(EA_BRIDGE_POLL_S);
  }
  base::log_warning("[ea_bridge] another process's send of this order did not end in time; in doubt: " +
                    order_.signal_id);
  intents_.complete(intent, Json::object(), false);
  return answer(timeout_report("in_doubt"));
}

// The report answers this order: completed as the engine keeps it, recorded
// for the intent in the journal and the store, and counted in the day file.
OrderOutcome EaSend::take(ExecutionReport report, bool from_advisor) {
  complete_taken_report(report, order_.opens(), snapshot_, order_.intent_id, from_advisor);
  Json taken = report.to_json();
  // A record that cannot be completed now (a full disk) is completed by the
  // position book's sweep once it can; until then the report, left in
  // from_ea when the archive could not take it either, is known as taken.
  if (!journal_->complete(order_.intent_id, taken))
    note_unrecorded_take(UnrecordedTake{journal_->folder(), order_.intent_id, order_.signal_id, taken});
  intents_.complete(order_.intent_id, taken, true);
  // The close's report came: the position's claim is answered.
  let_the_claim_go();
  day_line(report, true);
  return answer(std::move(report));
}

}  // namespace

OrderOutcome EaBridgeOrderPath::send(const Json& dispatched, const std::string& symbol,
                                     const std::optional<std::string>& given_intent) {
  OrderSignal order = read_order_signal(dispatched, given_intent);
  const std::string& sid = order.signal_id;
  OrderOutcome out;
  if (sid.empty()) {
    out.report = ExecutionReport::made(ReportStatus::rejected, sid, "SIGNAL_ID_MISSING", base::now_epoch_ms());
    return out;
  }
  // The id names the request and report files: refuse anything that could
  // leave the bridge folders before a file is written or the store touched.
  if (!base::is_safe_name(sid)) {
    out.report = ExecutionReport::made(ReportStatus::rejected, sid, "SIGNAL_ID_INVALID", base::now_epoch_ms());
    return out;
  }

  const std::string intent = order.intent_id;
  auto [start, cached] = intents_.try_start(intent);
  bool resume = false;
  if (start == IntentStart::duplicate_completed) {
    ExecutionReport earlier = ExecutionReport::from_json(*cached);
    if (auto st = earlier.status_value(); st && settles_intent(*st)) {
      out.report = std::move(earlier);
      return out;
    }
    resume = true;  // wait again for the same report; no second request
  } else if (start == IntentStart::duplicate_pending) {
    out.report = intent_pending_report(intent);
    return out;
  }

  EaSend one(intents_, report_path_, dispatched, std::move(order), symbol, resume);
  try {
    return one.run();
  } catch (...) {
    // A raised error leaves no intent pending for the next five minutes.
    if (!one.resuming()) intents_.complete(intent, Json::object(), false);
    throw;
  }
}

bool EaBridgeOrderPath::take_back(const Json& signal, const std::optional<std::string>& given_intent) {
  const OrderSignal order = read_order_signal(signal, given_intent);
  const std::string& sid = order.signal_id;
  if (sid.empty() || !base::is_safe_name(sid)) return false;
  const fs::path root = project_root_from_signal(signal);
  EaBridgePaths paths = ea_bridge_paths(root);
  const std::string& intent = order.intent_id;
  // Only this intent's request is taken back: a request of that name that
  // names another intent belongs to another order.
  if (auto waiting = base::read_json(request_path(paths.to_ea, sid)); waiting && waiting->is_object()) {
    const std::string named = base::json_str(*waiting, "intent_id");
    if (!named.empty() && named != intent) return false;
  }
  IntentJournal journal(intent_journal_path(root), intents_.ttl());
  if (!withdraw_recorded(paths, sid, journal, intent)) return false;
  intents_.forget(intent);
  base::log_info("[ea_bridge] request taken back before the advisor read it: " + sid);
  return true;
}

}  // namespace pelmora::bridge
