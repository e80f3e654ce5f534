#pragma once
// advisor-sim: a stand-in for the expert advisor inside the MetaTrader 5
// terminal. It serves one bridge folder the way the advisor does: publishes
// `terminal_status.json` and `market_snapshot.json`, answers every
// `to_ea/*.request.json` (orders, bars, ping, calendar, history export) and
// keeps its own positions and deal history. Switches reproduce the faults a
// real advisor shows (silence, late or duplicate reports, ticket 0,
// half-written files, stale times, a clock offset).
//
// In legacy mode it plays the older advisor instead (`MT5TradeServer`): it
// answers the one command file `mt5_cmd.json` with `mt5_rsp.json` (ping,
// positions, account, quote, buy, sell, close) in the legacy folder and
// leaves the request folder alone.
//
// Time comes from the engine's injectable clock, so tests drive it step by
// step under a manual clock.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/trading_types.hpp"
#include "base/json.hpp"

namespace pelmora::advisor_sim {

namespace fs = std::filesystem;

struct Faults {
  bool silent = false;             // answer no request at all
  bool no_status = false;          // publish no status or snapshot files
  double report_delay_s = 0.0;     // answer a request only this long after first seeing it
  bool duplicate_reports = false;  // write every order report a second time once the first was taken
  bool ticket_zero = false;        // order reports carry ticket 0 and order_id 0 (deal_id keeps the ticket)
  bool half_written = false;       // every file is first left cut in half, completed at the next step
  double stale_s = 0.0;            // status times and modification times lie this far in the past
  double clock_offset_s = 0.0;     // the terminal's clock runs this far ahead of ours
  std::string reject_code;         // when set, every order is rejected with this retcode
  bool bare_time_reports = false;  // order reports carry an unquoted terminal `time`
  bool no_position_list = false;   // terminal_status.json carries positions_count but no position list
  double bar_age_s = 0.0;          // the last published bar's time lies this many seconds back
  // An older advisor's close reports: `pnl`, `close_profit` and `profit` 0,
  // the profit only as `ALL_CLOSED_EST_PROFIT_<number>` in `retcode`.
  bool estimated_profit_close = false;
  // An older advisor that does not know some actions: action (upper case) ->
  // the retcode its requests are rejected with.
  std::map<std::string, std::string> reject_actions;
  // Faults of the order exchange under restarts and slow terminals.
  double report_lag_s = 0.0;       // take and execute a request at once, write its report this much later
  double silent_for_s = 0.0;       // answer nothing for this long after starting, then answer as usual
  // The machine's clock stepped back (a time sync, a manual correction): at
  // each order answered the clock the files are stamped with steps back this
  // many seconds more, `clock_steps` times (negative: at every order).
  double clock_step_back_s = 0.0;
  int clock_steps = -1;
};

// A further symbol published under `instruments` of the snapshot: its bars
// from a bar file, else a seeded random walk of `bar_count` bars; as the
// market moves on, the series walks on too and keeps its length.
struct ExtraInstrument {
  std::string symbol;
  fs::path bars_file;      // empty: a random walk
  int bar_count = 0;       // walk length; 0: the main history length
};

// One point of a scripted price path: from `after` seconds past the start
// of the stand-in, the bid is `bid` (until the next point).
struct PricePoint {
  double after = 0.0;
  double bid = 0.0;
};

// Points from a file: a JSON list of {"after": s, "bid": p} (or
// {"points": [...]}) or CSV with a header `after,bid`; sorted by time.
// Throws std::runtime_error when the file is missing or holds no point.
std::vector<PricePoint> load_price_path(const fs::path& path);

struct Options {
  fs::path bridge_dir;             // the bridge folder served
  std::string symbol = "XAUUSD";
  int digits = 2;
  double contract_size = 100.0;
  double spread_points = 20.0;
  fs::path bars_file;              // JSON (list or {"bars": [...]}) or CSV; empty: random walk
  unsigned long long seed = 7;
  double start_price = 2650.0;
  int history_bars = 300;          // bars published in the status files
  double volatility = 1.5;         // random-walk step scale, price units per bar
  std::string status_dir = "root"; // root, from_ea or both
  std::string instrument_key;      // key under `instruments` (default the symbol; "none" omits the map)
  long long login = 5000001;
  double balance = 10000.0;
  int leverage = 100;
  std::string currency = "USD";
  std::vector<ExtraInstrument> extra_instruments;  // further symbols under `instruments`
  bool common_snapshot = false;    // also write market_snapshot.json into the common files folder
  fs::path calendar_file;          // events answered to GET_CALENDAR: a list (every economy), or a
                                   // map of country code -> list (economies not named get none)
  bool calendar_gbk = false;       // write calendar answers in GBK
  bool calendar_control_char = false;  // put a raw control character inside each answered event name
  std::string bar_times = "text";  // GET_BARS times: "text" (unquoted terminal time) or "epoch"
  // The terminal's time zone, an IANA name ("Asia/Shanghai", "UTC"): every
  // time text the stand-in writes (`updated`, report `ts` and `time`, text
  // bar times) is the terminal's local wall time in it. Empty: this
  // machine's local zone (honouring TZ), as a terminal on this machine.
  // Epoch fields (`time_msc`, bar `time`, `_ts`) do not depend on it.
  std::string terminal_zone;
  bool legacy = false;             // answer the legacy command file instead of the request folder
  fs::path legacy_dir;             // folder of mt5_cmd.json / mt5_rsp.json (default: the bridge folder)
  Faults faults;
  // Scripted market and position handling.
  std::vector<PricePoint> price_path;  // the quote and the current bar follow these points; the history
                                       // is moved to end at the first point's bid
  // The quote within a bar. Moving: it runs along a seeded path through the
  // bar's open, high, low and close (`bar_path`), `ticks_per_second` ticks a
  // second; the current bar shows what the path has drawn so far, and a stop
  // or target touched by any tick closes the position. Held: the quote is
  // the bar's close for the whole bar and jumps at the next bar. The program
  // moves by default (`--held-quote` holds); in-process the default holds.
  // A scripted price path always holds between its points.
  bool moving_quote = false;
  double ticks_per_second = 4.0;
  bool engine_stops = false;           // leave stop-loss and take-profit to the engine
  double external_close_after_s = 0.0; // close each position this long after it opened, as by hand, with no report
  // Kept across restarts, as a terminal keeps them: positions, ticket and
  // deal numbers, balance, deals and answered ids, and the reports not yet
  // written out. Empty: nothing is kept (the in-process default).
  fs::path state_file;
};

struct Bar {
  long long time = 0;  // our clock, epoch seconds
  double open = 0, high = 0, low = 0, close = 0, tick_volume = 0, spread = 0;
};

struct Position {
  long long ticket = 0;
  std::string symbol;
  core::Side side = core::Side::buy;  // buy or sell
  double volume = 0;
  double entry = 0;
  double sl = 0;
  double tp = 0;
  double current_price = 0;
  double profit = 0;
  long long open_time = 0;  // terminal clock
  std::string comment;
};

struct Deal {
  long long ticket = 0;
  long long position_id = 0;
  int entry_type = 0;  // 0 entry, 1 exit
  int type = 0;        // 0 buy, 1 sell
  long long time = 0;  // terminal clock, epoch seconds
  double price = 0, volume = 0, profit = 0;
  std::string symbol;
  std::string signal_id;  // the request that made the deal (the terminal's comment)
};

// The bids of a bar's quote path, one a tick (`ticks_per_second` ticks a
// second over the bar's 300 s): from the open to one extreme, on to the other
// and to the close (which extreme comes first and when is drawn from `seed`
// and the bar's time), with small seeded wiggles that stay inside the bar.
// The first bid is the open, the last the close, the highest the high and
// the lowest the low, each rounded to `digits`. The same bar and seed give
// the same path.
std::vector<double> bar_path(const Bar& bar, unsigned long long seed, double ticks_per_second, int digits);

// Bars loaded from a file (JSON or CSV); throws std::runtime_error when the
// file is missing or holds no usable bar.
std::vector<Bar> load_bar_file(const fs::path& path);

class AdvisorSim {
 public:
  explicit AdvisorSim(Options options);

  // One cycle at the clock's current time: complete files left half
  // written, move the market on, close positions whose stop or target was
  // touched, answer requests, publish the status files.
  void step();
  // Answers the requests waiting in `to_ea` now, between cycles (faults
  // apply as in a cycle); the status files wait for the next cycle.
  void answer_arrivals();
  // Writes out the reports held back by the lag fault that are due.
  void flush_lagged_reports();

  const Options& options() const { return opt_; }
  const std::vector<Position>& positions() const { return positions_; }
  const std::vector<Deal>& deals() const { return deals_; }
  const std::vector<Bar>& bars() const { return bars_; }
  double bid() const;
  double ask() const;
  double balance() const { return balance_; }
  double equity() const;
  int steps_done() const { return steps_; }
  // Identifiers answered so far, in order.
  const std::vector<std::string>& answered() const { return answered_; }
  // Legacy commands taken so far, as read, in order.
  const std::vector<Json>& legacy_commands() const { return legacy_commands_; }

  // The status content as it would be published now.
  Json status_payload() const;

 private:
  struct Pending {
    fs::path path;
    std::string text;
  };

  void advance_market(long long now_s);
  void check_stops();
  void check_stops_at_the_quote();  // held quote: the stops against the current bid and ask
  bool moving() const { return opt_.moving_quote && opt_.price_path.empty(); }
  // The current bar as its path has drawn it at `now` (moving quote).
  void form_current_bar(double now);
  // Closes the positions whose stop or target a tick since the last check
  // touched, tick by tick (moving quote).
  void check_stops_along_path(double now);
  void follow_price_path(long long now_s);
  void close_by_hand();
  void mark_positions();
  void answer_requests();
  void answer_legacy_command();
  Json legacy_answer(const Json& cmd);
  void publish_status();
  void finish_half_writes();
  void resend_duplicates();
  void load_state();
  void restore_taken_requests();
  void save_state() const;
  bool silenced() const;

  // Writes a file (whole, through a temporary file) or, under the
  // half-written fault, its first half; sets its modification time.
  void emit(const fs::path& path, const std::string& text, bool stale_mtime = false);

  // Answers one taken request; `request_file` is the taken copy, removed
  // here once an order and its report are kept.
  bool answer(const std::string& id, const Json& request, const fs::path& request_file);
  Json order_report(const std::string& id, const Json& request, core::Action action);
  Json open_position(const std::string& id, const Json& request);
  Json close_positions(const std::string& id, const Json& request, core::Action action);
  Json modify_positions(const std::string& id, const Json& request, core::Action action);
  // A rejection of the action as the request wrote it (an unknown word), or
  // of an order action of the vocabulary.
  Json rejected(const std::string& id, std::string_view action, const std::string& code) const;
  Json rejected(const std::string& id, core::Action action, const std::string& code) const;
  std::string bars_reply(const Json& request) const;
  std::string calendar_reply(const std::string& id, const std::string& country) const;
  Json history_reply(const Json& request) const;
  Json bars_json(const std::vector<Bar>& bars, bool text_times) const;
  void close_one(Position& p, double volume, double price);
  double round_price(double x) const;
  long long terminal_epoch() const;  // now on the terminal's clock (seconds)
  // The terminal's text of an epoch time: its local wall time in the
  // terminal's zone, "YYYY.MM.DD HH:MM:SS".
  std::string terminal_text(double epoch) const;
  double pnl_of(const Position& p, double price, double volume) const;

  Options opt_;
  std::vector<Bar> bars_;
  unsigned long long rng_;
  std::vector<Position> positions_;
  std::vector<Deal> deals_;
  double balance_;
  long long next_ticket_ = 100001;
  long long next_deal_ = 500001;
  int steps_ = 0;
  std::map<std::string, double> first_seen_;
  std::map<std::string, int> parse_failures_;
  std::vector<Pending> half_written_;
  std::vector<Pending> duplicates_;
  std::vector<std::string> answered_;
  std::vector<Json> legacy_commands_;
  long long legacy_seq_ = 0;
  bool status_half_pending_ = false;
  Json calendar_events_ = Json::array();  // a list, or a map of country -> list
  std::vector<std::pair<std::string, std::vector<Bar>>> extra_bars_;
  struct Lagged {
    fs::path path;
    std::string text;
    double due = 0.0;
  };
  std::vector<Lagged> lagged_;
  // How far the order reports' file clock lies back, and the steps taken.
  double report_clock_back_s_ = 0.0;
  int report_clock_steps_ = 0;
  // Stamps an order report written now with the stepped-back file clock.
  void stamp_report_clock(const fs::path& report);
  double started_at_ = 0.0;
  // Moving quote: the current bar complete (the published one grows toward
  // it), its path, and the time up to which ticks were checked for stops.
  Bar current_target_;
  std::vector<double> current_path_;
  double stops_checked_until_ = 0.0;
  std::string close_signal_id_;  // the request a close deal belongs to (empty: a stop or target)
};

// The bars of a further instrument as the constructor lays them out: the
// file's bars ending at the current bar, or a walk seeded by `seed` and the
// symbol.
std::vector<Bar> extra_instrument_bars(const ExtraInstrument& extra, unsigned long long seed, int default_count,
                                       long long now_bucket);
// "SYMBOL", "SYMBOL:COUNT" or "SYMBOL=FILE" of the command line; throws
// std::invalid_argument for anything else.
ExtraInstrument parse_extra_instrument(const std::string& text);

// Throws std::invalid_argument unless `zone` is empty or an IANA time zone
// name this machine knows.
void check_terminal_zone(const std::string& zone);

// "ACTION=RETCODE" of the command line into reject_actions; throws
// std::invalid_argument for anything else.
void parse_reject_action(const std::string& text, Faults& faults);

// The command line of the program (without the program name) into options;
// throws std::invalid_argument with a message on a bad command line.
struct RunConfig {
  Options options;
  double interval_s = 1.0;
  long long steps = 0;  // 0: until stopped
  // Requests are answered at the cycle only, as a polling advisor does;
  // otherwise a request is answered as soon as it lands in `to_ea`.
  bool poll_requests = false;
};
RunConfig parse_command_line(int argc, char** argv);

// Runs the program: steps at the interval until the step count is reached
// or SIGINT/SIGTERM arrives; between steps, requests are answered as they
// land (unless `poll_requests`). Returns the exit code.
int run(int argc, char** argv);

}  // namespace pelmora::advisor_sim
