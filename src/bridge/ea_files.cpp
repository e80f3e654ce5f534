#include "bridge/ea_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>

#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/trading_types.hpp"
#include "base/clock.hpp"
#include "base/interrupt.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/file_time.hpp"
#include "base/lenient_json.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"

namespace pelmora::bridge {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void require_safe(std::string_view name) {
  if (!base::is_safe_name(name)) throw std::invalid_argument("unsafe bridge file name: " + std::string(name));
}

// Builder numbers: absent, null or "" count as 0; absent result = invalid.
std::optional<double> builder_number(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0.0;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty()) return 0.0;
    return base::finite_number_from_text(s);
  }
  if (it->is_number()) {
    double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<long long> builder_ticket(const Json& obj) {
  auto it = obj.find("ticket");
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty()) return 0;
    return base::integer_from_text(s);
  }
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return base::whole_part(it->get<double>());
  return std::nullopt;
}

// A value read as a positive integer for the effective ticket.
long long positive_integer(const Json& v) {
  if (v.is_number_integer()) {
    long long x = v.get<long long>();
    return x > 0 ? x : 0;
  }
  if (v.is_number_float()) {
    long long x = base::whole_part(v.get<double>()).value_or(0);
    return x > 0 ? x : 0;
  }
  if (v.is_string()) {
    auto x = base::integer_from_text(v.get_ref<const std::string&>());
    return x && *x > 0 ? *x : 0;
  }
  return 0;
}

std::optional<double> loose_number(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_string()) return base::finite_number_from_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

// The decimal number (optional minus sign) right after `marker` in `text`.
std::optional<double> number_after(std::string_view text, std::string_view marker) {
  std::size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::string_view::npos) {
    std::size_t i = pos + marker.size();
    std::size_t j = i;
    if (j < text.size() && text[j] == '-') ++j;
    std::size_t digits_start = j;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j > digits_start) {
      if (j + 1 < text.size() && text[j] == '.' && std::isdigit(static_cast<unsigned char>(text[j + 1]))) {
        ++j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      }
      if (auto v = base::finite_number_from_text(text.substr(i, j - i))) return v;
    }
    pos += marker.size();
  }
  return std::nullopt;
}

std::string text_of(const Json& report, std::string_view key) {
  auto it = report.find(key);
  if (it == report.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return base::dump_line(*it);
}

std::optional<std::string> read_bytes(const fs::path& path) { return base::read_text(path); }

}  // namespace

namespace {
std::mutex g_wait_mu;
BridgeWaitHook g_wait_hook;
}  // namespace

void set_bridge_wait_hook(BridgeWaitHook hook) {
  std::lock_guard lk(g_wait_mu);
  g_wait_hook = std::move(hook);
}

bool bridge_wait(double seconds) {
  BridgeWaitHook hook;
  {
    std::lock_guard lk(g_wait_mu);
    hook = g_wait_hook;
  }
  if (hook) hook();
  // A thread whose stop can be asked for looks at it every 0.1 s; any other
  // sleeps the whole pause.
  if (!base::this_thread_stoppable()) {
    base::sleep_for(seconds);
    return false;
  }
  return base::wait_unless_stopped(seconds, base::this_thread_stop_requested);
}

fs::path request_path(const fs::path& to_ea, std::string_view id) {
  std::string name = std::string(id) + std::string(kRequestSuffix);
  require_safe(id);
  require_safe(name);
  return to_ea / name;
}

fs::path response_path(const fs::path& from_ea, std::string_view id, std::string_view kind) {
  std::string name = std::string(id) + "." + std::string(kind) + ".json";
  require_safe(id);
  require_safe(name);
  return from_ea / name;
}

bool is_request_file_name(std::string_view name) {
  return name.size() > kRequestSuffix.size() && ends_with(name, kRequestSuffix);
}

std::string request_id_of(std::string_view name) {
  if (!is_request_file_name(name)) return "";
  return std::string(name.substr(0, name.size() - kRequestSuffix.size()));
}

OrderRequest build_order_request(const std::string& id, const std::string& intent_id, const std::string& symbol,
                                 const Json& signal) {
  const Json sig = signal.is_object() ? signal : Json::object();
  // The words as the signal wrote them, upper-cased: the request carries them
  // so, whether or not they are of the vocabulary.
  const std::string action_word = base::to_upper(base::trim(base::json_str(sig, "action")));
  if (action_word.empty()) throw EaRequestError("EA_REQUEST_ACTION_MISSING");
  const auto action = action_from_text(action_word);

  const char* volume_key = base::json_blank(base::json_find(sig, "volume")) ? "volume_lots" : "volume";
  auto volume = builder_number(sig, volume_key);
  bool volume_positive = action == Action::open || action == Action::close_partial;
  if (!volume || *volume < 0 || (volume_positive && *volume <= 0)) throw EaRequestError("INVALID_VOLUME");
  auto sl = builder_number(sig, "sl_price");
  if (!sl || *sl < 0) throw EaRequestError("INVALID_SL_PRICE");
  auto tp = builder_number(sig, "tp_price");
  if (!tp || *tp < 0) throw EaRequestError("INVALID_TP_PRICE");
  auto ticket = builder_ticket(sig);
  if (!ticket || *ticket < 0) throw EaRequestError("INVALID_TICKET");

  const std::string side_word = base::to_upper(base::trim(base::json_str(sig, "side")));
  const auto side = side_from_text(side_word);
  if (action == Action::open && !(side && is_entry_side(*side))) throw EaRequestError("EA_REQUEST_INVALID_SIDE");
  const bool needs_symbol = action == Action::close || action == Action::modify_sl || action == Action::modify_tp ||
                            action == Action::close_ticket || action == Action::close_partial;
  if (needs_symbol && base::trim(symbol).empty()) throw EaRequestError("EA_REQUEST_SYMBOL_MISSING");

  OrderRequest req;
  req.signal_id = id;
  req.intent_id = intent_id;
  req.symbol = symbol;
  req.action = action_word;
  req.side = side_word;
  req.volume = *volume;
  req.sl_price = *sl;
  req.tp_price = *tp;
  req.ticket = *ticket;
  req.signal = sig;
  req.ts = base::fmt_iso_utc(base::now());
  if (action == Action::open) {
    const Json* snapshot = base::json_find(sig, "effective_param_snapshot");
    if (snapshot && base::json_truthy(*snapshot)) req.effective_param_snapshot = *snapshot;
  }
  for (const char* key : {"count", "timeframe", "days", "country"})
    if (const Json* v = base::json_find(sig, key)) req.extra[key] = *v;
  return req;
}

Json build_ea_bridge_request_payload(const std::string& id, const std::string& intent_id, const std::string& symbol,
                                     const Json& signal) {
  return build_order_request(id, intent_id, symbol, signal).to_json();
}

bool write_request_file(const fs::path& path, const Json& payload, WriteMode mode, int indent, bool ascii) {
  std::string text = indent < 0 ? base::dump_line(payload, ascii) : base::dump_pretty(payload, indent, ascii);
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  switch (mode) {
    case WriteMode::atomic:
      return base::atomic_write_text(path, text);
    case WriteMode::tmp_rename: {
      fs::path tmp = path;
      tmp += ".tmp";
      if (!base::write_text(tmp, text)) return false;
      if (base::replace_file(tmp, path) != 0) {
        fs::remove(tmp, ec);
        return false;
      }
      return true;
    }
    case WriteMode::plain:
      return base::write_text(path, text);
  }
  return false;
}

std::string request_name_suffix() {
  static std::atomic<unsigned long long> made{0};
  return std::to_string(::getpid()) + "_" + std::to_string(made.fetch_add(1) + 1) + "_" + base::random_hex(8);
}

bool publish_new_request(const fs::path& to_ea, std::string_view id, const Json& payload, bool ascii) {
  return publish_new_request_text(to_ea, id, base::dump_line(payload, ascii));
}

bool publish_new_request_text(const fs::path& to_ea, std::string_view id, std::string_view text) {
  const fs::path target = request_path(to_ea, id);
  const fs::path staged = to_ea / ("." + std::string(id) + "." + request_name_suffix() + ".staged.tmp");
  std::error_code ec;
  fs::create_directories(to_ea, ec);
  if (!base::atomic_write_text(staged, text)) return false;
  if (move_no_replace(staged, target)) return true;
  fs::remove(staged, ec);
  base::log_warning("[ea_bridge] request not written: " + target.string() + " exists");
  return false;
}

std::string bars_request_id(std::string_view timeframe) {
  return "bars_" + std::string(timeframe) + "_" + std::to_string(base::now_epoch_ms()) + "_" + request_name_suffix();
}

std::string ping_request_id() { return "ping_" + std::to_string(base::now_epoch_ms()) + "_" + base::random_hex(6); }

std::string calendar_request_id(std::string_view country) {
  return "calendar_" + base::to_lower(country) + "_" + std::to_string(base::now_epoch_s()) + "_" +
         request_name_suffix();
}

std::string control_close_request_id() {
  return "close_" + std::to_string(base::now_epoch_ms()) + "_" + request_name_suffix();
}

Json make_get_bars_request(const std::string& id, const std::string& symbol, const std::string& timeframe,
                           int count) {
  Json r = Json::object();
  r["signal_id"] = id;
  r["action"] = "GET_BARS";
  r["symbol"] = symbol;
  r["timeframe"] = timeframe;
  r["count"] = count;
  return r;
}

Json make_ping_request(const std::string& id) {
  Json r = Json::object();
  r["signal_id"] = id;
  r["action"] = "PING";
  r["symbol"] = "XAUUSD";
  r["timeframe"] = to_text(Timeframe::m5);
  r["count"] = 1;
  return r;
}

Json make_calendar_request(const std::string& id, const std::string& country) {
  Json r = Json::object();
  r["signal_id"] = id;
  r["signal"] = Json{{"action", "GET_CALENDAR"}, {"country", country}};
  return r;
}

Json make_history_export_request(int days) {
  Json r = Json::object();
  r["signal_id"] = std::string(kHistorySyncId);
  r["action"] = "EXPORT_HISTORY";
  r["timestamp"] = base::fmt_utc_z(base::now());
  r["days"] = days;
  return r;
}

Json make_control_close_request(long long ticket, const std::string& symbol) {
  Json r = Json::object();
  r["action"] = to_text(Action::close);
  r["ticket"] = ticket;
  r["symbol"] = symbol.empty() ? std::string("XAUUSD") : symbol;
  r["timestamp"] = base::now_epoch();
  return r;
}

long long report_ticket(const Json& report) {
  if (!report.is_object()) return 0;
  for (const char* key : {"ticket", "deal_id", "order_id"}) {
    auto it = report.find(key);
    if (it == report.end()) continue;
    if (long long v = positive_integer(*it)) return v;
  }
  return 0;
}

double report_realized_profit(const Json& report) {
  if (!report.is_object()) return 0.0;
  for (const char* key : {"pnl", "close_profit", "profit"}) {
    auto it = report.find(key);
    if (it == report.end()) continue;
    if (auto v = loose_number(*it); v && *v != 0.0) return *v;
  }
  for (const char* key : {"retcode", "reason"}) {
    std::string text = text_of(report, key);
    if (auto v = number_after(text, "ALL_CLOSED_EST_PROFIT_")) return *v;
    if (auto v = number_after(text, "EST_PROFIT_")) return *v;
  }
  return 0.0;
}

std::optional<double> report_modified_price(const Json& report, std::string_view which) {
  if (!report.is_object()) return std::nullopt;
  std::string field = std::string(which) + "_price";
  if (auto it = report.find(field); it != report.end()) {
    if (auto v = loose_number(*it); v && *v > 0) return v;
  }
  std::string marker = std::string(which) + "=";
  for (const char* key : {"comment", "reason"}) {
    if (auto v = number_after(text_of(report, key), marker); v && *v > 0) return v;
  }
  return std::nullopt;
}

std::optional<Json> read_advisor_report(const fs::path& path, int attempts) {
  static constexpr double kPauses[] = {0.05, 0.1};
  for (int i = 0; i < std::max(1, attempts); ++i) {
    if (i > 0) base::sleep_for(kPauses[std::min(i - 1, 1)]);
    auto bytes = read_bytes(path);
    if (!bytes) {
      std::error_code ec;
      if (!fs::exists(path, ec)) return std::nullopt;
      continue;
    }
    std::string text = base::quote_bare_times(base::decode_utf8_lossy(*bytes));
    if (auto j = base::parse_lenient_json(text)) return j;
  }
  return std::nullopt;
}

std::optional<Json> read_bars_reply(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::nullopt;
  return base::parse_lenient_json(base::quote_terminal_times(base::decode_utf8_lossy(*bytes)));
}

std::optional<Json> read_calendar_report(const fs::path& path) {
  auto bytes = base::read_text_capped(path, kCalendarReportMaxBytes);
  if (!bytes) return std::nullopt;
  auto text = base::decode_utf8_or_gbk(*bytes);
  if (!text) return std::nullopt;
  return base::parse_lenient_json(*text);
}

Json calendar_events_from_report(const Json& report) {
  if (!report.is_object() || base::json_str(report, "status") != to_text(ReportStatus::success)) return Json::array();
  std::string retcode = text_of(report, "retcode");
  std::replace(retcode.begin(), retcode.end(), '\'', '"');
  auto parsed = base::parse_lenient_json(retcode);
  if (!parsed || !parsed->is_object()) return Json::array();
  auto it = parsed->find("events");
  if (it == parsed->end() || !it->is_array()) return Json::array();
  return *it;
}

std::vector<fs::path> list_report_files(const fs::path& from_ea) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(from_ea, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > kReportSuffix.size() && ends_with(name, kReportSuffix)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

namespace {

std::mutex g_cross_device_mu;
std::optional<CrossDeviceSeam> g_cross_device_seam;

std::optional<CrossDeviceSeam> ea_files_cross_device_seam() {
  std::lock_guard lk(g_cross_device_mu);
  return g_cross_device_seam;
}

bool ea_files_no_replace_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

// A rename that never replaces a file at `to`, in one step: the advisor can
// never see a request both taken back and still in place. A file system
// without the no-replace rename gets a plain rename (the caller has just
// found `to` free). 0, or the errno value of the failure.
int ea_files_rename_atomic_no_replace(const fs::path& from, const fs::path& to) {
  if (from.parent_path() != to.parent_path() && ea_files_cross_device_seam()) return EXDEV;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (!ea_files_no_replace_unsupported(err)) return err;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A rename that never replaces a file at `to`; a file system without the
// no-replace rename gets a hard link (which fails on an existing target) and
// then loses the old name. When the old name cannot go, the new one goes
// again: the file never stays under both. 0, or the errno value of the
// failure.
int ea_files_rename_no_replace(const fs::path& from, const fs::path& to) {
  if (from.parent_path() != to.parent_path() && ea_files_cross_device_seam()) return EXDEV;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (!ea_files_no_replace_unsupported(err)) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
    const int unlink_err = errno;
    ::unlink(to.c_str());
    return unlink_err;
  }
  return 0;
}

// Copies every byte of `in` to `out`; 0, or the errno value of the failure.
// Under the cross-device seam the copy stops as a full disk would stop it.
int ea_files_copy_bytes(int in, int out, const std::optional<CrossDeviceSeam>& seam) {
  char buf[64 * 1024];
  std::size_t copied = 0;
  for (;;) {
    const ssize_t got = ::read(in, buf, sizeof buf);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    std::size_t want = static_cast<std::size_t>(got);
    bool fail_after = false;
    if (seam && seam->copy_fail_after && copied + want >= *seam->copy_fail_after) {
      want = *seam->copy_fail_after - copied;
      fail_after = true;
    }
    for (std::size_t done = 0; done < want;) {
      const ssize_t n = ::write(out, buf + done, want - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(n);
    }
    copied += want;
    if (fail_after) return seam->copy_error;
  }
}

// Makes the folder's new entry durable before the original goes.
void ea_files_sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  base::sync_file(fd);
  ::close(fd);
}

// Moves `file` to `target` on another file system, never over a file there:
// the copy is written under a temporary name in the target's folder
// (`.<target name>.<pid>.<random>.tmp`, which the stale-temporary sweep
// knows), synced, put in place without replacing, and only then is the
// original deleted. A copy cut short (a full disk, a read-only remount)
// leaves nothing in the target's folder and the original where it was; an
// original that cannot be deleted takes its copy back with it, so the file
// is never found twice. 0, or the errno value of the failure.
int ea_files_move_across(const fs::path& file, const fs::path& target) {
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path tmp = dir / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                              base::random_hex(8) + ".tmp");
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = ea_files_copy_bytes(in, out, ea_files_cross_device_seam());
  if (err == 0) err = base::sync_file(out);
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  if (err == 0) err = ea_files_rename_no_replace(tmp, target);
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  ea_files_sync_folder(dir);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    err = errno;
    ::unlink(target.c_str());
    return err;
  }
  return 0;
}

// move_no_replace with the errno value of the failure (0 when moved).
int ea_files_move_no_replace(const fs::path& file, const fs::path& target) {
  const int err = ea_files_rename_no_replace(file, target);
  if (err != EXDEV && err != EPERM) return err;
  return ea_files_move_across(file, target);
}

}  // namespace

void prune_json_archive(const fs::path& folder, int keep) {
  if (keep <= 0) return;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  // Counted first from the folder listing alone: below the limit no file's
  // time is needed (a file that vanishes meanwhile only lowers the count).
  int listed = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end && listed <= keep; it.increment(ec)) {
    std::error_code e2;
    if (it->path().extension() == ".json" && it->is_regular_file(e2)) ++listed;
  }
  if (listed <= keep) return;
  ec.clear();
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    auto t = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    files.emplace_back(t, it->path());
  }
  if (static_cast<int>(files.size()) <= keep) return;
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = static_cast<std::size_t>(keep); i < files.size(); ++i) {
    std::error_code e3;
    fs::remove(files[i].second, e3);
  }
}

bool archive_request_copy(const fs::path& archive, std::string_view id, const Json& payload) {
  std::error_code ec;
  fs::create_directories(archive, ec);
  // A later request of the same id is kept beside the earlier one, never
  // over it (`<id>.<epoch ms>.request.json`).
  // A copy for the record, not synced: the request the advisor takes is, and
  // so is the order's intent. After a power loss the copy may come back
  // empty; readers of the archive skip a damaged file.
  const std::string name = request_path(archive, id).filename().string();
  bool ok = base::publish_view_json(archive_free_name(archive, name, kRequestSuffix.substr(1)), payload);
  prune_json_archive(archive);
  return ok;
}

bool archive_move_report(const fs::path& report_path, const fs::path& archive) {
  std::error_code ec;
  fs::create_directories(archive, ec);
  std::string name = report_path.filename().string();
  require_safe(name);
  // A name taken between the look and the move: look again. Any other
  // failure (a full disk, a read-only archive) leaves the report in place.
  int err = EEXIST;
  for (int attempt = 0; attempt < 3 && err == EEXIST; ++attempt)
    err = ea_files_move_no_replace(report_path, archive_free_name(archive, name, kReportSuffix.substr(1)));
  if (err == 0) prune_json_archive(archive);
  return err == 0;
}

bool archive_copy_report(const fs::path& archive, std::string_view name, const Json& report) {
  require_safe(name);
  std::error_code ec;
  fs::create_directories(archive, ec);
  fs::path target = archive_free_name(archive, name, kReportSuffix.substr(1));
  // An archived report is one line of JSON, non-ASCII kept, without a line
  // end.
  bool ok = base::atomic_write_text(target, base::dump_line(report));
  prune_json_archive(archive);
  return ok;
}

fs::path archive_free_name(const fs::path& folder, std::string_view name, std::string_view tail,
                           std::string_view marker) {
  std::error_code ec;
  const std::string whole(name);
  if (marker.empty() && !fs::exists(folder / whole, ec)) return folder / whole;
  std::string head = whole, end;
  if (!tail.empty() && ends_with(whole, "." + std::string(tail)) && whole.size() > tail.size() + 1) {
    head = whole.substr(0, whole.size() - tail.size() - 1);
    end = "." + std::string(tail);
  }
  std::string stamp = std::to_string(base::now_epoch_ms());
  std::string base_name = head + (marker.empty() ? "" : "." + std::string(marker)) + "." + stamp;
  fs::path candidate = folder / (base_name + end);
  for (int n = 1; fs::exists(candidate, ec); ++n) candidate = folder / (base_name + "-" + std::to_string(n) + end);
  return candidate;
}

void set_cross_device_test_seam(std::optional<CrossDeviceSeam> seam) {
  std::lock_guard lk(g_cross_device_mu);
  g_cross_device_seam = seam;
}

bool move_no_replace(const fs::path& file, const fs::path& target) {
  return ea_files_move_no_replace(file, target) == 0;
}

std::optional<fs::path> archive_leftover_report(const fs::path& report_path, const fs::path& archive) {
  std::error_code ec;
  fs::create_directories(archive, ec);
  const std::string name = report_path.filename().string();
  require_safe(name);
  fs::path target = archive_free_name(archive, name, kReportSuffix.substr(1), "leftover");
  if (!move_no_replace(report_path, target)) return std::nullopt;
  prune_json_archive(archive);
  return target;
}

bool withdraw_request(const fs::path& to_ea, const fs::path& archive, std::string_view id, std::string_view token) {
  const fs::path request = request_path(to_ea, id);
  std::error_code ec;
  fs::create_directories(archive, ec);
  const std::string name = request.filename().string();
  const std::string_view tail = kRequestSuffix.substr(1);
  const std::string marker = token.empty() ? std::string("withdrawn") : "withdrawn." + std::string(token);
  // A name taken between the look and the move: look again.
  int err = EEXIST;
  for (int attempt = 0; attempt < 3 && err == EEXIST; ++attempt) {
    err = ea_files_rename_atomic_no_replace(request, archive_free_name(archive, name, tail, marker));
    if (err == 0) {
      prune_json_archive(archive);
      return true;
    }
  }
  if (err == ENOENT) return false;  // the advisor has it
  // The archive lies on another file system (or refuses the move): first out
  // of the advisor's reach under a name it does not take, in one step, then
  // into the archive by a safe copy. A copy that fails leaves the claimed
  // file whole where it is; the request stays taken back all the same.
  const fs::path claimed = archive_free_name(to_ea, name + "." + marker, "withdrawn");
  err = ea_files_rename_atomic_no_replace(request, claimed);
  if (err == ENOENT) return false;
  if (err != 0) {
    base::log_warning("[ea_bridge] request could not be taken back: " + request.string() + ": " +
                      std::error_code(err, std::generic_category()).message());
    return false;
  }
  const fs::path target = archive_free_name(archive, name, tail, marker);
  if (int copy_err = ea_files_move_across(claimed, target); copy_err != 0) {
    base::log_warning("[ea_bridge] withdrawn request kept in place, not archived: " + claimed.string() + ": " +
                      std::error_code(copy_err, std::generic_category()).message());
    return true;
  }
  prune_json_archive(archive);
  return true;
}

std::size_t remove_stale_temp_files(const fs::path& folder, bool recursive, double min_age_s,
                                    const std::vector<std::string>& keep) {
  std::size_t removed = 0;
  auto consider = [&](const fs::directory_entry& entry) {
    std::error_code e2;
    if (!entry.is_regular_file(e2)) return;
    const std::string name = entry.path().filename().string();
    if (!ends_with(name, ".tmp") || name.find(".json") == std::string::npos) return;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) return;
    auto age = base::file_age_seconds(entry.path());
    if (!age || *age < min_age_s) return;
    if (fs::remove(entry.path(), e2)) ++removed;
  };
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  if (recursive) {
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      consider(*it);
  } else {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) consider(*it);
  }
  return removed;
}

namespace {
fs::path agent_state_path() { return core::get_storage_root() / "data" / "bridge" / "state" / "agent_state.json"; }
}  // namespace

Json get_state() {
  auto j = base::read_json(agent_state_path());
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

void set_state(const Json& state) {
  // The mirror has several writers: the given keys are laid over what the
  // file holds and the others' keys stay (a lock held elsewhere past the
  // wait raises base::LockTimeout).
  core::update_agent_state_mirror(agent_state_path(), [&](Json& merged) {
    if (state.is_object())
      for (const auto& [key, value] : state.items()) merged[key] = value;
  });
}

std::optional<Json> export_history_via_ea(const fs::path&, int, double, const std::string&) { return std::nullopt; }

}  // namespace pelmora::bridge
