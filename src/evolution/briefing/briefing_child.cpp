// The briefing layer's model pass, its child process and the tool that the
// child (or an outside scheduler) runs.
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/bounded_json.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "evolution/briefing/briefing.hpp"
#include "evolution/briefing/briefing_files.hpp"
#include "evolution/briefing/weekly_review.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::evolution::briefing {

namespace briefing_child_detail {

// One mutex guards both hooks below. As function-local statics, the mutex and the hooks are built
// on first use, so installing a hook while other globals are still being initialized finds them
// ready.
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
ChildStarter& child_starter() {
  static ChildStarter s;
  return s;
}
AutonomyCycleRunner& autonomy_runner() {
  static AutonomyCycleRunner r;
  return r;
}

}  // namespace briefing_child_detail

// Cuts from the first "{" to the last "}", so prose or a code fence around the object is dropped:
// `Result: {"a":1} done` is parsed as `{"a":1}`. Two separate objects end up in one span, which is
// not valid JSON, and the reply is then refused by the throw.
Json parse_agent_reply(const std::string& reply) {
  const auto first = reply.find('{');
  const auto last = reply.rfind('}');
  if (first != std::string::npos && last != std::string::npos && last > first) {
    const base::BoundedJson parsed = base::parse_bounded_json(std::string_view(reply).substr(first, last - first + 1));
    if (parsed.value && parsed.value->is_object()) return *parsed.value;
  }
  throw std::runtime_error("Unable to parse LLM output: " + base::utf8_truncate(reply, 400));
}

Json run_briefing_agent(const std::string& session_id, const std::string& prompt, int timeout_s) {
  // The session id does not reach the model; it only picks the role. "gold-dozuza-macro-context"
  // gets the trend analyst, while ids such as "gold-dozuza-trade-factors" get the risk manager.
  const std::string_view role =
      session_id.find("macro-context") != std::string::npos ? llm::ROLE_TREND_ANALYST : llm::ROLE_RISK_MANAGER;
  llm::LlmOptions options;
  options.temperature = 0.1;
  options.max_tokens = 1500;
  options.timeout_s = timeout_s;
  const std::string reply = base::trim(llm::call_llm(role, prompt, options));
  if (reply.empty()) throw std::runtime_error("LLM returned empty output");
  return parse_agent_reply(reply);
}

// The child is this same executable, with the tool name ahead of the action.
// dozuza_bridge_tool_main counts from that name: the action is args[1], and for governance the
// kind is args[2] and the payload path args[3].
std::vector<std::string> briefing_child_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv{core::executable_path().string(), "dozuza_bridge.tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void start_detached_child(const std::vector<std::string>& argv) {
  base::SpawnOptions o;
  o.cwd = core::get_app_dir();
  // With all three streams on null, the error line that dozuza_bridge_tool_main prints is lost for
  // a child started here; a failed pass shows only in the brief's own error field.
  o.in = base::Stdio::null();
  o.out = base::Stdio::null();
  o.err = base::Stdio::null();
  o.new_session = true;
  base::Child child = base::popen(argv, o);
  // Nobody waits for the child's result; this thread only reaps it when it
  // ends, so it never lingers as a zombie.
  std::thread([c = std::move(child)]() mutable { c.wait(); }).detach();
}

ChildStarter set_child_starter(ChildStarter starter) {
  std::lock_guard lock(briefing_child_detail::hooks_mutex());
  return std::exchange(briefing_child_detail::child_starter(), std::move(starter));
}

// True means only that the start did not throw, not that the refresh worked. The starter is copied
// under the lock and called after its release, so a starter that itself calls set_child_starter
// does not deadlock.
bool spawn_briefing_child(const std::vector<std::string>& args) {
  ChildStarter starter;
  {
    std::lock_guard lock(briefing_child_detail::hooks_mutex());
    starter = briefing_child_detail::child_starter();
  }
  try {
    const auto argv = briefing_child_command(args);
    if (starter)
      starter(argv);
    else
      start_detached_child(argv);
    return true;
  } catch (const std::exception& e) {
    // The previous brief stays in place; the next view build schedules again.
    base::log_warning_once(std::string("[briefing] child not started: ") + e.what());
    return false;
  }
}

void install_autonomy_cycle_runner(AutonomyCycleRunner runner) {
  std::lock_guard lock(briefing_child_detail::hooks_mutex());
  briefing_child_detail::autonomy_runner() = std::move(runner);
}

int dozuza_bridge_tool_main(const std::vector<std::string>& args) {
  const std::string action = args.size() > 1 ? args[1] : std::string();
  try {
    if (action == "trade") {
      // Forced, because scheduling allows a child from 90 s of age while an unforced refresh
      // returns early up to 120 s: at 100 s the child would otherwise do nothing.
      refresh_trade_post_event_snapshots(true);
    } else if (action == "governance") {
      if (args.size() < 4) return 0;
      refresh_governance_brief(args[2], read_brief_json(args[3]));
    } else if (action == "weekly_review") {
      refresh_weekly_review(true);
    } else if (action == "goal_reports") {
      refresh_goal_progress_reports();
    } else if (action == "autonomy_cycle") {
      AutonomyCycleRunner runner;
      {
        std::lock_guard lock(briefing_child_detail::hooks_mutex());
        runner = briefing_child_detail::autonomy_runner();
      }
      if (!runner) throw std::runtime_error("the autonomy cycle is not available in this build");
      runner("default", "dozuza_bridge");
    }
    // An unknown or empty action matches no branch and also ends here with 0; only an exception
    // gives exit code 1.
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "dozuza_bridge " << action << " failed: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace pelmora::evolution::briefing
