/*
 * Collects logs, state files and health data from the runtime roots it can find and packs them
 * into one zip for support. create_diagnostic_bundle drives it: it gathers the roots, writes a
 * redacted summary, copies the freshest source of each table entry into a staging folder, adds a
 * manifest, zips the folder, and then writes the bundle record and prunes old bundles. Copied
 * files pass through redaction on the way, by key for JSON and by `key=value` scanning for text. A
 * missing source or a failing health, telemetry or version reader is noted in the output, while a
 * failed write throws and ends the bundle. The version reader is the one piece of shared state and
 * is guarded by a mutex.
 */
#include "ops/diagnostics_bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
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
#include "core/mt5_discovery.hpp"
#include "core/process_list.hpp"
#include "ops/health_report.hpp"
#include "ops/telemetry.hpp"

namespace pelmora::ops {

namespace {

// Matched as substrings anywhere in the lowercased key, so `apiKey` is caught by "apikey". The net
// is wide on purpose of the match: an ordinary counter such as `max_tokens` is masked as well.
constexpr std::array<std::string_view, 17> kSensitiveKeyTokens = {
    "token",      "secret",      "password", "api_key", "apikey",      "authorization",
    "passwd",     "_pass",       "api-key",  "private_key", "access_key", "secret_key",
    "privatekey", "private-key", "jwt",      "bearer",  "credential"};
// Words of a key name that say it holds a secret: anywhere in the key,
// and as its last word.
constexpr std::array<std::string_view, 7> kSecretWords = {"pass",   "pwd",  "passphrase", "signing",
                                                          "cookie", "auth", "oauth"};
// These are too common to count anywhere in a key, so they count only as its last word:
// `signing_key` is masked, `key_count` is not.
constexpr std::array<std::string_view, 6> kSecretLastWords = {"key", "keys", "session", "sessionid", "pin", "otp"};
// A word that ends in "pass" or "pwd" names a password (`smtppass`,
// `rootpwd`), unless it is one of these ordinary words.
constexpr std::array<std::string_view, 8> kOrdinaryPassWords = {"bypass",   "compass",  "surpass",   "overpass",
                                                                "underpass", "trespass", "encompass", "impass"};
// Both tail limits apply: first at most this many bytes are read from the end of the file, then at
// most kTextTailLines of the resulting lines are kept.
constexpr std::uintmax_t kTextTailBytes = 256000;
constexpr std::size_t kTextTailLines = 1600;
// Used per archive folder and again for the merged list, for requests and reports separately.
constexpr std::size_t kArchiveFileLimit = 8;
constexpr std::size_t kBundleRetention = 24;
constexpr std::size_t kRecentErrors = 20;
// Owner may read and write, nobody else; used for the files of a bundle, the archive and its
// entries.
constexpr unsigned kOwnerOnly = 0600;
// A state file larger than this is not a state file: it is left out.
constexpr std::size_t kStateFileBytes = std::size_t{16} << 20;

// A function-local static is built on first use, so code that runs during static initialization
// elsewhere can already use it.
std::mutex& version_reader_mutex() {
  static std::mutex m;
  return m;
}
// Hold version_reader_mutex while touching the returned reference.
VersionSnapshotReader& version_reader() {
  static VersionSnapshotReader reader;
  return reader;
}

// ---- masking inside a line of text ----

bool key_char(char c) {
  // The dot and dash belong to a key, so `smtp.password` is read as one name. The cast is needed
  // because isalnum is undefined for negative char values, which UTF-8 bytes can be.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}
bool value_end(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == ',' || c == ';' || c == '&' ||
         c == '}' || c == ']' || c == ')';
}
// Words that stand before a credential rather than being one; the masking keeps them and hides the
// word that follows.
bool is_scheme_word(std::string_view word) {
  const std::string w = base::to_lower(word);
  return w == "bearer" || w == "basic" || w == "token" || w == "digest";
}

// Where a value that opened with `quote` at `from` ends: at its closing
// quote (not one escaped by a backslash), else at the end of the line.
std::size_t quoted_value_end(const std::string& line, std::size_t from, char quote) {
  for (std::size_t v = from; v < line.size(); ++v) {
    // A backslash skips the next character too, so an escaped quote does not end the value. When
    // the backslash is the last character the loop simply runs out and the line's end is returned.
    if (line[v] == '\\') {
      ++v;
    } else if (line[v] == quote) {
      return v;
    }
  }
  return line.size();
}

// A quoted secret masked whole; a scheme word ("Bearer ...") stays before
// the masked rest, as in an unquoted value.
std::string mask_quoted_value(const std::string& value) {
  const std::size_t blank = value.find(' ');
  // "Bearer abcdef123456" becomes "Bearer abc***56". Without this case the scheme word would be
  // taken as the head of the secret.
  if (blank != std::string::npos && is_scheme_word(value.substr(0, blank)))
    return value.substr(0, blank) + " " + mask_secret_text(value.substr(blank + 1));
  return mask_secret_text(value);
}

// Masks the value after every sensitive `key=`, `key:`, `"key": "`.
std::string mask_key_values(const std::string& line) {
  // Scans the line once. `i` is the next unread byte, and everything before it is already in
  // `out`, as it was or masked. For example, `password=hunter2secret, user=bob` becomes
  // `password=hun***et, user=bob`.
  std::string out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    // A key starts only where the previous character is not part of a key; other bytes are copied
    // one at a time.
    if (!key_char(line[i]) || (i > 0 && key_char(line[i - 1]))) {
      out += line[i++];
      continue;
    }
    std::size_t k = i;
    while (k < n && key_char(line[k])) ++k;
    const std::string key = line.substr(i, k - i);
    out += key;
    i = k;
    if (!is_sensitive_key(key)) continue;
    // Separator: optional closing quote, blanks, '=' or ':', blanks, opening quote.
    std::size_t j = i;
    // `j` only looks ahead. The optional quote is the one that closes a JSON key, as in
    // `"api_key": "..."`.
    if (j < n && (line[j] == '"' || line[j] == '\'')) ++j;
    while (j < n && line[j] == ' ') ++j;
    // Without a separator the word is only mentioned, not assigned. `i` has not moved past the
    // key, so the quote and blanks skipped by `j` are still copied by the main loop.
    if (j >= n || (line[j] != '=' && line[j] != ':')) continue;
    ++j;
    while (j < n && line[j] == ' ') ++j;
    const char quote = j < n && (line[j] == '"' || line[j] == '\'') ? line[j] : '\0';
    if (quote) ++j;
    // The separator is copied exactly as written, so the line keeps its shape around the masked
    // value.
    out += line.substr(i, j - i);
    i = j;
    if (quote) {
      // A quoted value is masked whole, blanks and all, up to its closing
      // quote (one escaped by a backslash stays inside), or to the end of
      // the line when it has none.
      const std::size_t v = quoted_value_end(line, i, quote);
      out += mask_quoted_value(line.substr(i, v - i));
      i = v;
      continue;
    }
    std::size_t v = i;
    while (v < n && !value_end(line[v])) ++v;
    std::string value = line.substr(i, v - i);
    // In `Authorization: Bearer abcdef123456` the unquoted value ends at the blank and is only the
    // scheme word; the secret is the next word, so that one is masked instead.
    if (is_scheme_word(value) && v < n && line[v] == ' ') {
      std::size_t w = v + 1;
      while (w < n && !value_end(line[w])) ++w;
      out += value + " " + mask_secret_text(line.substr(v + 1, w - v - 1));
      i = w;
      continue;
    }
    // An empty value stays empty. The character at `v` is a terminator and not a key character, so
    // the loop copies it next and moves on.
    out += mask_secret_text(value);
    i = v;
  }
  return out;
}

// ---- roots ----

fs::path resolved_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  // Resolves symbolic links and dot steps in the part of the path that exists, so two spellings of
  // one folder give the same text. The duplicate checks below rely on this. When it fails, the
  // path is only tidied as text.
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

bool has_dir(const fs::path& p) {
  // A folder that can't be examined counts as absent instead of throwing.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path normalize_runtime_root(const fs::path& root) {
  const fs::path r = resolved_path(root);
  const std::string last = r.filename().string();
  // A process may run from a subfolder of the root. `/opt/x/src` becomes `/opt/x` when
  // `/opt/x/logs` or `/opt/x/config` exists; without either of them the folder stands for itself.
  if ((last == "src" || last == "bridge") && (has_dir(r.parent_path() / "logs") || has_dir(r.parent_path() / "config")))
    return r.parent_path();
  // The opposite case: the given folder lies above the root, so the step goes down into it.
  if (has_dir(r / "projects" / "pelmora" / "logs")) return r / "projects" / "pelmora";
  return r;
}

std::optional<fs::path> managed_storage_root(const fs::path& root) {
  const fs::path r = normalize_runtime_root(root);
  std::error_code ec;
  const bool exe_here = fs::exists(r / "PelmoraEngine.exe", ec) || fs::exists(r / "PelmoraEngine", ec);
  // An engine binary beside the root can mean that its data lives elsewhere. The user root is
  // taken only when it has a logs folder; otherwise the managed release lookup decides.
  if (exe_here) {
    const fs::path user_root = core::windows_user_root();
    if (has_dir(user_root / "logs")) return user_root;
  }
  return core::managed_release_root(r);
}

// ---- sources and copies ----

struct CopyOp {
  std::string name;       // the manifest's name of the operation
  std::string entry;      // the path inside the bundle
  // Possible sources of the same file, one per root as a rule. The freshest existing one is
  // copied; when none exists the operation is listed as missing.
  std::vector<fs::path> candidates;
  bool json = false;      // redacted JSON, else a text tail
};

std::vector<fs::path> newest_matching(const fs::path& dir, std::string_view suffix, std::size_t limit) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name must be longer than the suffix, so a file called just ".request.json" does not
    // match.
    if (!base::is_safe_name(name) || name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::error_code e2;
    if (!it->is_regular_file(e2) || e2) continue;
    const auto t = fs::last_write_time(it->path(), e2);
    // Files whose time can't be read are left out, since they could not be ordered.
    if (!e2) found.emplace_back(t, it->path());
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (found.size() > limit) found.resize(limit);
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// The newest `limit` files matching across the archive folders, newest first.
std::vector<fs::path> recent_files_across_dirs(const std::vector<fs::path>& dirs, std::string_view suffix) {
  // Each folder gives at most its 8 newest files and the merged list is cut to 8 again. Nothing is
  // lost by the first cut: a file among the 8 newest overall is also among the 8 newest of its own
  // folder. Three folders thus mean at most 24 files to sort.
  std::vector<std::pair<fs::file_time_type, fs::path>> all;
  std::set<std::string> seen;
  for (const fs::path& d : dirs)
    for (const fs::path& f : newest_matching(d, suffix, kArchiveFileLimit)) {
      // Two archive folders can lead to the same file through a link; it is kept once.
      if (!seen.insert(resolved_path(f).string()).second) continue;
      std::error_code ec;
      const auto t = fs::last_write_time(f, ec);
      if (!ec) all.emplace_back(t, f);
    }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (all.size() > kArchiveFileLimit) all.resize(kArchiveFileLimit);
  std::vector<fs::path> out;
  for (auto& f : all) out.push_back(f.second);
  return out;
}

std::vector<CopyOp> copy_table(const std::vector<fs::path>& roots, const std::vector<fs::path>& requests,
                               const std::vector<fs::path>& reports) {
  // Expands a relative path into one candidate per root, in root order. That order decides when
  // two candidates have the same modification time.
  auto under = [&](const fs::path& rel) {
    std::vector<fs::path> c;
    for (const fs::path& r : roots) c.push_back(r / rel);
    return c;
  };
  std::vector<CopyOp> ops;
  ops.push_back({"app_config", "config/app_config.redacted.json", under("app_config.json"), true});
  for (const char* f : {"risk_governor_rules.json", "strategy_rules_v3.json", "strategy_market_state.json"}) {
    const std::string stem = fs::path(f).stem().string();
    ops.push_back({stem, std::string("config/") + f, under(fs::path("config") / f), true});
  }
  // The flag picks the way of copying: true parses the file and redacts it by key, false takes a
  // redacted text tail. The ndjson files are text here because each of their lines is a document
  // of its own.
  const std::pair<const char*, bool> logs[] = {
      {"runtime.log", false},
      {"decision_ledger.ndjson", false},
      {"trading_ledger.ndjson", false},
      {"instance_ledger.ndjson", false},
      {"risk_events.ndjson", false},
      {"system_bus.ndjson", false},
      {"runtime_scheduler_snapshot.json", true},
      {"strategy_runtime_status.json", true},
      {"effective_params.json", true},
      {"performance_factors.json", true},
      {"trailing_telemetry_latest.json", true},
  };
  for (const auto& [f, json] : logs)
    ops.push_back({std::string("logs/") + f, std::string("logs/") + f, under(fs::path("logs") / f), json});
  for (const char* f : {"errors.ndjson", "crashes.ndjson", "metrics.ndjson"})
    ops.push_back({std::string("telemetry/") + f, std::string("telemetry/") + f,
                   under(fs::path("data/telemetry") / f), false});
  const std::pair<const char*, const char*> states[] = {
      {"state/agent_state.json", "data/bridge/state/agent_state.json"},
      {"state/terminal_status.json", "data/bridge/state/terminal_status.json"},
      {"bridge_current/request.json", "data/inbox/request.json"},
      {"bridge_current/execution_report.json", "data/inbox/execution_report.json"},
      {"bridge_current/signal.json", "data/outbox/signal.json"},
      {"state/execution_state.json", "data/execution_state.json"},
      {"state/position_lifecycle.json", "data/position_lifecycle.json"},
      {"state/blackboard_state.json", "blackboard_state.json"},
  };
  for (const auto& [name, rel] : states) ops.push_back({name, name, under(rel), true});
  // The advisor writes its status into the terminal's bridge folder: the
  // freshest of that copy and a runtime root's is taken.
  try {
    // Finding the terminal folder can throw. The catch below keeps the candidates already in the
    // table, so the bundle goes on with the runtime roots' copies.
    for (CopyOp& op : ops)
      if (op.name == "state/terminal_status.json")
        op.candidates.push_back(core::terminal_bridge_dir() / "terminal_status.json");
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[diagnostics] terminal folder not found: ") + e.what());
  }
  // The daemon log may lie in either of two places under a root; both go into one candidate list,
  // so the newer one is exported.
  std::vector<fs::path> daemon = under("logs/gold_trader.daemon.log");
  for (const fs::path& p : under("bridge/logs/gold_trader.daemon.log")) daemon.push_back(p);
  ops.push_back({"logs/gold_trader.daemon.log", "logs/gold_trader.daemon.log", daemon, false});
  ops.push_back({"logs/caskelt_trader.log", "logs/caskelt_trader.log", under("caskelt_trader.log"), false});
  for (const auto* list : {&requests, &reports})
    for (const fs::path& f : *list) {
      // Archived files were already chosen one by one, so each has a single candidate and goes
      // into the bundle under its own file name.
      const std::string entry = "bridge_archive/" + f.filename().string();
      ops.push_back({entry, entry, {f}, true});
    }
  return ops;
}

std::vector<std::string> file_names(const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const fs::path& f : files) out.push_back(f.filename().string());
  return out;
}

// ---- summary ----

Json health_section() {
  try {
    // A health reader that throws is the very case a bundle may be needed for, so its error text
    // becomes the section. An answer that is not a map becomes an empty one.
    Json h = get_full_health(true);
    return h.is_object() ? h : Json::object();
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", std::string("health_snapshot_failed: ") + e.what()}};
  }
}

Json telemetry_section() {
  try {
    Json recent = Json::array();
    for (Json& r : get_error_report(kRecentErrors)) recent.push_back(std::move(r));
    return Json{{"stats", get_error_stats()}, {"recent_errors", recent}};
  } catch (const std::exception& e) {
    // The fallback has the same shape as the normal answer, so the Markdown summary shows a total
    // of 0 instead of a blank.
    return Json{{"stats", {{"total", 0}, {"by_type", Json::object()}, {"recent_24h", 0}}},
                {"recent_errors", Json::array()},
                {"error", std::string("telemetry_snapshot_failed: ") + e.what()}};
  }
}

std::string host_name() {
  char host[256] = {};
  // One byte less than the buffer is offered and the buffer starts zeroed, so the name is
  // terminated even if it was cut.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host;
}

std::string md_value(const Json& v) {
  if (v.is_null()) return "";
  return base::json_text(v);
}

// Renders the already redacted summary, so masked values stay masked in the Markdown too. Lookups
// that find nothing must not stop it: counts become "0" and other fields stay blank.
std::string summary_markdown(const Json& s) {
  const Json host = base::json_map_at(s, "host");
  const Json version = base::json_map_at(s, "version");
  const Json health = base::json_map_at(s, "health");
  const Json summary = base::json_map_at(health, "summary");
  const Json stats = base::json_map_at(base::json_map_at(s, "telemetry"), "stats");
  const Json artifacts = base::json_map_at(s, "recent_artifacts");
  const Json& ok = base::json_at(health, "ok");
  const Json& alerts = base::json_at(health, "alerts");
  auto count_or_zero = [](const Json& v) { return v.is_null() ? std::string("0") : base::json_text(v); };
  auto list_size = [](const Json& v) { return std::to_string(v.is_array() ? v.size() : 0); };
  std::vector<std::string> lines = {
      "# Pelmora Diagnostics Summary",
      "",
      "- bundle_id: " + md_value(base::json_at(s, "bundle_id")),
      "- created_at: " + md_value(base::json_at(s, "created_at")),
      "- hostname: " + md_value(base::json_at(host, "hostname")),
      "- version: " + md_value(base::json_at(version, "display_version")),
      "- health_ok: " + (ok.is_boolean() ? std::string(ok.get<bool>() ? "True" : "False") : md_value(ok)),
      "- alerts: " + list_size(alerts),
      "- warning_count: " + count_or_zero(base::json_at(summary, "warning")),
      "- critical_count: " + count_or_zero(base::json_at(summary, "error")),
      "- telemetry_total: " + md_value(base::json_at(stats, "total")),
      "- telemetry_recent_24h: " + count_or_zero(base::json_at(stats, "recent_24h")),
      "- archived_requests: " + list_size(base::json_at(artifacts, "bridge_requests")),
      "- archived_reports: " + list_size(base::json_at(artifacts, "bridge_reports")),
      "",
      "请优先检查:",
      "1. 当前交易运行态与 MT5/bridge 是否在线",
      "2. 最近请求与回执是否一致，是否存在拒单/超时/状态分叉",
      "3. 当前生效参数、风控阻断与最近错误是否解释本次异常",
      "",
  };
  return base::join(lines, "\n") + "\n";
}

void write_json_private(const fs::path& path, const Json& value) {
  if (!base::atomic_write_text(path, base::dump_pretty(value) + "\n", kOwnerOnly))
    throw std::runtime_error("cannot write " + path.string());
}
void write_text_private(const fs::path& path, const std::string& text) {
  if (!base::atomic_write_text(path, text, kOwnerOnly)) throw std::runtime_error("cannot write " + path.string());
}

// ---- the archive ----

struct ZipWriter {
  // The destructor frees the handle on the error paths too, so a throwing `check` does not leak
  // it.
  struct archive* a = archive_write_new();
  ~ZipWriter() { archive_write_free(a); }
  void check(int rc, const std::string& what) {
    // libarchive codes are zero or negative and get lower as they get worse. ARCHIVE_WARN itself
    // passes; ARCHIVE_FAILED and ARCHIVE_FATAL lie below it and throw.
    if (rc < ARCHIVE_WARN)
      throw std::runtime_error(what + ": " + (archive_error_string(a) ? archive_error_string(a) : "archive error"));
  }
};

// An entry name of the bundle: relative, "/"-separated, never climbing.
std::string entry_name(const fs::path& staging, const fs::path& file) {
  // For a staging folder `/d/b` and a file `/d/b/logs/runtime.log` the entry is
  // `logs/runtime.log`. A path that would lead out of the folder throws.
  const fs::path rel = file.lexically_relative(staging);
  if (rel.empty() || rel.is_absolute()) throw std::runtime_error("entry outside the bundle: " + file.string());
  for (const fs::path& part : rel)
    if (part == ".." || part == "." || part.empty()) throw std::runtime_error("entry outside the bundle: " + file.string());
  return rel.generic_string();
}

void write_zip(const fs::path& staging, const fs::path& archive_path) {
  std::vector<fs::path> files;
  std::error_code ec;
  // is_regular_file follows links, so links need the second test to be left out.
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path());
  // A listing that broke off would give an incomplete archive, so it is an error here and not just
  // the end of the list.
  if (ec) throw std::runtime_error("cannot list " + staging.string() + ": " + ec.message());
  // Directory order is not defined; sorting gives the entries a stable order.
  std::sort(files.begin(), files.end());

  // The temporary file lies in the archive's own folder, so putting it in place does not cross
  // file systems. The archive's final name appears only once the content is complete.
  const fs::path tmp = archive_path.parent_path() / ("." + archive_path.filename().string() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOwnerOnly);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp.string());
  try {
    // The writer lives inside the try block, so unwinding frees it while `fd` is still open; the
    // handler closes `fd` afterwards.
    ZipWriter w;
    w.check(archive_write_set_format_zip(w.a), "zip");
    w.check(archive_write_zip_set_compression_deflate(w.a), "deflate");
    w.check(archive_write_open_fd(w.a, fd), "cannot open " + tmp.string());
    for (const fs::path& f : files) {
      const std::string name = entry_name(staging, f);
      const auto bytes = base::read_text(f);
      if (!bytes) throw std::runtime_error("cannot read " + f.string());
      struct archive_entry* e = archive_entry_new();
      archive_entry_set_pathname_utf8(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, kOwnerOnly);
      // The size goes into the header and has to match the bytes written after it, which is why
      // the whole file is read first.
      archive_entry_set_size(e, static_cast<la_int64_t>(bytes->size()));
      archive_entry_set_mtime(e, base::now_epoch_s(), 0);
      const int rc = archive_write_header(w.a, e);
      // Freed before the check, because the check may throw.
      archive_entry_free(e);
      w.check(rc, "cannot add " + name);
      // An empty file has a header and no data. A short write is passed on as ARCHIVE_FATAL, which
      // makes the check throw.
      if (!bytes->empty() && archive_write_data(w.a, bytes->data(), bytes->size()) != static_cast<la_ssize_t>(bytes->size()))
        w.check(ARCHIVE_FATAL, "cannot pack " + name);
    }
    // Closing writes the zip's central directory, so it has to come before the sync, and the sync
    // before the file is put in place.
    w.check(archive_write_close(w.a), "cannot finish " + tmp.string());
    if (base::sync_file(fd) != 0) throw std::runtime_error("cannot sync " + tmp.string());
  } catch (...) {
    ::close(fd);
    std::error_code e2;
    fs::remove(tmp, e2);
    throw;
  }
  ::close(fd);
  if (base::replace_file(tmp, archive_path) != 0) {
    std::error_code e2;
    fs::remove(tmp, e2);
    throw std::runtime_error("cannot place " + archive_path.string());
  }
}

}  // namespace

VersionSnapshotReader set_version_snapshot_reader(VersionSnapshotReader reader) {
  std::lock_guard lock(version_reader_mutex());
  // After the swap the parameter holds the former reader, so a caller can put it back later. An
  // empty reader uninstalls the current one.
  std::swap(version_reader(), reader);
  return reader;
}

Json version_snapshot_section() {
  VersionSnapshotReader reader;
  {
    // The reader is copied under the lock and called after it is released. A slow reader then
    // blocks nobody, and one that calls set_version_snapshot_reader itself does not deadlock.
    std::lock_guard lock(version_reader_mutex());
    reader = version_reader();
  }
  auto failed = [](const std::string& why) {
    return Json{{"display_version", "unknown"}, {"error", "version_snapshot_failed: " + why}};
  };
  if (!reader) return failed("no application updater installed");
  try {
    Json v = reader();
    if (!v.is_object()) return failed("the updater's snapshot is not a map");
    // Only these four fields are taken over; whatever else the snapshot holds stays out of the
    // bundle.
    return Json{{"display_version", base::json_at(v, "display_version")},
                {"current_release", base::json_at(v, "current_release")},
                {"candidate_release", base::json_at(v, "candidate_release")},
                {"update_state", base::json_at(v, "update_state")}};
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

// Decides from the name alone, in three steps: a known token anywhere in the key, a secret word
// among its parts, and a word that counts only at the end. An empty key is not sensitive.
bool is_sensitive_key(std::string_view key) {
  const std::string k = base::to_lower(base::trim(key));
  if (k.empty()) return false;
  if (std::any_of(kSensitiveKeyTokens.begin(), kSensitiveKeyTokens.end(),
                  [&](std::string_view t) { return k.find(t) != std::string::npos; }))
    return true;
  // The words of the key, split at separators and at a lower-to-upper
  // change (`investor_pwd`, `signingKey`, `X-Session`).
  std::vector<std::string> words(1);
  const std::string raw(base::trim(key));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    const bool upper_after_lower = std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(raw[i - 1]));
    // A new word begins only when the current one has content, so `a--b` gives two words and no
    // empty one between them. `signingKey` splits into "signing" and "key" at the capital letter.
    if ((!std::isalnum(c) || upper_after_lower) && !words.back().empty()) words.emplace_back();
    if (std::isalnum(c)) words.back() += static_cast<char>(std::tolower(c));
  }
  // A trailing separator leaves one empty word, which would otherwise be taken as the last.
  if (words.back().empty()) words.pop_back();
  if (words.empty()) return false;
  const auto in = [](const auto& list, const std::string& w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  if (std::any_of(words.begin(), words.end(), [&](const std::string& w) { return in(kSecretWords, w); })) return true;
  const auto names_a_password = [&](const std::string& w) {
    // The length tests ask for something before the ending; bare "pass" and "pwd" are already in
    // kSecretWords. `smtppass` matches, `bypass` is exempt.
    return ((w.size() > 4 && w.ends_with("pass")) || (w.size() > 3 && w.ends_with("pwd"))) && !in(kOrdinaryPassWords, w);
  };
  if (std::any_of(words.begin(), words.end(), names_a_password)) return true;
  // A key, a session or an id of one named last: `signing_key`, `session`,
  // `session_id` (but `session_scheduler` names a schedule).
  const std::string& last = words.back();
  // `session_id` ends in "id" after "session" and counts; `user_id` does not.
  return in(kSecretLastWords, last) || (last == "id" && words.size() > 1 && words[words.size() - 2] == "session");
}

std::string mask_secret_text(const std::string& text) {
  if (text.empty()) return text;
  // Length is counted in code points, not bytes. Up to 8 are hidden whole, because showing 5 of
  // them would give most of the text away; "abcdefghi" with 9 becomes "abc***hi".
  const std::size_t n = base::utf8_length(text);
  if (n <= 8) return "<redacted>";
  const std::string head = base::utf8_truncate(text, 3);
  // The last two code points.
  std::size_t pos = text.size(), seen = 0;
  // Walks back over bytes and counts only those that start a code point (continuation bytes have
  // the form 10xxxxxx), so a multi-byte character is not cut in half.
  while (pos > 0 && seen < 2) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++seen;
  }
  return head + "***" + text.substr(pos);
}

Json redact_sensitive_data(const Json& value, const std::string& parent_key) {
  // The key decides before the type does. A map, an array or null under a sensitive key is
  // replaced whole, so neither its inner keys nor its size show.
  if (is_sensitive_key(parent_key)) {
    if (value.is_string()) return mask_secret_text(value.get<std::string>());
    if (value.is_number() || value.is_boolean()) return "<redacted-number>";
    return "<redacted>";
  }
  // A text under an ordinary key (a log line's message, an error) may
  // carry `name=value` or `name: value` secrets as a plain log line does.
  if (value.is_string()) return mask_key_values(value.get<std::string>());
  if (value.is_object()) {
    Json out = Json::object();
    // Each member is judged by its own key, at any depth.
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = redact_sensitive_data(it.value(), it.key());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // Items have no key of their own and get the array's. That key is an ordinary one at this
    // point, so texts are scanned for `key=value` pairs and maps are judged by their own keys.
    for (const Json& item : value) out.push_back(redact_sensitive_data(item, parent_key));
    return out;
  }
  return value;
}

std::string redact_log_line(const std::string& line) {
  const std::string t = base::trim(line);
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
    // A JSON line is redacted by key and written out anew, so its spacing may differ from the
    // source. A line that only looks like JSON falls through to the text masking.
    if (auto parsed = base::parse_json(t); parsed && (parsed->is_object() || parsed->is_array()))
      return base::dump_line(redact_sensitive_data(*parsed));
  }
  return mask_key_values(line);
}

bool copy_text_tail(const fs::path& source, const fs::path& destination) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return false;
  std::error_code ec;
  // False means there is nothing to copy and the caller lists the source as missing; only a failed
  // write throws.
  if (!fs::is_regular_file(source, ec)) return false;
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec) return false;
  const std::uintmax_t take = std::min(size, kTextTailBytes);
  std::string bytes(static_cast<std::size_t>(take), '\0');
  // For a log of 1,000,000 bytes this starts at byte 744,000. The first line kept may then be a
  // partial one.
  in.seekg(static_cast<std::streamoff>(size - take));
  in.read(bytes.data(), static_cast<std::streamsize>(take));
  if (!in && !in.eof()) return false;
  // The file may have shrunk since its size was taken, so only the bytes really read are kept.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The cut can fall inside a multi-byte character; replacing broken bytes keeps the rest of the
  // text.
  const std::string text = base::decode_to_utf8_replacing(bytes, "UTF-8").value_or(std::string());
  // Lines end at "\n", "\r\n" or "\r".
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(current));
      current.clear();
      // Steps over the second half of "\r\n", which would otherwise add an empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  // Keeps a last line that has no line end yet, as in a log still being written.
  if (!current.empty()) lines.push_back(std::move(current));
  // With 2,000 lines the first 400 are dropped and 1,600 stay.
  const std::size_t first = lines.size() > kTextTailLines ? lines.size() - kTextTailLines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += redact_log_line(lines[i]);
    out += '\n';
  }
  fs::create_directories(destination.parent_path());
  if (!base::write_text(destination, out, kOwnerOnly)) throw std::runtime_error("cannot write " + destination.string());
  return true;
}

bool copy_redacted_json(const fs::path& source, const fs::path& destination) {
  base::JsonLimits limits;
  limits.max_bytes = kStateFileBytes;
  const base::BoundedJson read = base::read_bounded_json(source, limits);
  // A file that is too large, damaged, not a map or an empty map counts as missing and leaves no
  // file in the bundle.
  if (!read.value || !read.value->is_object() || read.value->empty()) return false;
  fs::create_directories(destination.parent_path());
  if (!base::write_text(destination, base::dump_pretty(redact_sensitive_data(*read.value)) + "\n", kOwnerOnly))
    throw std::runtime_error("cannot write " + destination.string());
  return true;
}

std::vector<fs::path> active_runtime_roots() {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  auto add = [&](const fs::path& p) {
    if (p.empty()) return;
    const fs::path n = normalize_runtime_root(p);
    if (seen.insert(n.string()).second) out.push_back(n);
  };
  std::optional<std::vector<core::ProcessInfo>> list;
  try {
    list = core::read_process_list();
  } catch (const std::exception& e) {
    // Without a process list there are no active roots.
    base::log_warning_once(std::string("[diagnostics] process list unreadable: ") + e.what());
    return out;
  }
  if (!list) return out;
  for (const core::ProcessInfo& p : *list) {
    // Only engine processes that are still running can point to a root in use.
    if (p.ended || !p.is_engine()) continue;
    // Both the working folder and the program's folder are offered, since the engine can be
    // started from elsewhere. `add` normalizes them and drops repeats.
    add(p.cwd);
    if (!p.executable.empty()) {
      const fs::path exe_dir = p.executable.parent_path();
      add(exe_dir);
      if (has_dir(exe_dir / "PelmoraData")) add(exe_dir / "PelmoraData");
    }
  }
  return out;
}

std::vector<fs::path> collect_runtime_roots(const BundleFolders& folders) {
  std::vector<fs::path> roots;
  std::set<std::string> seen;
  auto add = [&](const fs::path& p) {
    if (p.empty()) return;
    const fs::path r = resolved_path(p);
    if (seen.insert(r.string()).second) roots.push_back(r);
  };
  // The caller's own folders come before those of running processes. The order is kept in the
  // result, where it breaks ties in freshest_existing_file and so prefers the caller's copy.
  std::vector<fs::path> candidates = {folders.app_dir, folders.data_dir.parent_path(), folders.logs_dir.parent_path(),
                                      folders.config_dir.parent_path()};
  for (const fs::path& p : active_runtime_roots()) candidates.push_back(p);
  for (const fs::path& c : candidates) {
    if (c.empty()) continue;
    add(normalize_runtime_root(c));
    // The managed storage is added beside the root, not in its place, because files may lie in
    // either of them.
    if (auto storage = managed_storage_root(c)) add(*storage);
  }
  return roots;
}

std::optional<fs::path> freshest_existing_file(const std::vector<fs::path>& candidates) {
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  std::set<std::string> seen;
  for (const fs::path& c : candidates) {
    if (!seen.insert(resolved_path(c).string()).second) continue;
    std::error_code ec;
    if (!fs::is_regular_file(c, ec)) continue;
    const auto t = fs::last_write_time(c, ec);
    if (ec) continue;
    // Only a strictly newer file replaces the best one, so with equal times the earlier candidate
    // wins.
    if (!best || t > best_time) {
      best = c;
      best_time = t;
    }
  }
  return best;
}

void prune_diagnostic_bundles(const fs::path& dir, std::size_t keep) {
  // A bundle is known by its `.bundle.json` record: the record's time gives its age and the name
  // before the suffix is its id.
  std::vector<std::pair<fs::file_time_type, std::string>> records;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string suffix = ".bundle.json";
    if (name.rfind("diagnostics_", 0) != 0 || name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::error_code e2;
    const auto t = fs::last_write_time(it->path(), e2);
    if (!e2) records.emplace_back(t, name.substr(0, name.size() - suffix.size()));
  }
  // Beyond this point there are more than `keep` records, so the loops below can index up to
  // `keep` without a check.
  if (records.size() <= keep) return;
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::set<std::string> doomed;
  // With 26 records and a limit of 24, the ids of the two oldest are collected here.
  for (std::size_t i = keep; i < records.size(); ++i) doomed.insert(records[i].second);
  for (std::size_t i = 0; i < keep; ++i) doomed.erase(records[i].second);
  // An id is the common start of a bundle's file names, so the archive, the summaries and the
  // record go together. They are gathered first and removed after the listing has ended.
  std::vector<fs::path> victims;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string& id : doomed)
      if (name.rfind(id, 0) == 0) victims.push_back(it->path());
  }
  for (const fs::path& v : victims) {
    std::error_code e2;
    fs::remove_all(v, e2);  // a deletion that fails is skipped
  }
}

Json create_diagnostic_bundle(const BundleFolders& folders, const std::string& note, const std::string& label) {
  const base::SysTime now = base::now();
  const std::string id = "diagnostics_" + base::fmt_utc(now, "%Y%m%d_%H%M%S");
  const fs::path dir = folders.data_dir / "diagnostics";
  fs::create_directories(dir);
  const fs::path staging = dir / id;
  // Clears what an earlier run with the same id may have left, so no old file gets into the
  // archive.
  fs::remove_all(staging);
  fs::create_directories(staging);
  // The folder is closed to other users before anything is written into it.
  fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace);

  const std::vector<fs::path> roots = collect_runtime_roots(folders);
  std::vector<fs::path> archive_dirs;
  {
    std::set<std::string> seen;
    for (const fs::path& r : roots) {
      // Different roots can resolve to one archive folder, which is then searched once.
      const fs::path a = r / "data" / "bridge" / "archive";
      if (seen.insert(resolved_path(a).string()).second) archive_dirs.push_back(a);
    }
  }
  const std::vector<fs::path> requests = recent_files_across_dirs(archive_dirs, ".request.json");
  const std::vector<fs::path> reports = recent_files_across_dirs(archive_dirs, ".report.json");
  const Json artifacts{{"bridge_requests", file_names(requests)}, {"bridge_reports", file_names(reports)}};

  Json root_texts = Json::array();
  for (const fs::path& r : roots) root_texts.push_back(r.string());
  const std::string created_at = base::fmt_iso_utc(now);
  const Json summary_raw{
      {"bundle_id", id},
      {"created_at", created_at},
      {"label", label},
      {"note", note},
      {"host", {{"hostname", host_name()}, {"platform", platform_text()}, {"runtime_version", runtime_version()}}},
      {"paths",
       {{"app_dir", folders.app_dir.string()},
        {"data_dir", folders.data_dir.string()},
        {"logs_dir", folders.logs_dir.string()},
        {"config_dir", folders.config_dir.string()},
        {"runtime_roots", root_texts}}},
      {"version", version_snapshot_section()},
      {"health", health_section()},
      {"telemetry", telemetry_section()},
      {"recent_artifacts", artifacts},
  };
  // Redaction comes before the first write, and the Markdown is made from its result, so both
  // forms hide the same values.
  const Json summary = redact_sensitive_data(summary_raw);
  const std::string markdown = summary_markdown(summary);
  const fs::path summary_json = dir / (id + ".summary.json");
  const fs::path summary_md = dir / (id + ".summary.md");
  // The summary is stored beside the archive, where it can be read without unpacking, and again
  // inside it.
  write_json_private(summary_json, summary);
  write_text_private(summary_md, markdown);
  write_json_private(staging / "summary.json", summary);
  write_text_private(staging / "summary.md", markdown);

  Json exported = Json::array(), missing = Json::array(), sources = Json::object();
  for (const CopyOp& op : copy_table(roots, requests, reports)) {
    bool copied = false;
    std::optional<fs::path> source = freshest_existing_file(op.candidates);
    if (source) {
      const fs::path target = staging / op.entry;
      // A copier that returns false puts the entry among the missing files and the loop goes on;
      // one that throws ends the bundle.
      copied = op.json ? copy_redacted_json(*source, target) : copy_text_tail(*source, target);
    }
    if (copied) {
      exported.push_back(op.name);
      // Records which candidate was used, since the freshest copy may come from any of the roots.
      sources[op.name] = source->string();
    } else {
      missing.push_back(op.name);
    }
  }
  const Json manifest{{"bundle_id", id},           {"created_at", created_at},    {"label", label},
                      {"note", note},              {"runtime_roots", root_texts}, {"exported_files", exported},
                      {"missing_files", missing}, {"resolved_sources", sources}};
  // Written after the copies, whose outcome it lists, and before the zip, so that it is packed
  // too.
  write_json_private(staging / "manifest.json", manifest);

  const fs::path archive = dir / (id + ".zip");
  write_zip(staging, archive);
  fs::remove_all(staging);

  std::error_code ec;
  const auto size = fs::file_size(archive, ec);
  const Json record{{"bundle_id", id},
                    {"created_at", created_at},
                    {"label", label},
                    {"archive_path", archive.string()},
                    {"archive_name", archive.filename().string()},
                    {"archive_size", ec ? 0 : static_cast<long long>(size)},
                    {"summary_json_path", summary_json.string()},
                    {"summary_markdown_path", summary_md.string()},
                    {"recent_artifacts", artifacts}};
  // The record comes last, once the archive is in place, so a run that failed earlier leaves none.
  // Pruning follows it and therefore counts the new bundle among those to keep.
  write_json_private(dir / (id + ".bundle.json"), record);
  prune_diagnostic_bundles(dir, kBundleRetention);
  return record;
}

}  // namespace pelmora::ops
