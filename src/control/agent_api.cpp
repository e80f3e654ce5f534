/*
 * Runs named actions for an outside agent and answers with an envelope of ok, data and error. The
 * command-line entry turns words into a parameter map, run_agent_action checks the action and its
 * parameters against one static table, and dispatch calls the matching function. Failures inside
 * dispatch travel as exceptions and become the envelope's error text; a missing direction is
 * caught earlier and leaves run_agent_action as an exception instead. The two blocking actions
 * share state through a marker file and the kill switch of the default tenant, and the marker
 * remembers who set that switch.
 */
#include "control/agent_api.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/tenant_manager.hpp"
#include "market/direction_registry.hpp"
#include "market/market_structure.hpp"

namespace pelmora::control {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAgentSource = "external_agent";
constexpr const char* kDefaultBlockReason = "外部 Agent 紧急停止";
constexpr double kDefaultConfidence = 0.8;
constexpr long long kDefaultLimit = 20;
constexpr std::size_t kStdoutTailChars = 2000;
constexpr std::size_t kStderrTailChars = 500;
// The cap for reading the trading ledger: 256 shifted left by 20 bits is 268,435,456 bytes, or 256
// MiB.
constexpr std::size_t kLedgerMaxBytes = std::size_t{256} << 20;
// The trainer's own modes; nothing else reaches its command line.
const std::set<std::string> kTrainModes = {"once", "train"};
// Input is upper-cased before the lookup, so entries here must be in upper case.
const std::set<std::string> kDirections = {"LONG", "SHORT", "NEUTRAL"};

// Carries a message meant for the agent: run_agent_action catches it and puts the text into the
// error envelope.
class ActionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string now_iso() { return base::fmt_iso_utc(base::now()); }

// A JSON object of a file another process may write; absent otherwise.
std::optional<Json> read_object(const fs::path& path) {
  auto r = base::read_bounded_json(path);
  if (r.value && r.value->is_object()) return std::move(*r.value);
  return std::nullopt;
}

std::vector<std::string> sorted_names() {
  std::vector<std::string> names;
  for (const auto& a : agent_actions()) names.push_back(a.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string names_list(const std::vector<std::string>& names) {
  Json arr = Json::array();
  for (const auto& n : names) arr.push_back(n);
  return base::py_repr(arr);
}

// The pointer leads into the static action table, so it stays valid for the life of the program;
// null means an unknown name.
const AgentAction* find_action(std::string_view name) {
  for (const auto& a : agent_actions())
    if (a.name == name) return &a;
  return nullptr;
}

std::optional<std::string> param(const AgentParams& p, const std::string& key) {
  auto it = p.find(key);
  if (it == p.end()) return std::nullopt;
  return it->second;
}

// A missing value and text that is no finite number both give 0.8; a finite number is passed on as
// given.
double confidence_of(const AgentParams& p) {
  const auto text = param(p, "confidence");
  if (!text) return kDefaultConfidence;
  return base::finite_number_from_text(base::trim(*text)).value_or(kDefaultConfidence);
}

// Missing or non-integer text gives 20 and a negative number is refused. Zero is let through, and
// get_recent_trades takes it as no limit.
long long limit_of(const AgentParams& p) {
  const auto text = param(p, "limit");
  if (!text) return kDefaultLimit;
  const long long n = base::integer_from_text(base::trim(*text)).value_or(kDefaultLimit);
  if (n < 0) throw ActionError("limit must not be negative: " + std::to_string(n));
  return n;
}

// The last `n` characters (code points) of a text.
std::string tail_chars(const std::string& text, std::size_t n) {
  // A child process may print bytes that are not valid UTF-8, so they are repaired first; counting
  // and cutting by character depend on that.
  const std::string valid = base::utf8_valid(text) ? text : base::decode_utf8_lossy(text);
  const std::size_t len = base::utf8_length(valid);
  if (len <= n) return valid;
  std::size_t skip = len - n, i = 0;
  // Each round steps over one lead byte and the continuation bytes behind it. For a one-byte, a
  // two-byte and a three-byte character with n = 1, skip is 2, i goes to 1 and then 3, and the
  // last character is returned whole.
  while (skip > 0 && i < valid.size()) {
    ++i;
    while (i < valid.size() && (static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return valid.substr(i);
}

// Turns an unset service into an error that names the missing part, before anything tries to call
// it. The reference comes back so that the call can follow in the same expression.
template <typename F>
const F& built(const F& f, const char* what) {
  if (!f) throw ActionError(std::string(what) + " is not built into this program");
  return f;
}

Json set_direction(const AgentParams& p) {
  const auto given = param(p, "direction");
  if (!given) throw std::invalid_argument("set-direction needs --direction");
  const std::string direction = base::to_upper(base::trim(*given));
  if (!kDirections.count(direction))
    throw ActionError("无效方向: " + direction + "，允许 LONG/SHORT/NEUTRAL");
  const double confidence = confidence_of(p);
  market::MacroDirectionDecision d;
  d.direction = direction;
  // Without a reason the text is the source tag alone, and the outer trim removes the blank left
  // after its bracket.
  d.reason = base::trim("[" + std::string(kAgentSource) + "] " + param(p, "reason").value_or(""));
  d.confidence = confidence;
  market::save_agent_direction(d);
  return Json{{"direction", direction}, {"confidence", confidence}, {"timestamp", now_iso()}};
}

Json get_direction() {
  auto [direction, record] = market::get_agent_direction();
  return Json::array({direction, record});
}

// A missing folder gives an empty list with count 0, not an error.
Json list_strategies() {
  const fs::path pool = core::data_dir() / "strategy_pool";
  Json list = Json::array();
  std::error_code ec;
  if (fs::is_directory(pool, ec)) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(pool, ec))
      if (e.is_regular_file(ec) && e.path().extension() == ".py") files.push_back(e.path());
    // Directory iteration has no fixed order, so sorting by file name keeps the answer the same
    // from call to call.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    for (const auto& f : files) {
      const auto size = fs::file_size(f, ec);
      // A file whose size cannot be read, perhaps because it has just been removed, is still
      // listed, with size 0.
      list.push_back(Json{{"name", f.stem().string()}, {"path", f.string()}, {"size", ec ? 0 : size}});
    }
  }
  // The count must be taken before the list is moved into the answer.
  const auto count = list.size();
  return Json{{"strategies", std::move(list)}, {"count", count}};
}

Json run_offline_train(const AgentParams& p, const AgentApiServices& s) {
  const std::string mode = param(p, "mode").value_or("once");
  // Checked before the command is built, so an unlisted mode starts no process.
  if (!kTrainModes.count(mode)) throw ActionError("invalid mode: " + mode + " (allowed: once, train)");
  const auto command = built(s.offline_train_command, "the offline trainer")(mode);
  base::SpawnOptions o;
  // With no input attached, a child that tries to read gets end of file instead of waiting on the
  // caller's terminal.
  o.in = base::Stdio::null();
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = s.offline_train_timeout_s;
  const base::CompletedProcess done = base::run(command, o);
  // A non-zero return code is still an ok answer here; the caller has to look at returncode to
  // learn how the training ended.
  return Json{{"stdout", tail_chars(done.out, kStdoutTailChars)},
              {"stderr", tail_chars(done.err, kStderrTailChars)},
              {"returncode", done.returncode}};
}

Json get_status() {
  Json status = Json::object();
  status["timestamp"] = now_iso();
  try {
    status["direction"] = get_direction();
  } catch (const std::exception&) {
    // Each part of the status stands alone: a failed part keeps its default.
    status["direction"] = nullptr;
  }
  auto board = read_object(core::blackboard_state_path());
  status["blackboard"] = board ? *board : Json::object();
  // Unlike the blackboard, which must be an object, positions may be any JSON value that parses;
  // otherwise the answer holds an empty array.
  auto positions = base::read_bounded_json(core::data_dir() / "positions.json");
  status["positions"] = positions.value ? *positions.value : Json::array();
  return status;
}

Json get_recent_trades(const AgentParams& p) {
  const long long limit = limit_of(p);
  Json trades = Json::array();
  const fs::path ledger = core::trading_ledger_path();
  std::error_code ec;
  if (fs::exists(ledger, ec)) {
    auto text = base::read_text_capped(ledger, kLedgerMaxBytes);
    if (!text) throw ActionError("cannot read " + ledger.string());
    for (const auto& line : base::split(*text, '\n')) {
      if (base::trim(line).empty()) continue;
      auto parsed = base::parse_bounded_json(line);
      // Lines that do not parse are skipped, so a half-written last line does not cost the caller
      // the other trades.
      if (parsed.value) trades.push_back(std::move(*parsed.value));
    }
  }
  // Drops entries from the front and keeps the last ones in file order: 25 trades with limit 20
  // lose the first 5. Testing for a positive limit first also makes the cast to an unsigned type
  // valid.
  if (limit > 0 && trades.size() > static_cast<std::size_t>(limit))
    trades.erase(trades.begin(), trades.end() - limit);
  const auto count = trades.size();
  return Json{{"trades", std::move(trades)}, {"count", count}};
}

fs::path block_marker() { return core::get_app_dir() / "kill_switch.json"; }

// Throws when the save fails, so block_trading and unblock_trading stop before they write a marker
// that does not match the switch.
void set_tenant_kill_switch(bool on) {
  const auto update = core::update_runtime_state(core::get_app_dir(), "default", [on](Json& state, bool) {
    state["kill_switch"] = on;
    return true;
  });
  if (!update.saved) throw ActionError("tenant runtime state not saved");
}

// A missing or blank entry reads as off.
bool tenant_kill_switch_on() {
  const Json state = core::load_runtime_state(core::get_app_dir(), "default");
  const Json* kill = base::json_find(state, "kill_switch");
  return kill && !base::json_blank(kill) && base::json_truthy(*kill);
}

// The marker's tenant_kill_switch_set tells whether this API turned the switch on. If it was
// already on and no active marker claims it, the flag is false and a later unblock leaves the
// switch alone.
Json block_trading(const AgentParams& p) {
  const std::string reason = param(p, "reason").value_or(kDefaultBlockReason);
  auto previous = read_object(block_marker());
  // Carries the claim over from an earlier block. A second block in a row finds the switch already
  // on and would otherwise record it as somebody else's.
  bool ours = previous && base::json_bool(*previous, "active") &&
              base::json_bool(*previous, "tenant_kill_switch_set");
  if (!tenant_kill_switch_on()) {
    set_tenant_kill_switch(true);
    ours = true;
  }
  Json marker{{"active", true}, {"reason", reason}, {"timestamp", now_iso()}, {"source", kAgentSource},
              {"tenant_kill_switch_set", ours}};
  if (!base::atomic_write_json(block_marker(), marker)) throw ActionError("cannot write " + block_marker().string());
  return Json{{"trading_blocked", true}, {"reason", reason}};
}

Json unblock_trading() {
  std::error_code ec;
  if (fs::exists(block_marker(), ec)) {
    auto previous = read_object(block_marker());
    const bool ours = previous && base::json_bool(*previous, "tenant_kill_switch_set");
    // The switch is cleared before the marker is rewritten: if that fails, the old marker keeps
    // its claim and the call can be repeated. The new marker has no claim, so a second unblock
    // does not clear a switch set in the meantime.
    if (ours) set_tenant_kill_switch(false);
    Json marker{{"active", false}, {"timestamp", now_iso()}, {"source", kAgentSource}};
    if (!base::atomic_write_json(block_marker(), marker)) throw ActionError("cannot write " + block_marker().string());
  }
  return Json{{"trading_blocked", false}};
}

// The caller has already matched the name against the table, so the final throw is reached just
// for a table row that has no branch here.
Json dispatch(std::string_view name, const AgentParams& p, const AgentApiServices& s) {
  if (name == "set-direction") return set_direction(p);
  if (name == "get-direction") return get_direction();
  if (name == "run-macro-analysis") {
    built(s.run_macro_analysis, "the macro analysis")();
    return Json{{"message", "macro analysis triggered"}};
  }
  if (name == "run-market-interpreter") {
    built(s.run_market_interpreter, "the market interpreter")();
    return Json{{"message", "market interpreter triggered"}};
  }
  if (name == "get-market-view") {
    auto snapshot = market::load_structure_snapshot(true);
    return snapshot ? *snapshot : Json(nullptr);
  }
  if (name == "list-strategies") return list_strategies();
  if (name == "run-evolution") return built(s.run_evolution_cycle, "the strategy evolution")();
  if (name == "run-evolver-review")
    throw ActionError("the evolver review is not part of this program (no module evolver_review)");
  if (name == "run-offline-train") return run_offline_train(p, s);
  if (name == "get-status") return get_status();
  if (name == "run-self-healer") {
    built(s.run_self_healer, "the self-healer")();
    return Json{{"message", "self-healer triggered"}};
  }
  if (name == "get-recent-trades") return get_recent_trades(p);
  if (name == "block-trading") return block_trading(p);
  if (name == "unblock-trading") return unblock_trading();
  throw ActionError("未知 action: " + std::string(name));
}

}  // namespace

// The one list of action names and the parameters they accept, used for checking, for lookup and
// for the help text. Keys are written with underscores because parse_agent_options turns dashes
// into them. A new action needs a row here and a branch in dispatch.
const std::vector<AgentAction>& agent_actions() {
  static const std::vector<AgentAction> table = {
      {"set-direction", {"direction", "reason", "confidence"}},
      {"get-direction", {}},
      {"run-macro-analysis", {}},
      {"run-market-interpreter", {}},
      {"get-market-view", {}},
      {"list-strategies", {}},
      {"run-evolution", {}},
      {"run-evolver-review", {}},
      {"run-offline-train", {"strategy", "data_source", "mode"}},
      {"get-status", {}},
      {"run-self-healer", {}},
      {"get-recent-trades", {"limit"}},
      {"block-trading", {"reason"}},
      {"unblock-trading", {}},
  };
  return table;
}

// Reads `--limit=5` and `--limit 5` alike, and gives a key without a value the text "true". A
// value that itself starts with two dashes needs the `=` form. Other stray words are ignored, and
// a repeated key keeps its last value.
AgentParams parse_agent_options(const std::vector<std::string>& words) {
  AgentParams out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.rfind("--", 0) != 0) continue;
    std::string key = w.substr(2), value;
    if (const auto eq = key.find('='); eq != std::string::npos) {
      // The value is cut out first, since the next line shortens the string that holds both.
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    } else if (i + 1 < words.size() && words[i + 1].rfind("--", 0) != 0) {
      // Moving the index on keeps the value from being looked at again as a word of its own.
      value = words[++i];
    } else {
      value = "true";
    }
    std::replace(key.begin(), key.end(), '-', '_');
    out[key] = value;
  }
  return out;
}

Json agent_ok(Json data) { return Json{{"ok", true}, {"data", std::move(data)}, {"error", nullptr}}; }
Json agent_error(const std::string& error) { return Json{{"ok", false}, {"data", nullptr}, {"error", error}}; }

Json run_agent_action(std::string_view name, const AgentParams& params, const AgentApiServices& services) {
  const AgentAction* action = find_action(name);
  if (!action) return agent_error("未知 action: " + std::string(name) + "。可用: " + names_list(sorted_names()));
  for (const auto& [key, value] : params) {
    if (std::find(action->params.begin(), action->params.end(), key) == action->params.end())
      return agent_error("未知参数: --" + key + "。可用: " + names_list(action->params));
  }
  // Tested outside the try block so that it reaches the caller as an exception; the same throw
  // inside set_direction would end up in an error envelope.
  if (action->name == "set-direction" && !params.count("direction"))
    throw std::invalid_argument("set-direction needs --direction");
  try {
    return agent_ok(dispatch(action->name, params, services));
  } catch (const std::exception& e) {
    return agent_error(e.what());
  }
}

// Returns 0 for the help text and for an ok envelope, and 1 otherwise. A missing direction is
// reported on `err` and leaves `out` empty.
int agent_api_main(const std::vector<std::string>& args, const AgentApiServices& services, std::ostream& out,
                   std::ostream& err) {
  if (args.empty()) {
    Json actions = Json::array();
    for (const auto& n : sorted_names()) actions.push_back(n);
    out << base::dump_pretty(agent_ok(Json{{"help", "Agent API for Pelmora"},
                                           {"actions", actions},
                                           {"usage", "PMR_SUBPROCESS=1 PelmoraEngine agent_api.tool <action> [--key value ...]"}}))
        << "\n";
    return 0;
  }
  const std::string& name = args[0];
  // An unknown action is answered before its options are parsed, so the reply is about the name
  // and not about a parameter.
  if (!find_action(name)) {
    out << base::dump_line(run_agent_action(name, {}, services)) << "\n";
    return 1;
  }
  const AgentParams params = parse_agent_options(std::vector<std::string>(args.begin() + 1, args.end()));
  Json envelope;
  try {
    envelope = run_agent_action(name, params, services);
  } catch (const std::invalid_argument& e) {
    err << "agent_api: " << e.what() << "\n";
    return 1;
  }
  out << base::dump_pretty(envelope) << "\n";
  return base::json_bool(envelope, "ok") ? 0 : 1;
}

}  // namespace pelmora::control
