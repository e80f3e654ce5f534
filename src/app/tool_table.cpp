/*
 * Builds one lookup table from a tool's name to the function that runs it, its help text and the
 * command line it accepts. Building the table runs no tool: it only stores the functions, and a
 * caller looks up a name and decides what to do with the entry. The help texts are constants in an
 * unnamed namespace, and the entries refer to them. An option therefore appears twice, as text for
 * the reader and as a declaration in the entry, and nothing ties the two together, so both have to
 * change at once. Most entries point straight at another module's main, while the pipeline goes
 * through a small lambda that hands it the order path builder.
 */
#include "app/tool_table.hpp"

#include "app/services.hpp"
#include "app/self_repair_tools.hpp"

#include "bridge/bridge_watcher.hpp"
#include "control/consume/analytics_engine.hpp"
#include "control/consume/data_cleaner.hpp"
#include "control/consume/data_security.hpp"
#include "control/consume/quality_monitor.hpp"
#include "control/consume/report_generator.hpp"
#include "control/consume/task_scheduler.hpp"
#include "control/chat_tuning.hpp"
#include "control/control_server.hpp"
#include "control/insight_sync.hpp"
#include "control/upload/upload_cycle.hpp"
#include "bridge/legacy_commands.hpp"
#include "bridge/stream_features.hpp"
#include "bridge/tick_feed.hpp"
#include "core/trading_memory.hpp"
#include "authoring/autonomy_cycle.hpp"
#include "authoring/strategy_arena.hpp"
#include "authoring/strategy_pool.hpp"
#include "evolution/briefing/briefing.hpp"
#include "authoring/strategy_retirement.hpp"
#include "evolution/parallel_analysis.hpp"
#include "evolution/strategy_evolution.hpp"
#include "evolution/weekly_rule_evolution.hpp"
#include "learning/deal_history_sync.hpp"
#include "learning/ledger_repair.hpp"
#include "llm/llm_call.hpp"
#include "llm/signal_verifier.hpp"
#include "market/market_interpreter.hpp"
#include "market/garch_volatility.hpp"
#include "market/correlation_engine.hpp"
#include "market/macro_calendar.hpp"
#include "market/session_analyzer.hpp"
#include "risk/risk_manager.hpp"
#include "maintenance/agent_notify.hpp"
#include "maintenance/console_tools.hpp"
#include "maintenance/exit_agent.hpp"
#include "maintenance/html_report.hpp"
#include "maintenance/legacy_agent.hpp"
#include "maintenance/ledger_watch.hpp"
#include "maintenance/legacy_updater.hpp"
#include "maintenance/scheduled_scripts.hpp"
#include "maintenance/state_backup.hpp"
#include "maintenance/keepalive.hpp"
#include "ops/latency_monitor.hpp"
#include "ops/smoke_check.hpp"
#include "ops/startup_checks.hpp"
#include "ops/startup_gate.hpp"
#include "pipeline/pipeline_main.hpp"

namespace pelmora::app {

namespace {

// What `--help` prints, tool by tool; a refused command line quotes the first
// line.
constexpr std::string_view kTradingMemoryUsage =
    "usage: skill_trading_memory.tool [--summary | --trades | --risks | --stats | --signals | --archive]\n"
    "                                 [--days N] [--limit N]\n"
    "\n"
    "The trading memory: its summary, rows of its ledgers, or the archive of old\n"
    "position snapshots.\n"
    "\n"
    "  --summary  the memory summary of the last --days days as JSON (the default)\n"
    "  --trades   the recent trades\n"
    "  --risks    the recent risk events\n"
    "  --stats    the daily strategy statistics\n"
    "  --signals  the recent signals\n"
    "  --archive  moves position snapshots older than 90 days into logs/archive/positions\n"
    "  --days N   the window in days (default 7)\n"
    "  --limit N  the rows listed (default 10; 0: all)\n";
// The default of 5 seconds is only text here. The table entry declares numeric("--interval")
// without a value, so the number in force comes from the tool's main, and a change there needs
// this text changed by hand. The same holds for the defaults quoted in the other texts.
constexpr std::string_view kMt5WakeUsage =
    "usage: mt5_wake.tool [--interval SECONDS] [--once]\n"
    "\n"
    "Keeps a terminal under Wine awake with key events (macOS; here no terminal\n"
    "is found and the tool exits 1).\n"
    "\n"
    "  --interval SECONDS  seconds between wake signals (default 5)\n"
    "  --once              sends one wake signal and exits\n";
// The two spellings of the verbose switch are separate declarations in the table, flag("-v") and
// flag("--verbose"). Nothing there marks them as one option, so the main receives whichever was
// typed and has to know both.
constexpr std::string_view kBridgeWatcherUsage =
    "usage: bridge_watcher.tool [--poll-seconds SECONDS] [--once] [-v | --verbose]\n"
    "\n"
    "Answers every to_ea request through the legacy advisor's command file, for a\n"
    "terminal whose bridge advisor does not run; runs until stopped.\n"
    "\n"
    "  --poll-seconds SECONDS  seconds between scans (default 2)\n"
    "  --once                  scans once and exits\n"
    "  -v, --verbose           prints every request\n";
// Polling and printing run at different rates. At the default of 50 ms there are about 1000 / 50 =
// 20 polls for each quote printed, so --poll-ms changes how fresh a quote is and not how often a
// line appears.
constexpr std::string_view kTickFeedUsage =
    "usage: tick_feed.tool [--poll-ms MS] [--status] [--test-sources]\n"
    "\n"
    "The multi-source tick feed: prints the composite quote once a second until\n"
    "stopped.\n"
    "\n"
    "  --poll-ms MS    milliseconds between polls (default 50)\n"
    "  --status        the feed's status as JSON\n"
    "  --test-sources  polls each source once and prints its quote\n";
// --hours only has a meaning together with --latency-stats. The table lists the two side by side
// and cannot express that one depends on the other.
constexpr std::string_view kStreamFeaturesUsage =
    "usage: stream_features.tool [--latency-stats] [--hours N]\n"
    "\n"
    "  --latency-stats  the feature engine's latency statistics as JSON\n"
    "  --hours N        the hours they cover (default 24)\n";
// Without --refresh the reading is as old as the cache, so the printed regime can lag behind the
// market.
constexpr std::string_view kGarchVolatilityUsage =
    "usage: garch_volatility.tool [--refresh]\n"
    "\n"
    "Prints the volatility regime and its position-size multiplier as JSON.\n"
    "\n"
    "  --refresh  fits the model again instead of reading the cache\n";
// The first line names the two required paths and folds the rest into [options], which keeps it
// short when it is quoted alone. The table has no mark for a required option:
// valued("--input-path") looks the same as the optional ones, so the check belongs to the
// pipeline. --enable-incident-autofix takes a word because it is on by default, and a bare switch
// could not turn it off; a word outside the four listed, such as "off", does.
constexpr std::string_view kPipelineUsage =
    "usage: pipeline.tool --input-path FILE --output-path FILE [options]\n"
    "\n"
    "The pipeline daemon with its own options: polls until stopped, or runs one\n"
    "cycle with --once.\n"
    "\n"
    "  --input-path FILE               request file read each cycle (required)\n"
    "  --output-path FILE              signal file written each cycle (required)\n"
    "  --source SOURCE                 file, mt5 or ea_feed (default file)\n"
    "  --runtime-intent INTENT         offline_train, paper_trade or live_trade\n"
    "                                  (default offline_train)\n"
    "  --tenant-id ID                  the tenant\n"
    "  --symbol SYMBOL                 the traded symbol (learned when empty)\n"
    "  --timeframe TF                  the bars' timeframe (default M5)\n"
    "  --execution-mode MODE           file, mock, direct or ea_bridge (default file)\n"
    "  --execution-report-path FILE    the execution report file\n"
    "  --poll-seconds SECONDS          seconds between cycles (default 2)\n"
    "  --enable-incident-autofix WORD  1, on, yes or true switch it on (default true)\n"
    "  --once                          runs one cycle and stops\n";
// The bars between the four options are documentation only. The table declares four independent
// flags, so what happens when two are given together, such as --check --update, is decided by the
// updater's main.
constexpr std::string_view kUpdaterUsage =
    "usage: updater.tool [--check | --update | --status | --rollback]\n"
    "\n"
    "The older command-line updater.\n"
    "\n"
    "  --check     checks for an update without applying it (the default)\n"
    "  --update    downloads and applies the update\n"
    "  --status    the current version, the installation and the update server\n"
    "  --rollback  puts the version before the last update back from its backup\n";
// With --port 0 the system picks the port, so a caller has to read the printed JSON line to learn
// where to connect. That line comes before serving starts and is part of the tool's contract. Only
// the first three of the seven options stand on the first usage line, so a refused command line
// shows just those; the rest need --help.
constexpr std::string_view kControlApiUsage =
    "usage: control_api.tool [--host HOST] [--port PORT] [--token TOKEN]\n"
    "                        [--rate-limit-per-minute N] [--idempotency-ttl-seconds S]\n"
    "                        [--webhook-max-skew-seconds S] [--webhook-nonce-ttl-seconds S]\n"
    "\n"
    "The control server: prints {\"ok\": true, \"host\", \"port\"} on one line, then\n"
    "serves until stopped.\n"
    "\n"
    "  --host HOST                    listen host (default 127.0.0.1)\n"
    "  --port PORT                    listen port (default 8787; 0: any free port)\n"
    "  --token TOKEN                  control token (prefer CONTROL_API_TOKEN: options\n"
    "                                 show in the process list)\n"
    "  --rate-limit-per-minute N      tune and webhook requests per tenant and minute\n"
    "                                 (default 60)\n"
    "  --idempotency-ttl-seconds S    how long /tune replies are kept (default 600)\n"
    "  --webhook-max-skew-seconds S   allowed webhook clock skew (default 300)\n"
    "  --webhook-nonce-ttl-seconds S  how long webhook nonces are kept (default 600)\n";
// --text is declared with valued, which takes a single argument, so a sentence of several words
// has to be quoted in the shell. --approved also takes a word and is no switch: "--approved yes"
// approves, and leaving the option out does not.
constexpr std::string_view kChatTuningUsage =
    "usage: chat_tuning.tool --role ROLE --channel CHANNEL --text TEXT [--approved WORD] [--tenant-id ID]\n"
    "\n"
    "Applies one chat command to a tenant and prints the result as JSON; exit 0\n"
    "when it was applied, else 1.\n"
    "\n"
    "  --role ROLE        the sender's role (required)\n"
    "  --channel CHANNEL  the channel's name (required)\n"
    "  --text TEXT        the chat sentence (required)\n"
    "  --approved WORD    1, on, yes or true approve the command (default false)\n"
    "  --tenant-id ID     the tenant (default: the default tenant)\n";
// The entry for this tool holds just a main and a text. A new option would need a declaration
// there as well as a line here, since undeclared options do not reach the main.
constexpr std::string_view kMt5ReloadLoopUsage =
    "usage: mt5_reload_loop.tool\n"
    "\n"
    "Keep-alive of a terminal under Wine: restarts the terminal when the newest\n"
    "request in to_ea waits unhandled, or when it is not running (no options;\n"
    "runs until stopped).\n";
// Zero is a real setting here and not a missing one: --cycles 0 turns a single cycle into an
// endless run that keeps placing orders. Code that treats 0 as "use the default" would change that
// meaning.
constexpr std::string_view kTradingAgentUsage =
    "usage: trading_agent.tool [--cycles N] [--interval SECONDS]\n"
    "\n"
    "The legacy trading agent over the legacy command file; it places orders.\n"
    "\n"
    "  --cycles N          cycles to run (default 1; 0 runs until stopped)\n"
    "  --interval SECONDS  seconds between cycles (default 30)\n";
// Does the same job as autonomy_loop, but through a different main and with the result on a single
// line, which suits a scheduler that reads output line by line.
constexpr std::string_view kCronAutonomyCycleUsage =
    "usage: cron_autonomy_cycle.tool\n"
    "\n"
    "One autonomy cycle for tenant \"default\"; prints its result as one JSON line.\n";
// The printed text is the product that the gateway picks up, so a stray diagnostic on standard
// output would end up in the summary.
constexpr std::string_view kCronDailySummaryUsage =
    "usage: cron_daily_summary.tool\n"
    "\n"
    "Prints the daily summary (trades, profit, goal gates) for the agent gateway.\n";
constexpr std::string_view kCronWeeklyReportUsage =
    "usage: cron_weekly_report.tool\n"
    "\n"
    "Prints the weekly report (trades, profit, goal gates) for the agent gateway.\n";
// Bars of 5 minutes come to 12 an hour and 288 a full day, so 30 days hold at most 8,640 of them,
// and fewer once the hours when the market is closed are taken out.
constexpr std::string_view kCronWeekendFullBacktestUsage =
    "usage: cron_weekend_full_backtest.tool\n"
    "\n"
    "Runs the weekend offline training over the last 30 days of 5-minute bars\n"
    "(logs/weekend_backtest.log) and writes logs/weekend_backtest_<day>.json.\n";
// The entry allows two positional words, enough for a command and its volume, as in "buy 0.10". It
// limits only their number: "quote 5" also fits, so whether a second word belongs to the command
// is for the main to decide.
constexpr std::string_view kMt5ClientUsage =
    "usage: mt5_client.tool [ping | status | buy [VOLUME] | sell [VOLUME] | close | quote]\n"
    "\n"
    "The legacy advisor's command-line client over its command file (default: ping).\n"
    "buy, sell and close place orders.\n";
// The wait can last a full minute, so a script or scheduler that starts this tool needs a time
// limit above 60 s, or it cuts the tool off before an answer that is still in time.
constexpr std::string_view kTriggerEaDataExportUsage =
    "usage: trigger_ea_data_export.tool\n"
    "\n"
    "Asks the advisor to export its deal history (an EXPORT_HISTORY request in\n"
    "to_ea) and waits up to 60 s for the answer.\n";
// The two windows differ in reach: 40 M5 bars cover 200 minutes, while 20 H1 bars cover 20 hours.
// The snapshot is published even when the model gives no reading, so a new file does not prove
// that the model answered.
constexpr std::string_view kMarketInterpreterUsage =
    "usage: market_interpreter.tool\n"
    "\n"
    "Reads 40 M5 and 20 H1 bars, asks the trend-analyst model for a reading and\n"
    "publishes data/market_structure_snapshot.json (the local structure when\n"
    "every call fails).\n";
// The words are taken by position, role first. A single word is therefore read as the role, and a
// prompt cannot be given without one. The entry allows two words, so a longer prompt has to be
// quoted to count as one.
constexpr std::string_view kLlmRouterUsage =
    "usage: llm_router.tool [ROLE] [PROMPT]\n"
    "\n"
    "One call through the model gateway: prints the role, its model and the\n"
    "reply (default role: the trainer role; default prompt: \"Hello, what is\n"
    "your role?\"). A failed call prints its reason on standard error, exit 1.\n";
// The verifier is created for this run, so the figures show its starting state and not the counts
// of a daemon that is already running.
constexpr std::string_view kSignalVerifierUsage =
    "usage: signal_verifier.tool [--stats]\n"
    "\n"
    "  --stats  the statistics of a fresh verifier as JSON\n";
// --test stands without brackets because it is the only mode the tool offers. The signal is built
// in, so the decisions show how the rules behave and say nothing about a signal now pending.
constexpr std::string_view kRiskManagerUsage =
    "usage: risk_manager.tool --test\n"
    "\n"
    "  --test  evaluates the built-in sample signal four ways and prints the\n"
    "          decisions and the exposure snapshot as JSON\n";
// Either source is enough: with bars but no quote, or a quote but no bars, there is still a
// reading. The 200 M5 bars reach back 1,000 minutes, or 16 hours 40 minutes of trading, which is
// why the reading can span more than one session.
constexpr std::string_view kSessionAnalyzerUsage =
    "usage: session_analyzer.tool\n"
    "\n"
    "Prints the multi-session reading of the live quote and the last 200 M5 bars;\n"
    "exit 1 when there is neither a quote nor bars.\n";
constexpr std::string_view kCorrelationEngineUsage =
    "usage: correlation_engine.tool\n"
    "\n"
    "Prints the dollar-index correlation signal as JSON.\n";
// The schedule file is replaced and not merged, so entries added to it by hand are gone after the
// next run.
constexpr std::string_view kMacroCalendarUsage =
    "usage: macro_calendar.tool\n"
    "\n"
    "Asks the advisor for the economic calendar, grades the events and replaces\n"
    "logs/macro_block_schedule.json.\n";
// This is the one entry that sets the fourth member of Tool, to true, so that the gate itself
// reports an unusable application folder. The empty braces before it stand for a command line
// without options; they are needed because members are filled in order and none can be skipped.
constexpr std::string_view kStartupGateUsage =
    "usage: startup_gate.tool\n"
    "\n"
    "Runs the full start-up gate and prints its result as JSON; exit 0 when it\n"
    "passes, else 1.\n";
constexpr std::string_view kSmokeCheckUsage =
    "usage: smoke_check.tool\n"
    "\n"
    "Six read-only checks of the live state files, printed as JSON; exit 0 when\n"
    "none failed, else 1.\n";
constexpr std::string_view kLatencyMonitorUsage =
    "usage: latency_monitor.tool [--status] [--daily] [--sla MS]\n"
    "\n"
    "  --status   the monitor's status as JSON\n"
    "  --daily    writes the daily latency report\n"
    "  --sla MS   the latency objective in milliseconds\n";
// --verify-tls changes nothing, but its declaration in the table has to stay: without it, a script
// that still passes the option would have its command line refused. --upload likewise only names
// what happens by default, whereas --status keeps the run from sending anything.
constexpr std::string_view kUploadSchedulerUsage =
    "usage: upload_scheduler.tool [--tenant ID] [--status] [--upload] [--verify-tls]\n"
    "\n"
    "One anonymised trade upload to the data server.\n"
    "\n"
    "  --tenant ID   tenant (default \"default\")\n"
    "  --status      the upload status as JSON, nothing sent\n"
    "  --upload      upload (the default)\n"
    "  --verify-tls  accepted; TLS peers are always verified\n";
// The two pulls are separate, so --alerts fetches the risk alerts while a run without options
// fetches only the insight parameters.
constexpr std::string_view kStrategySyncUsage =
    "usage: strategy_sync.tool [--sync] [--alerts] [--daemon]\n"
    "\n"
    "  --sync    pulls the server's insight parameters once (the default)\n"
    "  --alerts  pulls the server's risk alerts once\n"
    "  --daemon  syncs on its schedule until stopped\n";
constexpr std::string_view kDataCleanerUsage =
    "usage: data_cleaner.tool --input FILE [--tenant ID] [--output-dir DIR]\n"
    "\n"
    "Cleans one uploaded batch of trades and prints the result as JSON.\n";
constexpr std::string_view kAnalyticsEngineUsage =
    "usage: analytics_engine.tool [--report daily|weekly] [--tenant ID]\n"
    "\n"
    "Prints the analytics report of the last 24 hours as JSON.\n";
// --save adds the storing and leaves the printed report in place, so a caller that reads the
// output can add the option without changing its parser.
constexpr std::string_view kQualityMonitorUsage =
    "usage: quality_monitor.tool [--tenant ID] [--hours N] [--save]\n"
    "\n"
    "Prints the data quality report of the last N hours (default 24) as JSON;\n"
    "--save also stores it.\n";
// The trade event is one argument, since --sanitize is declared with valued. JSON contains double
// quotes that a shell would strip, so the whole object has to be wrapped, for instance in single
// quotes as '{"volume": 0.1}'.
constexpr std::string_view kDataSecurityUsage =
    "usage: data_security.tool [--gen-key | --security-report | --sanitize JSON]\n"
    "\n"
    "  --gen-key          prints a new API key\n"
    "  --security-report  the security report of the last 24 hours as JSON\n"
    "  --sanitize JSON    prints the anonymised form of one trade event\n";
// The choices of --type are words behind one option, and the table declares only that a value
// follows. A word outside the list, such as "weekly", gets as far as the main, which has to deal
// with it.
constexpr std::string_view kReportGeneratorUsage =
    "usage: report_generator.tool [--type dashboard|daily|csv|all] [--tenant ID] [--days N]\n"
    "\n"
    "Writes the consumer's reports (default: all) and prints their paths.\n";
// --job is the scheduler's own way back into this tool: it starts a child process with that option
// for each task. Renaming the option or dropping its declaration from the table would therefore
// stop scheduled tasks from running, and not just change what a user types. --run is the one meant
// for starting a task by hand.
constexpr std::string_view kTaskSchedulerUsage =
    "usage: task_scheduler.tool [--run TASK | --status | --daemon | --job TASK]\n"
    "\n"
    "The consumer's scheduler: without options runs the tasks that are due.\n"
    "\n"
    "  --run TASK  runs one task now\n"
    "  --status    the tasks' status as JSON\n"
    "  --daemon    runs the due tasks until stopped\n"
    "  --job TASK  one attempt of a task (how the scheduler runs each as its child)\n";
constexpr std::string_view kStartupCheckUsage =
    "usage: startup_check.tool [--check NAME]\n"
    "\n"
    "Runs the start-up check table (or one check); exit 0 when none failed.\n";
// --prune counts the archives to keep and not those to remove: with 12 archives, --prune 5 removes
// the 7 oldest. Reading the number the other way round would cost backups.
constexpr std::string_view kAutoBackupUsage =
    "usage: auto_backup.tool [--list] [--prune N] [--label TEXT]\n"
    "\n"
    "Packs the engine's state into data/backups (default label \"manual\").\n"
    "\n"
    "  --list        the table of backups\n"
    "  --prune N     keeps the N newest archives\n"
    "  --label TEXT  the new backup's label\n";
// A report given alone is repaired from, so the shortest command line is the one that writes to
// the ledger. Two positional words are allowed in the table to make room for a word before the
// report: "look report.html" only prints, while "report.html" repairs.
constexpr std::string_view kParseMt5ReportUsage =
    "usage: parse_mt5_report.tool [--fix-ledger | --show | WORD] REPORT.html\n"
    "\n"
    "Reads the terminal's HTML trade report (always the last argument). With the\n"
    "report alone or --fix-ledger it repairs the trading ledger from it; with\n"
    "--show (or any other word before the report) it only prints the report's\n"
    "deals and positions.\n";
// One run covers one day, so a gap of three days takes three runs, each with its own --date.
constexpr std::string_view kRecoverLedgerFromSnapshotsUsage =
    "usage: recover_ledger_from_snapshots.tool --date YYYY-MM-DD [--dry-run]\n"
    "\n"
    "Rebuilds the day's closes from logs/position_snapshots into the trading\n"
    "ledger; --dry-run writes nothing.\n";
// Easily confused with sync_mt5_history: this one books missing closes into the trading ledger,
// while the other copies deals into the learning store. Only closes that the ledger lacks are
// added, so a second run straight after the first has nothing left to book.
constexpr std::string_view kLedgerSyncMt5HistoryUsage =
    "usage: ledger_sync_mt5_history.tool\n"
    "\n"
    "Asks the advisor for its deal history and books the closes the trading\n"
    "ledger lacks.\n";
// --rebuild empties the store before copying, and the copy reaches back only as far as --days. By
// this description, "--rebuild --days 7" leaves a store filled from one week, whatever it held
// before.
constexpr std::string_view kSyncMt5HistoryUsage =
    "usage: sync_mt5_history.tool [--days N] [--rebuild] [--watch] [--interval SECONDS]\n"
    "\n"
    "Copies the terminal's closed deals (default the last 90 days) into the\n"
    "learning store.\n"
    "\n"
    "  --rebuild           clears the store's trades, judgements and lessons first\n"
    "  --watch             syncs every --interval seconds (default 60) until stopped\n";
// The month in the file name starts a new log each month. Trades already logged are left out, so
// the tool can run as often as wanted without writing the same entry twice.
constexpr std::string_view kTradeInsightLoggerUsage =
    "usage: trade_insight_logger.tool\n"
    "\n"
    "Writes the closed trades not yet logged as Markdown entries of\n"
    "memory/trading-log-<YYYY-MM>.md.\n";
// The analysis is printed in both modes, so a run without --apply shows what is found while the
// rules stay as they are.
constexpr std::string_view kWeeklyRuleEvolutionUsage =
    "usage: weekly_rule_evolution.tool [--apply]\n"
    "\n"
    "Analyses the week's trading, signal and risk ledgers and prints the analysis;\n"
    "--apply also applies the rule changes (config/backups keeps the old rules).\n";
// This text and the next two belong to children of one parallel run. Each child answers with
// exactly one line of JSON, so a second line on standard output, even a harmless message, would
// break that agreement.
constexpr std::string_view kAnalysisTechnicalUsage =
    "usage: analysis_technical.tool\n"
    "\n"
    "The parallel analysis's technical child: one JSON line with the last quote.\n";
constexpr std::string_view kAnalysisSessionsUsage =
    "usage: analysis_sessions.tool\n"
    "\n"
    "The parallel analysis's session child: one JSON line with the session.\n";
constexpr std::string_view kAnalysisForecastUsage =
    "usage: analysis_forecast.tool\n"
    "\n"
    "The parallel analysis's forecast child: one JSON line.\n";
constexpr std::string_view kStrategyEvolutionUsage =
    "usage: strategy_evolution.tool [--analyze-only]\n"
    "\n"
    "The anti-overfitting strategy evolution; --analyze-only runs the model\n"
    "analysis of the stored report.\n";
// Three positional words are allowed because "governance KIND FILE" is the longest form; the other
// actions use one. The limit is shared, so "trade" with two extra words fits it too, and each
// action has to look at its own words.
constexpr std::string_view kDozuzaBridgeUsage =
    "usage: dozuza_bridge.tool trade | governance KIND FILE | weekly_review | goal_reports | autonomy_cycle\n"
    "\n"
    "The briefing layer's child: refreshes one brief.\n";
// --prune-dry-run is a flag of its own and not --prune with an addition, so the main tells the two
// apart by the full name. --interval matters only with --auto, where the default of 86400 seconds
// makes one cycle a day.
constexpr std::string_view kStrategyPoolUsage =
    "usage: strategy_pool.tool [--prune | --prune-dry-run | --evolve | --auto [--interval SECONDS]]\n"
    "\n"
    "The language-model strategy pool: without options, its summary.\n"
    "\n"
    "  --prune          removes the strategies that fail the pool's rules\n"
    "  --prune-dry-run  lists them only\n"
    "  --evolve         one evolution cycle\n"
    "  --auto           an evolution cycle every --interval seconds (default 86400)\n";
// The ids form one argument, separated by commas without spaces. In "--ids a, b" the shell would
// split off "b" as a separate word, and the entry declares no place for one.
constexpr std::string_view kStrategyArenaUsage =
    "usage: strategy_arena.tool [--bars FILE] [--ids a,b,...] [--budget SECONDS] [--leaderboard] [--reset]\n"
    "\n"
    "A tournament of the strategy plug-ins over a bar file.\n";
// Each action carries the strategy's id as its own value, so these are declared with valued and
// not as flags. --reason is one argument as well and needs quotes when it holds several words, as
// in --reason "low win rate".
constexpr std::string_view kStrategyRetirementUsage =
    "usage: strategy_retirement.tool [--evaluate ID] [--downgrade ID] [--retire ID] [--reason TEXT] [--list]\n"
    "\n"
    "Strategy retirement by hand; without options, the retired strategies.\n";
constexpr std::string_view kAutonomyLoopUsage =
    "usage: autonomy_loop.tool\n"
    "\n"
    "One autonomy cycle for tenant \"default\"; prints its result as JSON.\n";
// The table declares the keys of all the actions in one list, so "get-recent-trades --direction
// LONG" passes there and each action has to check its own keys. They use maybe_valued because a
// bare key counts as "true", which valued would not allow for. The action is the single positional
// word permitted. A new key needs a line here and a declaration in the table, and --data_source
// stays declared next to --data-source so that both spellings arrive.
constexpr std::string_view kAgentApiUsage =
    "usage: agent_api.tool [ACTION [--KEY VALUE ...]]\n"
    "\n"
    "The outside agent's command facade; without an action, the list of actions\n"
    "as JSON. The actions that take keys (a key without a value is \"true\"):\n"
    "\n"
    "  set-direction      --direction LONG|SHORT|NEUTRAL [--reason TEXT] [--confidence X]\n"
    "  run-offline-train  [--strategy NAME] [--data-source SOURCE] [--mode MODE]\n"
    "                     (also written --data_source)\n"
    "  get-recent-trades  [--limit N]\n"
    "  block-trading      [--reason TEXT]\n";
// One start makes one pass, so regular checking depends on something outside that starts the tool
// again and again. The two exceptions keep it from undoing a deliberate stop.
constexpr std::string_view kHealthWatchdogUsage =
    "usage: health_watchdog.tool\n"
    "\n"
    "One pass of the health watchdog: restarts the daemon when it is down (unless\n"
    "stopped by hand or by the kill switch).\n";
// This is more than a read: when the advisor's files are 61 s old, for example, the watchdog runs
// and may restart the daemon. --json changes only the printed form and does not switch that off.
constexpr std::string_view kHeartbeatCheckUsage =
    "usage: heartbeat_check.tool [--json]\n"
    "\n"
    "Prints the system summary (text, then JSON; --json: JSON only) and runs the\n"
    "health watchdog when the advisor's files are more than 60 s old.\n";
// The fixed UTC+8 stamp means that lines may carry another day than the machine's own clock: 20:30
// UTC on 31 December is stamped [01-01 04:30]. The stamp has no year, so lines from different
// years cannot be told apart by it.
constexpr std::string_view kHealthMonitorUsage =
    "usage: health_monitor.tool\n"
    "\n"
    "The system self-check: daemon, database lock, advisor bridge, volatility\n"
    "cache, position state and signal activity; restarts a daemon that is down.\n"
    "Its lines are stamped [MM-DD HH:MM] in UTC+8, whatever the machine's zone.\n";
// The dates are declared with valued and not numeric, since 2024-01-31 is not a number. --save
// also changes what comes out: the path is printed in place of the HTML, so a caller that pipes
// the page must leave it off.
constexpr std::string_view kHtmlReportUsage =
    "usage: html_report.tool --daily YYYY-MM-DD | --weekly YYYY-MM-DD [--save NAME]\n"
    "\n"
    "Prints the day's or the week's HTML report; --save stores it and prints its\n"
    "path.\n";
constexpr std::string_view kPositionMonitorUsage =
    "usage: position_monitor.tool [--watch] [--json] [--interval SECONDS]\n"
    "\n"
    "The terminal's positions; --watch repeats every --interval seconds (default 5)\n"
    "until stopped.\n";
// At 288 bars a full day, 60 days give at most 17,280 rows; market closures make the real count
// lower.
constexpr std::string_view kFetchMt5HistoryUsage =
    "usage: fetch_mt5_history.tool\n"
    "\n"
    "Writes 60 days of XAUUSD M5 bars from the terminal to a CSV file.\n";
// One positional word is allowed, so quotes for several symbols take one run each.
constexpr std::string_view kLivePriceUsage =
    "usage: live_price.tool [SYMBOL]\n"
    "\n"
    "Prints the live quote of SYMBOL (default XAUUSD) as JSON.\n";
// The options are named --input and --output, while the pipeline uses --input-path and
// --output-path. The two command lines cannot be swapped, even though both go from a request file
// to a signal file.
constexpr std::string_view kRunExecutorUsage =
    "usage: run_executor.tool --input REQUEST.json --output SIGNAL.json\n"
    "\n"
    "Runs the rule engine over one engine request and writes the signal.\n";
// Each line has to be a complete JSON object, so a file with one object indented over several
// lines does not fit this format.
constexpr std::string_view kForcePatchLedger2Usage =
    "usage: force_patch_ledger2.tool --from FILE\n"
    "\n"
    "Appends the closed trades of FILE (one JSON object a line) to the trading\n"
    "ledger.\n";
// Two table entries share this text and the same main, because the map compares names by case and
// would not find one spelling under the other. A change to one entry has to be made in both.
constexpr std::string_view kIntelligentCoordinatorUsage =
    "usage: intelligent_coordinator.tool (or IntelligentCoordinator.tool)\n"
    "\n"
    "The ledger watcher: journals per-strategy health every 10 s and files help\n"
    "requests; runs until stopped.\n";
// The counterpart of the ledger watcher, which files the requests that are answered here. It makes
// a single pass and ends, so requests filed later wait for the next start.
constexpr std::string_view kHelpResponderUsage =
    "usage: help_responder.tool\n"
    "\n"
    "Answers each pending help request once by tightening\n"
    "config/risk_governor_rules.json.\n";
constexpr std::string_view kMorningBriefingUsage =
    "usage: morning_briefing.tool\n"
    "\n"
    "Sums up yesterday's closes, asks the agent gateway for a briefing\n"
    "(logs/morning_briefing_latest.md) and pushes it to the chat targets.\n";
// Unlike in chat_tuning, --text is declared with rest_of_line, so the words need no quotes:
// "--text market closed early" is one notice. An option typed after it would become part of the
// words, so --text has to come last.
constexpr std::string_view kReviewNotifyUsage =
    "usage: review_notify.tool [--text WORDS...]\n"
    "\n"
    "Sends the review notices through the agent gateway; --text sends a plain\n"
    "notice of the words.\n";
constexpr std::string_view kSignalPusherUsage =
    "usage: signal_pusher.tool\n"
    "\n"
    "Queues one chat message for a recent high-confidence entry signal.\n";
constexpr std::string_view kExitOptimizerAgentUsage =
    "usage: exit_optimizer_agent.tool\n"
    "\n"
    "Asks the local model whether to close the open position; a CLOSE writes a\n"
    "close report into from_ea.\n";
constexpr std::string_view kGenerateAiAuditUsage =
    "usage: generate_ai_audit.tool\n"
    "\n"
    "Writes website/reports/daily_audit.html: the five newest closed trades,\n"
    "each with a model-written review.\n";

}  // namespace

// The table is a local static, built on the first call and shared by all later ones; C++
// guarantees that this happens once even when threads call together. Names are case-sensitive
// keys, and a duplicate name would silently leave only one entry. The braces follow one pattern:
// {{...}} declares options, {{...}, 2} adds a limit on positional words, {.max_words = 2} sets the
// limit alone, and an entry with just a main and a text declares neither. A new tool needs its
// header, its usage text and an entry here.
const std::map<std::string, Tool>& tool_table() {
  // Each entry: the tool's main, its usage, and the command line it
  // understands (options and at most how many positional words); a tool
  // declares every option its main reads, and nothing else reaches it.
  static const std::map<std::string, Tool> table = {
      {"skill_trading_memory",
       {core::trading_memory_tool_main, kTradingMemoryUsage,
        {{flag("--summary"), flag("--trades"), flag("--risks"), flag("--stats"), flag("--signals"),
          flag("--archive"), numeric("--days"), numeric("--limit")}}}},
      // Keep-alive of a terminal under Wine (the desktop of this system has none).
      {"mt5_reload_loop", {maintenance::mt5_reload_loop_tool_main, kMt5ReloadLoopUsage}},
      {"mt5_wake", {maintenance::mt5_wake_tool_main, kMt5WakeUsage, {{numeric("--interval"), flag("--once")}}}},
      // The legacy trading agent places orders: it runs only as its own tool.
      {"trading_agent",
       {maintenance::trading_agent_tool_main, kTradingAgentUsage, {{numeric("--cycles"), numeric("--interval")}}}},
      // Scripts an outside scheduler starts (one run each, the result printed).
      {"cron_autonomy_cycle", {maintenance::cron_autonomy_cycle_tool_main, kCronAutonomyCycleUsage}},
      {"cron_daily_summary", {maintenance::cron_daily_summary_tool_main, kCronDailySummaryUsage}},
      {"cron_weekly_report", {maintenance::cron_weekly_report_tool_main, kCronWeeklyReportUsage}},
      {"cron_weekend_full_backtest",
       {maintenance::cron_weekend_full_backtest_tool_main, kCronWeekendFullBacktestUsage}},
      {"bridge_watcher",
       {bridge::bridge_watcher_tool_main, kBridgeWatcherUsage,
        {{numeric("--poll-seconds"), flag("--once"), flag("-v"), flag("--verbose")}}}},
      // The command and its volume.
      {"mt5_client", {bridge::mt5_client_tool_main, kMt5ClientUsage, {.max_words = 2}}},
      {"trigger_ea_data_export", {bridge::trigger_ea_data_export_tool_main, kTriggerEaDataExportUsage}},
      {"tick_feed",
       {bridge::tick_feed_tool_main, kTickFeedUsage,
        {{numeric("--poll-ms"), flag("--status"), flag("--test-sources")}}}},
      {"stream_features",
       {bridge::stream_features_tool_main, kStreamFeaturesUsage, {{flag("--latency-stats"), numeric("--hours")}}}},
      {"market_interpreter", {market::market_interpreter_tool_main, kMarketInterpreterUsage}},
      // The role and the prompt.
      {"llm_router", {llm::llm_router_tool_main, kLlmRouterUsage, {.max_words = 2}}},
      {"signal_verifier", {llm::signal_verifier_tool_main, kSignalVerifierUsage, {{flag("--stats")}}}},
      {"garch_volatility", {market::garch_volatility_tool_main, kGarchVolatilityUsage, {{flag("--refresh")}}}},
      {"risk_manager", {risk::risk_manager_tool_main, kRiskManagerUsage, {{flag("--test")}}}},
      // The pipeline daemon with its own options (tests, benchmarks, the dashboard).
      {"pipeline",
       {[](const std::vector<std::string>& args) {
          // The lambda fits pipeline_main, which also wants the order path builder, to the
          // single-argument form the table stores. Whatever the pipeline does, a normal return
          // becomes exit code 0, so only an exception can signal a failure from here.
          pipeline::pipeline_main(args, build_order_path);
          return 0;
        },
        kPipelineUsage,
        {{valued("--input-path"), valued("--output-path"), valued("--source"), valued("--runtime-intent"),
          valued("--tenant-id"), valued("--symbol"), valued("--timeframe"), valued("--execution-mode"),
          valued("--execution-report-path"), numeric("--poll-seconds"), valued("--enable-incident-autofix"),
          flag("--once")}}}},
      {"session_analyzer", {market::session_analyzer_tool_main, kSessionAnalyzerUsage}},
      {"correlation_engine", {market::correlation_engine_tool_main, kCorrelationEngineUsage}},
      {"macro_calendar", {market::macro_calendar_tool_main, kMacroCalendarUsage}},
      // The gate answers an unusable application folder in its own JSON.
      {"startup_gate", {ops::startup_gate_tool_main, kStartupGateUsage, {}, true}},
      {"smoke_check", {ops::smoke_check_tool_main, kSmokeCheckUsage}},
      {"latency_monitor",
       {ops::latency_monitor_tool_main, kLatencyMonitorUsage, {{flag("--status"), flag("--daily"), numeric("--sla")}}}},
      {"upload_scheduler",
       {control::upload::upload_scheduler_tool_main, kUploadSchedulerUsage,
        {{valued("--tenant"), flag("--status"), flag("--upload"), flag("--verify-tls")}}}},
      {"strategy_sync",
       {control::strategy_sync_tool_main, kStrategySyncUsage, {{flag("--sync"), flag("--alerts"), flag("--daemon")}}}},
      // The server-side consumer of uploaded trades (its own process).
      {"data_cleaner",
       {control::consume::data_cleaner_tool_main, kDataCleanerUsage,
        {{valued("--input"), valued("--tenant"), valued("--output-dir")}}}},
      {"analytics_engine",
       {control::consume::analytics_engine_tool_main, kAnalyticsEngineUsage,
        {{valued("--report"), valued("--tenant")}}}},
      {"quality_monitor",
       {control::consume::quality_monitor_tool_main, kQualityMonitorUsage,
        {{valued("--tenant"), numeric("--hours"), flag("--save")}}}},
      {"data_security",
       {control::consume::data_security_tool_main, kDataSecurityUsage,
        {{flag("--gen-key"), flag("--security-report"), valued("--sanitize")}}}},
      {"report_generator",
       {control::consume::report_generator_tool_main, kReportGeneratorUsage,
        {{valued("--type"), valued("--tenant"), numeric("--days")}}}},
      {"task_scheduler",
       {control::consume::task_scheduler_tool_main, kTaskSchedulerUsage,
        {{valued("--run"), flag("--status"), flag("--daemon"), valued("--job")}}}},
      {"startup_check", {ops::startup_check_tool_main, kStartupCheckUsage, {{valued("--check")}}}},
      {"auto_backup",
       {maintenance::auto_backup_tool_main, kAutoBackupUsage,
        {{flag("--list"), numeric("--prune"), valued("--label")}}}},
      // The older command-line updater (check and apply in one run).
      {"updater",
       {maintenance::updater_tool_main, kUpdaterUsage, {{flag("--check"), flag("--update"), flag("--status"), flag("--rollback")}}}},
      // Trading-ledger repair and the terminal's deal history. The report is
      // the last word of parse_mt5_report; a word before it only parses.
      {"parse_mt5_report",
       {learning::parse_mt5_report_tool_main, kParseMt5ReportUsage,
        {{flag("--fix-ledger"), flag("--show")}, 2}}},
      {"recover_ledger_from_snapshots",
       {learning::recover_ledger_from_snapshots_tool_main, kRecoverLedgerFromSnapshotsUsage,
        {{valued("--date"), flag("--dry-run")}}}},
      {"ledger_sync_mt5_history", {learning::ledger_sync_mt5_history_tool_main, kLedgerSyncMt5HistoryUsage}},
      {"sync_mt5_history",
       {learning::sync_mt5_history_tool_main, kSyncMt5HistoryUsage,
        {{numeric("--days"), flag("--rebuild"), flag("--watch"), numeric("--interval")}}}},
      {"trade_insight_logger", {learning::trade_insight_logger_tool_main, kTradeInsightLoggerUsage}},
      {"weekly_rule_evolution",
       {evolution::weekly_rule_evolution_tool_main, kWeeklyRuleEvolutionUsage, {{flag("--apply")}}}},
      // The parallel analysis's child dimensions, one JSON line each.
      {"analysis_technical", {evolution::analysis_technical_tool_main, kAnalysisTechnicalUsage}},
      {"analysis_sessions", {evolution::analysis_sessions_tool_main, kAnalysisSessionsUsage}},
      {"analysis_forecast", {evolution::analysis_forecast_tool_main, kAnalysisForecastUsage}},
      {"strategy_evolution",
       {evolution::strategy_evolution_tool_main, kStrategyEvolutionUsage, {{flag("--analyze-only")}}}},
      // The briefing layer's child and command line (briefs, weekly review,
      // goal reports, one autonomy cycle): the action and its two words.
      {"dozuza_bridge", {evolution::briefing::dozuza_bridge_tool_main, kDozuzaBridgeUsage, {.max_words = 3}}},
      {"strategy_pool",
       {authoring::strategy_pool_tool_main, kStrategyPoolUsage,
        {{flag("--prune"), flag("--prune-dry-run"), flag("--evolve"), flag("--auto"), numeric("--interval")}}}},
      // The arena and retirement, run by hand.
      {"strategy_arena",
       {authoring::strategy_arena_tool_main, kStrategyArenaUsage,
        {{valued("--bars"), valued("--ids"), numeric("--budget"), flag("--leaderboard"), flag("--reset")}}}},
      {"strategy_retirement",
       {authoring::strategy_retirement_tool_main, kStrategyRetirementUsage,
        {{valued("--evaluate"), valued("--downgrade"), valued("--retire"), valued("--reason"), flag("--list")}}}},
      // One autonomy cycle for tenant "default".
      {"autonomy_loop", {authoring::autonomy_loop_tool_main, kAutonomyLoopUsage}},
      // Self-repair and the outside agent's command facade: the action, then
      // the keys of every action (each checks its own).
      {"agent_api",
       {agent_api_tool_main, kAgentApiUsage,
        {{maybe_valued("--direction"), maybe_valued("--reason"), maybe_valued("--confidence"),
          maybe_valued("--strategy"), maybe_valued("--data-source"), maybe_valued("--data_source"),
          maybe_valued("--mode"), maybe_valued("--limit")},
         1}}},
      {"health_watchdog", {health_watchdog_tool_main, kHealthWatchdogUsage}},
      {"heartbeat_check", {heartbeat_check_tool_main, kHeartbeatCheckUsage, {{flag("--json")}}}},
      {"health_monitor", {health_monitor_tool_main, kHealthMonitorUsage}},
      // The control server and its chat tuning command line.
      {"control_api",
       {control::control_api_main, kControlApiUsage,
        {{valued("--host"), numeric("--port"), valued("--token"), numeric("--rate-limit-per-minute"),
          numeric("--idempotency-ttl-seconds"), numeric("--webhook-max-skew-seconds"),
          numeric("--webhook-nonce-ttl-seconds")}}}},
      {"chat_tuning",
       {control::chat_tuning_tool_main, kChatTuningUsage,
        {{valued("--role"), valued("--channel"), valued("--text"), valued("--approved"), valued("--tenant-id")}}}},
      // Maintenance tools started by hand or by the operating system's scheduler.
      {"html_report",
       {maintenance::html_report_tool_main, kHtmlReportUsage,
        {{valued("--daily"), valued("--weekly"), valued("--save")}}}},
      {"position_monitor",
       {maintenance::position_monitor_tool_main, kPositionMonitorUsage,
        {{flag("--watch"), flag("--json"), numeric("--interval")}}}},
      {"fetch_mt5_history", {maintenance::fetch_mt5_history_tool_main, kFetchMt5HistoryUsage}},
      // The symbol.
      {"live_price", {maintenance::live_price_tool_main, kLivePriceUsage, {.max_words = 1}}},
      {"run_executor",
       {maintenance::run_executor_tool_main, kRunExecutorUsage, {{valued("--input"), valued("--output")}}}},
      {"force_patch_ledger2",
       {maintenance::force_patch_ledger2_tool_main, kForcePatchLedger2Usage, {{valued("--from")}}}},
      // The ledger watcher (under both of its names) and the help responder.
      {"IntelligentCoordinator", {maintenance::intelligent_coordinator_tool_main, kIntelligentCoordinatorUsage}},
      {"intelligent_coordinator", {maintenance::intelligent_coordinator_tool_main, kIntelligentCoordinatorUsage}},
      {"help_responder", {maintenance::help_responder_tool_main, kHelpResponderUsage}},
      // The agent gateway's briefing, review notices and signal pushes.
      {"morning_briefing", {maintenance::morning_briefing_tool_main, kMorningBriefingUsage}},
      {"review_notify", {maintenance::review_notify_tool_main, kReviewNotifyUsage, {{rest_of_line("--text")}}}},
      {"signal_pusher", {maintenance::signal_pusher_tool_main, kSignalPusherUsage}},
      // The local model's exit decision and the model-written audit page.
      {"exit_optimizer_agent", {maintenance::exit_optimizer_agent_tool_main, kExitOptimizerAgentUsage}},
      {"generate_ai_audit", {maintenance::generate_ai_audit_tool_main, kGenerateAiAuditUsage}},
  };
  // Returning a reference avoids copying the map, and the static keeps it valid until the program
  // shuts down. Since nothing can change the map after it is built, a caller may also hold on to a
  // reference to a single entry.
  return table;
}

}  // namespace pelmora::app
