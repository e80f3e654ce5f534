// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "app/entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "app/services.hpp"
#include "core/app_paths.hpp"
#include "core/lang_manager.hpp"
#include "core/trading_types.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/open_files.hpp"
#include "base/process_exit.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "app/coordinator_services.hpp"
#include "app/process_end.hpp"
#include "dashboard/dashboard_main.hpp"
#include "llm/llm_config.hpp"
#include "llm/runtime_advisor.hpp"
#include "dashboard/server/daemon_control.hpp"
#include "dashboard/server/training_routes.hpp"
#include "dashboard/status/governance_views.hpp"
#include "evolution/briefing/briefing.hpp"
#include "evolution/briefing/briefing_files.hpp"
#include "evolution/governance_snapshot.hpp"
#include "evolution/param_flow.hpp"
#include "evolution/runtime_rules_derivation.hpp"
#include "evolution/offline_training.hpp"
#include "evolution/parallel_analysis.hpp"
#include "evolution/strategy_evolution.hpp"
#include "maintenance/install_tree.hpp"
#include "maintenance/updater.hpp"
#include "ops/startup_gate.hpp"
#include "pipeline/pipeline_main.hpp"
#include "base/log.hpp"

namespace pelmora::app {

namespace {

constexpr int kBoxWidth = 42;
constexpr std::string_view kToolSuffix = ".tool";

bool has(const std::vector<std::string>& argv, std::string_view flag) {
  return std::find(argv.begin(), argv.end(), flag) != argv.end();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The named mutex "Global\Pelmora_Launcher" exists only on Windows: off
// Windows every launch is the first holder, and the dashboard's own lock
// decides between two dashboards.
bool acquire_early_singleton() { return true; }

// The application folder the daemon runs in: the configured one in both run
// kinds (a development run without an override gets the code folder), so the
// daemon and the dashboard always share one folder.
fs::path runtime_app_dir() { return core::get_app_dir(); }

struct Console {
  std::ostream& out;
  std::ostream& err;
};

// The gate's verdict for the daemon launch: nothing when it may go on, else
// the mode and reasons to show.
std::optional<std::pair<std::string, std::string>> gate_block(const Json& result) {
  const bool ok = result.is_object() && result.contains("ok") && result["ok"].is_boolean() && result["ok"].get<bool>();
  if (ok) return std::nullopt;
  std::string mode;
  std::string reasons;
  if (result.is_object()) {
    if (auto it = result.find("runtime_mode"); it != result.end() && !it->is_null()) mode = base::py_str(*it);
    if (auto it = result.find("failures"); it != result.end() && it->is_array()) {
      std::vector<std::string> first;
      for (const auto& f : *it) {
        if (first.size() == 3) break;
        first.push_back(base::py_str(f));
      }
      reasons = base::join(first, "; ");
    }
  }
  if (mode.empty()) mode = "BOOTSTRAP_REPAIR";
  if (reasons.empty()) reasons = "runtime startup gate blocked daemon launch";
  return std::make_pair(mode, reasons);
}

// The language of the gate's boxes: the language setting (PMR_LANG, else
// Chinese).
std::string box_language() { return core::configured_language(); }

int run_daemon_pipeline(const EntryDeps& d, Console& con) {
  launcher_log("--daemon-pipeline detected, running pipeline.main() directly");
  if (!base::env_is_one("PMR_RUNTIME_GATE_PASSED")) {
    Json result;
    try {
      fs::path app = bind_runtime_app_dir(runtime_app_dir());
      result = d.startup_gate(app, app, static_cast<long>(::getpid()));
    } catch (const std::exception& e) {
      launcher_log(std::string("--daemon-pipeline gate failed before launch: ") + e.what());
      show_error(con.err, "Trading Runtime Guard Failed",
                 core::in_language(box_language(), "msg.gate.guardFailed", Json{{"error", e.what()}},
                                   std::string("交易运行时启动保护检查失败。\n\n错误: ") + e.what() +
                                       "\n\n请从主界面重新启动。"));
      return 2;
    }
    if (auto block = gate_block(result)) {
      const auto& [mode, reasons] = *block;
      launcher_log("--daemon-pipeline blocked by runtime gate mode=" + mode + ": " + reasons);
      show_error(con.err, "Trading Runtime Blocked",
                 core::in_language(box_language(), "msg.gate.blocked", Json{{"mode", mode}, {"reasons", reasons}},
                                   "交易运行时未通过启动保护。\n\n当前状态: " + mode + "\n原因: " + reasons +
                                       "\n\n请先从主界面完成修复后再启动交易运行。"));
      return 2;
    }
  }
  fs::path app = bind_runtime_app_dir(runtime_app_dir());
  fs::create_directories(app / "data" / "inbox");
  fs::create_directories(app / "data" / "outbox");
  try {
    d.pipeline_main(pipeline_argument_set(app));
  } catch (const std::exception& e) {
    launcher_log(std::string("pipeline.main() crashed: ") + e.what());
    con.err << "pipeline.main() crashed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

bool names_tool(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return false;
  return base::ends_with_ci(fs::path(argv[1]).filename().string(), kToolSuffix);
}

bool asks_for_help(const std::vector<std::string>& argv) {
  return std::any_of(argv.begin() + std::min<std::size_t>(1, argv.size()), argv.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

// `--version`: the VERSION file the executable ships with (its
// installation's resource folder; the source tree's in a development run).
// The engine and every tool answer with this one line.
int print_version(Console& con) {
  const fs::path file = core::is_installed_build() ? core::resource_dir() / "VERSION"
                                                   : core::code_root() / "resources" / "VERSION";
  const auto text = base::read_text(file);
  const std::string version = text ? base::trim(*text) : std::string();
  if (version.empty()) {
    con.err << "PelmoraEngine: no version: " << file.string() << " is missing or empty" << std::endl;
    return 1;
  }
  con.out << "PelmoraEngine " << version << std::endl;
  return 0;
}

// The first line of a tool's usage ("usage: <name>.tool ..."); a tool
// without a usage text is named alone.
std::string usage_line(const Tool& tool, std::string_view name) {
  if (tool.usage.empty()) return "usage: " + std::string(name) + std::string(kToolSuffix);
  return std::string(tool.usage.substr(0, tool.usage.find('\n')));
}

// A tool's answer to `--help` or `-h`: its usage on standard output, exit 0,
// with nothing looked up, written or started; the tool never runs.
int tool_help(const Tool& tool, std::string_view name, Console& con) {
  if (tool.usage.empty()) {
    con.out << usage_line(tool, name) << "\n" << std::flush;
  } else {
    con.out << tool.usage << std::flush;
  }
  return 0;
}

int run_tool(const std::vector<std::string>& argv, const EntryDeps& d, Console& con) {
  fs::path script = fs::absolute(argv[1]);
  std::string file = script.filename().string();
  launcher_log("Subprocess script detected, running " + file + " directly");
  std::string name = file.substr(0, file.size() - kToolSuffix.size());
  auto it = d.tools.find(name);
  if (it == d.tools.end()) {
    std::string msg = "Unknown tool '" + name + "': no tool of that name is built into this executable";
    launcher_log(msg);
    con.err << msg << std::endl;
    return 2;
  }
  const Tool& tool = it->second;
  const std::vector<std::string> given(argv.begin() + 2, argv.end());
  try {
    // The whole line is the tool's and is checked before anything else: a
    // word the tool does not know (an engine mode among them) or a mistyped
    // number refuses it, beside `--help` and `--version` too.
    CheckedLine checked = check_tool_line(tool.line, given);
    if (!checked.refusal.empty()) {
      const std::string line = file + ": " + checked.refusal + "; " + usage_line(tool, name);
      launcher_log(line);
      con.err << line << std::endl;
      return 2;
    }
    if (asks_for_help(argv)) return tool_help(tool, name, con);
    if (has(given, "--version")) return print_version(con);
    std::vector<std::string> args{script.string()};
    args.insert(args.end(), checked.args.begin(), checked.args.end());
    // The folder the tool reads and writes, the one the installation's
    // daemon uses: named first, on the error stream, so that a tool's own
    // output (often one JSON document) stays as it is.
    std::string folder_error;
    try {
      const fs::path folder = core::get_storage_root();
      con.err << "Pelmora folder: " << folder.string() << std::endl;
    } catch (const std::exception& e) {
      folder_error = e.what();
    }
    if (!folder_error.empty()) {
      const std::string line = file + ": the Pelmora folder " + core::app_dir_location().string() +
                               " cannot be used: " + folder_error;
      launcher_log(line);
      if (!tool.answers_without_folder) {
        con.err << line << std::endl;
        return 1;
      }
      con.err << "Pelmora folder: " << core::app_dir_location().string() << " (cannot be used: " << folder_error
              << ")" << std::endl;
    }
    return tool.main(args);
  } catch (const std::exception& e) {
    launcher_log("Subprocess script " + file + " failed: " + e.what());
    con.err << file << ": " << e.what() << std::endl;
    return 1;
  }
}

int start_engine(const std::vector<std::string>& argv, const EntryDeps& d, Console& con) {
  try {
    con.out << "  Starting engine... " << std::flush;
    int port = display_gui_port();
    con.out << "Dashboard: http://127.0.0.1:" << port << "\n\n" << std::flush;
    launcher_log("Starting gui_backend.main() on port " + std::to_string(port));
    d.dashboard_main(argv);
    return 0;
  } catch (const base::Interrupted&) {
    launcher_log("KeyboardInterrupt — shutting down");
    con.out << "\n  Shutting down...\n" << std::flush;
    return 0;
  } catch (const std::exception& e) {
    launcher_log(std::string("Engine start failed: ") + e.what());
    show_error(con.out, "Engine Start Failed",
               std::string("The trading engine could not start.\n\nError: ") + e.what() +
                   "\n\nStartup log: " + startup_log_path().string() +
                   "\n\nPlease try reinstalling or contact support.");
    return 1;
  }
}

// The modes of the command line, for `--help` and for a refused argument.
constexpr std::string_view kModes =
    "Usage: PelmoraEngine [mode]\n"
    "\n"
    "Modes:\n"
    "  (none)                         the dashboard on GUI_HOST:GUI_PORT (default 0.0.0.0:18790)\n"
    "  --engine-instance              the dashboard, opening no browser and not starting the daemon\n"
    "  --daemon-pipeline              the pipeline daemon, after the start-up gate\n"
    "  --watchdog                     keeps one --engine-instance dashboard running\n"
    "  --run-macro                    one macro-direction run\n"
    "  --advisor                      the console adviser on standard input\n"
    "  --auto --train [options]       the offline training child\n"
    "  --analyze                      the parallel analysis and the parameter adviser\n"
    "  --run-evo, --model <name>      the anti-overfitting evolution\n"
    "  --analyze-only                 the evolution's model analysis of the stored report\n"
    "  --run-briefing                 the morning briefing once\n"
    "  --run-notify [--text <words>]  the review notifier once, or a plain notice of the words\n"
    "  --version                      the version of this executable\n"
    "  -h, --help                     this text\n"
    "\n"
    "Tools: PMR_SUBPROCESS=1 PelmoraEngine <name>.tool [options], <name> one of:\n";

// An update's check of a new executable waits for this first line.
static_assert(kModes.starts_with(maintenance::kProgramAnswer));

std::string usage_text(const std::map<std::string, Tool>& tools) {
  std::string out(kModes);
  std::string line = " ";
  for (const auto& [name, tool] : tools) {
    if (line.size() + 1 + name.size() > 78) {
      out += line + "\n";
      line = " ";
    }
    line += " " + name;
  }
  if (line.size() > 1) out += line + "\n";
  return out;
}


// The first argument of a command line that names no mode: every argument is
// then one the executable does not know (a mode reads its own options).
// A tool's name comes first and the rest of the line is the tool's, so a line
// naming a tool has no mode of the engine's in it.
std::optional<std::string> unknown_argument(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return std::nullopt;
  if (names_tool(argv)) return argv[1];
  const auto mode = [](const std::string& a) {
    return a == "--advisor" || a == "--analyze-only" ||
           std::find(base::DAEMON_SUBPROCESS_FLAGS.begin(), base::DAEMON_SUBPROCESS_FLAGS.end(), a) !=
               base::DAEMON_SUBPROCESS_FLAGS.end();
  };
  if (std::any_of(argv.begin() + 1, argv.end(), mode)) return std::nullopt;
  return argv[1];
}

int run_modes(const std::vector<std::string>& argv, const EntryDeps& d, Console& con) {
  Json first_four = Json::array();
  for (size_t i = 0; i < argv.size() && i < 4; ++i) first_four.push_back(argv[i]);
  launcher_log(std::string("Launcher started, frozen=") + (core::is_installed_build() ? "True" : "False") +
               ", argv=" + base::py_repr(first_four));
  const bool child_marker = base::env_is_one(base::SUBPROCESS_MARKER);

  // A tool reads its own options; everywhere else `--help` prints the modes,
  // `--version` the version, and an argument no mode knows is refused: it
  // never starts a server.
  if (!(child_marker && names_tool(argv))) {
    if (asks_for_help(argv)) {
      con.out << usage_text(d.tools) << std::flush;
      return 0;
    }
    if (has(argv, "--version")) return print_version(con);
    if (const auto unknown = unknown_argument(argv)) {
      launcher_log("Unknown argument refused: " + *unknown);
      con.err << "PelmoraEngine: unknown argument '" << *unknown << "'";
      if (names_tool(argv)) con.err << " (a tool runs as PMR_SUBPROCESS=1 PelmoraEngine <name>.tool)";
      con.err << "\n\n" << usage_text(d.tools) << std::flush;
      return 2;
    }
  }

  // A line that names a tool is the tool's alone: its words never choose a
  // mode of the engine.
  if (child_marker && names_tool(argv)) return run_tool(argv, d, con);

  if (has(argv, "--daemon-pipeline")) return run_daemon_pipeline(d, con);

  // The console adviser is a job of its own: no launcher banner, no
  // single-instance check.
  if (has(argv, "--advisor")) {
    d.dashboard_main(argv);
    return 0;
  }

  if (is_daemon_subprocess(argv)) {
    launcher_log("Daemon subprocess detected, skipping early singleton and launcher UI");
    d.dashboard_main(argv);
    return 0;
  }

  if (child_marker) {
    launcher_log("Subprocess marker detected without script/daemon flags — clearing stale marker and continuing");
    base::unset_env(base::SUBPROCESS_MARKER);
  }

  if (!d.acquire_early_singleton()) {
    launcher_log("Early singleton check failed — another GUI instance is already launching");
    return 0;
  }

  con.out << banner_text() << std::flush;
  return start_engine(argv, d, con);
}

// A model the installation knows: one an agent role is bound to, or a
// "provider/model" id of a configured provider.
bool known_analysis_model(std::string_view model) {
  const Json roles = llm::load_agent_models();
  if (roles.is_object()) {
    for (const Json& record : roles) {
      if (record.is_object() && base::json_text_or(record, "model") == model) return true;
    }
  }
  const llm::ProviderForModel resolved = llm::resolve_provider_for_model(model);
  return resolved.provider.has_value() && resolved.record.has_value() && !resolved.model.empty();
}

}  // namespace

fs::path startup_log_path() {
  fs::path dir = fs::path(base::home_dir()) / "Pelmora" / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / "launcher.log";
}

void launcher_log(std::string_view message) {
  try {
    std::string line = "[" + base::fmt_local(base::now(), "%Y-%m-%dT%H:%M:%S") + "] " + std::string(message) + "\n";
    base::append_text(startup_log_path(), line);
  } catch (...) {
    // Silent by design: a start-up log line that cannot be written is ignored.
  }
}

bool is_daemon_subprocess(const std::vector<std::string>& argv) {
  return std::any_of(argv.begin(), argv.end(), [](const std::string& a) {
    return std::find(base::DAEMON_SUBPROCESS_FLAGS.begin(), base::DAEMON_SUBPROCESS_FLAGS.end(), a) !=
           base::DAEMON_SUBPROCESS_FLAGS.end();
  });
}

fs::path bind_runtime_app_dir(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) abs = folder;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs;
  base::set_env("CASKELT_APP_DIR", resolved.string());
  return resolved;
}

std::vector<std::string> pipeline_argument_set(const fs::path& app_dir) {
  return {"pipeline",
          "--source", "ea_feed",
          "--runtime-intent", "live_trade",
          "--tenant-id", "default",
          "--execution-mode", std::string(to_text(ExecutionMode::ea_bridge)),
          "--symbol", "XAUUSD",
          "--timeframe", std::string(to_text(Timeframe::m5)),
          "--input-path", (app_dir / "data" / "inbox" / "request.json").string(),
          "--output-path", (app_dir / "data" / "outbox" / "signal.json").string(),
          "--execution-report-path", (app_dir / "data" / "inbox" / "execution_report.json").string(),
          "--poll-seconds", "2",
          "--enable-incident-autofix", "true"};
}

int display_gui_port() { return dashboard::gui_port_from_env(); }

std::string banner_text() {
  std::string title = std::string(8, ' ') + "Pelmora";
  title += std::string(kBoxWidth - title.size(), ' ');
  return "\n"
         "  ╔" + repeat("═", kBoxWidth) + "╗\n"
         "  ║" + title + "║\n"
         "  ╚" + repeat("═", kBoxWidth) + "╝\n"
         "\n";
}

void show_error(std::ostream& out, std::string_view title, std::string_view message) {
  // Off Windows (and outside an installed build) there is no message box.
  out << "\n  [" << title << "] " << message << "\n\n" << std::flush;
}

// The governance views' collaborators this build has: the auto-governance
// snapshot and cycle, the phase readiness, the briefing layer's stored
// briefs, runtime rules and design contract, and the evolution coordinator
// with its operations; the shadow-payload builder stays the stand-in.
static void install_governance() {
  dashboard::GovernanceServices s = dashboard::standin_governance_services();
  s.auto_governance_snapshot = [] { return evolution::load_auto_governance_snapshot(core::get_app_dir()); };
  s.auto_governance_cycle = [](const std::string& source) {
    return evolution::run_auto_governance_cycle(core::get_app_dir(), "default", source);
  };
  s.phase_readiness = [] { return evolution::build_phase_readiness(); };
  s.governance_brief = [](const std::string& kind) { return evolution::briefing::load_governance_brief(kind); };
  s.runtime_rules = [] { return evolution::load_derived_runtime_rules(false); };
  s.system_design_contract = [] { return evolution::briefing::load_system_design_contract(); };
  s.schedule_brief_refresh = [](const std::string& kind, const Json& payload) {
    evolution::briefing::schedule_governance_brief_refresh(kind, payload);
  };
  add_coordinator_services(s);
  dashboard::install_governance_services(s);
}

EntryDeps default_entry_deps() {
  EntryDeps d;
  d.pipeline_main = [](const std::vector<std::string>& argv) { pipeline::pipeline_main(argv, build_order_path); };
  d.dashboard_main = [](const std::vector<std::string>& argv) {
    dashboard::install_advisor_console(llm::advisor_console_main);
    // The dashboard starts the pipeline daemon as this executable in its
    // daemon role.
    dashboard::install_daemon_command([] {
      return std::vector<std::string>{core::executable_path().string(), "--auto", "--daemon-pipeline"};
    });
    dashboard::install_training_job([](const std::vector<std::string>& job_argv) {
      return evolution::offline_training_main(job_argv);
    });
    dashboard::install_analysis_job([](const std::vector<std::string>& job_argv) {
      return evolution::parallel_analysis_main(job_argv, std::cout);
    });
    dashboard::install_evolution_job([](const std::vector<std::string>& job_argv) {
      const auto has = [&](const char* f) { return std::find(job_argv.begin(), job_argv.end(), f) != job_argv.end(); };
      if (has("--analyze-only") && !has("--run-evo") && !has("--model"))
        return evolution::run_analyze_only(std::cout);
      return evolution::strategy_evolution_main(std::cout);
    });
    dashboard::install_training_model_catalogue(known_analysis_model);
    install_governance();
    dashboard::dashboard_main(argv);
  };
  d.startup_gate = [](const fs::path& root, const fs::path& app, long pid) {
    return ops::run_runtime_startup_gate(root, app, pid);
  };
  d.tools = tool_table();
  d.acquire_early_singleton = acquire_early_singleton;
  return d;
}

int run_entry(const std::vector<std::string>& argv, const EntryDeps& d) {
  Console con{d.out ? *d.out : std::cout, d.err ? *d.err : std::cerr};
  try {
    return run_modes(argv, d, con);
  } catch (const base::ExitRequest& e) {
    // A handed-over main ended the process with its own code.
    if (!e.message().empty()) con.err << e.message() << std::endl;
    return e.code();
  } catch (const base::Interrupted&) {
    launcher_log("KeyboardInterrupt");
    return 130;
  } catch (const std::exception& e) {
    launcher_log(std::string("Unhandled failure: ") + e.what());
    con.err << "PelmoraEngine: " << e.what() << std::endl;
    return 1;
  }
}

int run_entry(int argc, char** argv) {
  // A new executable that an update staged is swapped in by the dashboard's
  // own start (dashboard_main), never by a tool, a job or the daemon.
  // Every role may serve or hold many files: the soft open-file limit goes
  // up to the hard one before anything opens.
  base::raise_open_file_limit();
  install_services();
  std::vector<std::string> args(argv, argv + argc);
  // A role that returns while a background thread of its own still runs (a
  // daemon stopped during a macro refresh) ends its stores and leaves
  // without the exit's destructors.
  return end_process(run_entry(args, default_entry_deps()));
}

}  // namespace pelmora::app
