#pragma once
// The expert advisor's request and report files.
//
// Every exchange is keyed by an identifier that is the stem of both files:
// we write `to_ea/<id>.request.json`, the advisor answers with
// `from_ea/<id>.<kind>.json` (`report`, `bars`, `pong`, `history`). The
// advisor takes only names ending in `.request.json`.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/order_records.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

// Timing of the order exchange.
inline constexpr double EA_BRIDGE_TIMEOUT_S = 20.0;
inline constexpr double EA_BRIDGE_POLL_S = 0.2;
inline constexpr int EA_BRIDGE_ARCHIVE_FILE_LIMIT = 1200;

inline constexpr std::string_view kRequestSuffix = ".request.json";
inline constexpr std::string_view kReportSuffix = ".report.json";

// `<to_ea>/<id>.request.json`; throws std::invalid_argument when the id is
// not a safe file name.
fs::path request_path(const fs::path& to_ea, std::string_view id);
// `<from_ea>/<id>.<kind>.json`; the same check.
fs::path response_path(const fs::path& from_ea, std::string_view id, std::string_view kind);
bool is_request_file_name(std::string_view name);
// The identifier of a `<id>.request.json` name; empty for other names.
std::string request_id_of(std::string_view name);

// ---- waiting for the advisor ----

// One pause of a bridge wait: runs the wait hook (tests use it to let an
// in-process advisor answer), then sleeps on the process clock; on a thread
// the registry started, in slices of at most 0.1 s. True when this thread's
// stop was asked for (base::this_thread_stop_requested), at once or during
// the pause: the waiting caller gives up as on a timeout.
bool bridge_wait(double seconds);
using BridgeWaitHook = std::function<void()>;
// Installs the hook (nullptr removes it).
void set_bridge_wait_hook(BridgeWaitHook hook);

// ---- pipeline request form ----

// A request that cannot be built; `what()` is the code
// ("EA_REQUEST_ACTION_MISSING", "INVALID_VOLUME", "INVALID_SL_PRICE",
// "INVALID_TP_PRICE", "INVALID_TICKET", "EA_REQUEST_INVALID_SIDE",
// "EA_REQUEST_SYMBOL_MISSING").
class EaRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string code() const { return what(); }
};

// The pipeline-form request for a signal; throws EaRequestError.
OrderRequest build_order_request(const std::string& id, const std::string& intent_id, const std::string& symbol,
                                 const Json& signal);
// The same request as its map.
Json build_ea_bridge_request_payload(const std::string& id, const std::string& intent_id, const std::string& symbol,
                                     const Json& signal);

// ---- writing ----

enum class WriteMode {
  atomic,      // temporary file in the same folder, flush, fsync, replace
  tmp_rename,  // `<file>.tmp` beside the target, then rename
  plain,       // straight into the target
};
// `indent` < 0 writes the one-line form. False when the write failed.
bool write_request_file(const fs::path& path, const Json& payload, WriteMode mode, int indent = 2,
                        bool ascii = false);

// ---- command requests ----

// Two processes (two control servers, the daemon and the dashboard) may
// write requests of one kind in the same millisecond, and two processes in
// two PID namespaces (containers sharing the folder) may have the same pid:
// every command request name ends in "_<pid>_<n>_<8 hex>", n counting this
// process's requests from 1 and the hex digits drawn from the system's
// random source for each name, so no two calls of any processes name the
// same file (nor the staged file a request is written under).
std::string request_name_suffix();
std::string bars_request_id(std::string_view timeframe);        // bars_<tf>_<epoch ms>_<pid>_<n>_<8 hex>
std::string ping_request_id();                                  // ping_<epoch ms>_<6 hex>
std::string calendar_request_id(std::string_view country);      // calendar_<country lower>_<epoch s>_<pid>_<n>_<8 hex>
inline constexpr std::string_view kHistorySyncId = "history_sync";
std::string control_close_request_id();                         // close_<epoch ms>_<pid>_<n>_<8 hex>

// Publishes a new request `<to_ea>/<id>.request.json`: written whole and
// synced under a staged name the advisor does not take, then moved in
// without replacing. False when the write failed or a file of that name
// exists (that file stays as it was): a request is never written over
// another.
bool publish_new_request(const fs::path& to_ea, std::string_view id, const Json& payload, bool ascii = false);
// The same for a request already in its written form.
bool publish_new_request_text(const fs::path& to_ea, std::string_view id, std::string_view text);

Json make_get_bars_request(const std::string& id, const std::string& symbol, const std::string& timeframe,
                           int count);
Json make_ping_request(const std::string& id);
Json make_calendar_request(const std::string& id, const std::string& country);
Json make_history_export_request(int days = 30);
// No identifier inside; `timestamp` is epoch seconds as a number.
Json make_control_close_request(long long ticket, const std::string& symbol = "XAUUSD");

// ---- reports ----

// The first of `ticket`, `deal_id`, `order_id` that reads as a positive
// integer (numbers or integer texts), else 0.
long long report_ticket(const Json& report);

// Realised profit of a close report: the first non-zero number of `pnl`,
// `close_profit`, `profit`; else the number after "ALL_CLOSED_EST_PROFIT_"
// and then after "EST_PROFIT_" in `retcode`, then in `reason`; else 0.
double report_realized_profit(const Json& report);

// The new level after SL_MODIFIED / TP_MODIFIED (`which` "sl" or "tp"): a
// positive `sl_price`/`tp_price`, else the number after `sl=`/`tp=` in
// `comment`, then in `reason`.
std::optional<double> report_modified_price(const Json& report, std::string_view which);

// A report file as the position book's sweep reads it: bare `"time":` values
// quoted, raw control characters tolerated, invalid UTF-8 replaced; up to
// `attempts` tries, 0.05 s and 0.1 s apart on the process clock. Absent when
// the file is missing or never parses.
std::optional<Json> read_advisor_report(const fs::path& path, int attempts = 3);

// A `.bars.json` reply: unquoted terminal times quoted first.
std::optional<Json> read_bars_reply(const fs::path& path);

// The calendar answers are outside input: a report larger than this is not read.
inline constexpr std::uintmax_t kCalendarReportMaxBytes = 2 * 1024 * 1024;
// A calendar answer: UTF-8, else GBK; raw control characters allowed.
// Absent when missing, larger than kCalendarReportMaxBytes or not JSON.
std::optional<Json> read_calendar_report(const fs::path& path);
// The `events` of a calendar answer whose `status` is SUCCESS: `retcode`
// with single quotes read as double quotes. Empty on any failure.
Json calendar_events_from_report(const Json& report);

// `*.report.json` files of a folder, in name order.
std::vector<fs::path> list_report_files(const fs::path& from_ea);

// ---- archive ----

// Keeps the `keep` newest `*.json` files of a folder (by modification time);
// keep <= 0 or a missing folder does nothing; undeletable files are skipped.
void prune_json_archive(const fs::path& folder, int keep = EA_BRIDGE_ARCHIVE_FILE_LIMIT);
// archive/<id>.request.json written atomically (a later request of the same
// id beside it, under a marked name, never over it), then pruned.
bool archive_request_copy(const fs::path& archive, std::string_view id, const Json& payload);
// Moves a report into the archive under its own name, or under a marked
// one when an earlier report holds that name (an archived report is never
// replaced); across file systems as move_no_replace does, so a move that
// fails leaves the report whole where it was (false). Then prunes.
bool archive_move_report(const fs::path& report_path, const fs::path& archive);
// Copies a report into archive/<name> (re-serialised), under a marked name
// when a file of that name exists, then prunes.
bool archive_copy_report(const fs::path& archive, std::string_view name, const Json& report);

// A name in `folder` that no file holds: `name` itself when free, else
// `<head>.<marker>.<epoch ms>.<tail>` (`<head>.<epoch ms>.<tail>` without a
// marker, `-<n>` added while taken), where `name` is `<head>.<tail>` split at
// `tail` ("report.json", "request.json"). A marker always marks the name.
fs::path archive_free_name(const fs::path& folder, std::string_view name, std::string_view tail,
                           std::string_view marker = "");
// Moves `file` to `target` without ever replacing a file there. On one file
// system in one step. Across file systems the file is copied under a
// temporary name in the target's folder, synced, put in place without
// replacing, and only then deleted at its old place; a copy that fails (a
// full disk, a read-only remount) leaves no file in the target's folder and
// `file` whole where it was. False when `file` is gone, `target` exists or
// the move failed.
bool move_no_replace(const fs::path& file, const fs::path& target);
// Moves a report that answers no request of ours (present before the request
// was written, or older than it) into the archive under a `leftover` name.
// Absent when it was gone already.
std::optional<fs::path> archive_leftover_report(const fs::path& report_path, const fs::path& archive);
// Takes a request back before the advisor takes it: moves
// to_ea/<id>.request.json in one step out of the advisor's reach and into
// the archive as `<id>.withdrawn.<epoch ms>.request.json`. When the archive
// lies on another file system the request is first renamed inside to_ea to
// `<id>.request.json.withdrawn` (a name the advisor does not take; marked
// with the time when taken), then moved into the archive as move_no_replace
// does; when that copy fails the claimed file stays whole in to_ea. True
// when the request was still there and is out of the advisor's reach; false
// when the advisor had taken it or it could not be moved.
// With a `token`, the names carry it (`<id>.withdrawn.<token>.<epoch
// ms>.request.json`, claimed as `<id>.request.json.withdrawn.<token>`), so a
// restart that recorded the token finds this take-back's file.
bool withdraw_request(const fs::path& to_ea, const fs::path& archive, std::string_view id,
                      std::string_view token = "");

// Test seam: stands in for an archive on another file system. While set,
// every move of this module between two folders answers EXDEV as a rename
// across file systems does, so the copy route runs; that copy stops with
// `copy_error` once `copy_fail_after` bytes are written (absent: it
// completes). std::nullopt restores the real behaviour.
struct CrossDeviceSeam {
  std::optional<std::size_t> copy_fail_after;
  int copy_error = ENOSPC;
};
void set_cross_device_test_seam(std::optional<CrossDeviceSeam> seam);

// Removes the engine's own temporary files (`*.json*.tmp`: the atomic
// writers' `<name>.<...>.tmp` and `.<name>.<pid>.<ns>.tmp`, the `<file>.tmp`
// of rename writers) older than `min_age_s` in a folder, and below it when
// `recursive`. Returns how many went.
// Names in `keep` stay whatever their age.
std::size_t remove_stale_temp_files(const fs::path& folder, bool recursive, double min_age_s = 60.0,
                                    const std::vector<std::string>& keep = {});

// ---- trader-state mirror ----

// `<storage root>/data/bridge/state/agent_state.json` parsed; an empty map
// when missing, unreadable or not a map.
Json get_state();
// Lays the given keys over the mirror (the keys of its other writers stay),
// two-space indentation, replaced whole and only when it changes, holding
// the mirror's lock file (core::agent_state_lock_path) from the read to the
// write; raises base::LockTimeout when the lock stays held elsewhere.
void set_state(const Json& state);

// The bridge offers no history-response channel to this operation: always
// absent, which its callers read as "no data from the terminal".
std::optional<Json> export_history_via_ea(const fs::path& project_root, int days = 2, double timeout_s = 5.0,
                                          const std::string& id = "");

}  // namespace pelmora::bridge
