// The training operations: start and stop with the pid file, the analysis
// and evolution jobs with their model check, time-out and single flight,
// and the training status view.
#include "dashboard/server/training_routes.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>

#include "base/clock.hpp"
#include "base/subprocess.hpp"
#include "dashboard/status/training_store.hpp"
#include "evolution/training_gate.hpp"
#include "status_folders.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Drives the training operations inside the test process against a temporary installation. The
// fixture swaps the gate and the job hooks for fakes that read its members, so a test sets
// `gate_`, `trainers_` or `job_script_`, calls an operation, then checks the answer, the recorded
// calls and the files on disk. `trainers_` plays the process table: clearing it lets a trainer die
// without touching its pid or status file. Analysis and evolution jobs, unlike the trainer start,
// run as real shell children.
bool has_pair(const Args& argv, const std::string& flag, const std::string& value) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag && argv[i + 1] == value) return true;
  }
  return false;
}

class TrainingRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = test_status::fix_status_folders(tmp_ / "app", tmp_ / "repo");
    // A view cached by an earlier test would take the place of the warming answer that the status
    // test expects first.
    _reset_training_status_cache();
    evolution::TrainingServices s = evolution::training_services();
    // `gate_` is read at the time of the call, so a test can close the gate after SetUp; the
    // counter shows whether a start got as far as the gate.
    s.evaluate_readiness = [this](bool, const Json&, const std::string&) {
      ++readiness_calls_;
      return gate_;
    };
    s.read_quality_snapshot = [] { return Json::object(); };
    s.review_state = [](const Json&, const Json&) { return Json::object(); };
    s.public_review_state = [](const Json&) { return Json{{"reviewReady", false}}; };
    s.child_command = [](const evolution::TrainingOptions& o) { return evolution::training_child_command(o); };
    install_training_services(s);
    TrainingJobs j = default_training_jobs();
    // Nothing is run: the command line is recorded and a new pid is marked as live, 4000001 for
    // the first start and 4000002 for the second.
    j.spawn_training = [this](const Args& argv) {
      spawned_.push_back(argv);
      trainers_.insert(next_pid_);
      return next_pid_++;
    };
    j.is_training_process = [this](pid_t pid) { return trainers_.count(pid) > 0; };
    j.process_exists = [this](pid_t pid) { return trainers_.count(pid) > 0; };
    // The model is only recorded; what runs is `job_script_`, read when the command is built, so
    // each job can be given its own script.
    j.analysis_command = [this](const std::string& model) {
      models_.push_back(model);
      return Args{"/bin/sh", "-c", job_script_};
    };
    // Both kinds of job share one recorder, so an analysis followed by an evolution leaves two
    // entries in `models_`.
    j.evolution_command = j.analysis_command;
    install_training_jobs(j);
  }
  // The hooks hold a pointer to this fixture, and calling one after the fixture is destroyed would
  // be undefined, so they must be replaced here.
  void TearDown() override {
    install_training_jobs(std::nullopt);
    install_training_services(std::nullopt);
    install_training_model_catalogue(nullptr);
    test_status::release_status_folders();
  }
  Json status() const { return testing::read_json_file(training_status_file()); }

  testing::TempDir tmp_;
  RuntimeFolders folders_;
  Json gate_{{"ready_for_training", true}, {"blocked_reasons", Json::array()}, {"snapshot_id", "q1"}};
  int readiness_calls_ = 0;
  std::vector<Args> spawned_;
  std::set<pid_t> trainers_;
  pid_t next_pid_ = 4000001;
  std::vector<std::string> models_;
  std::string job_script_ = "exit 0";
};

TEST_F(TrainingRoutes, StartsWithThePresetAndReusesTheLastChoices) {
  const Json started = start_training(Json{{"dataset", "gc_f_15m_30d"}, {"model", "hybrid-ensemble"}});
  ASSERT_EQ(started["success"], true) << started;
  EXPECT_EQ(started["message"], "Training started");
  EXPECT_EQ(started["activeDataset"], "GC=F \u00b7 30d \u00b7 15m \u00b7 Yahoo Finance");
  EXPECT_EQ(started["analysisModel"], DEFAULT_ANALYSIS_MODEL);
  ASSERT_EQ(spawned_.size(), 1u);
  const Args& argv = spawned_[0];
  EXPECT_TRUE(has_pair(argv, "--days", "30") && has_pair(argv, "--interval", "15m") && has_pair(argv, "--symbol", "GC=F"));
  EXPECT_TRUE(std::find(argv.begin(), argv.end(), "--train") != argv.end());
  EXPECT_EQ(testing::read_file(training_pid_file()), std::to_string(started["pid"].get<long long>()));
  Json s = status();
  EXPECT_EQ(s["isTraining"], true);
  EXPECT_EQ(s["totalEpochs"], 81);
  EXPECT_EQ(s["trainingEngine"]["datasetId"], "gc_f_15m_30d");
  EXPECT_EQ(s["autoPilotStage"], "training_running");
  EXPECT_EQ(s["qualitySnapshotId"], "q1");

  // A live trainer: refused before the gate, nothing changes.
  const std::string before = testing::read_file(training_status_file());
  EXPECT_EQ(start_training(Json()), (Json{{"success", false}, {"message", "Training already running"}}));
  EXPECT_EQ(readiness_calls_, 1);
  EXPECT_EQ(testing::read_file(training_status_file()), before);

  // Once it ended, a start without a body takes the last data set and model.
  trainers_.clear();
  // The pid file still names 4000001, which is no longer live and so does not block the start. The
  // default preset is 5m over 10 days; 15m and 30 days can only come from the record of the first
  // run.
  ASSERT_EQ(start_training(Json())["success"], true);
  ASSERT_EQ(spawned_.size(), 2u);
  EXPECT_TRUE(has_pair(spawned_[1], "--interval", "15m") && has_pair(spawned_[1], "--days", "30"));
}

TEST_F(TrainingRoutes, BlockedGateWritesTheBlockedStatusAndStartsNothing) {
  gate_ = Json{{"ready_for_training", false}, {"blocked_reasons", {"closure_coverage_low"}}};
  const Json answer = start_training(Json{{"dataset", "gc_f_5m_30d"}});
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["message"], "Training blocked by quality gate");
  EXPECT_EQ(answer["blockedReasons"], Json::array({"closure_coverage_low"}));
  EXPECT_EQ(answer["statusFile"], training_status_file().string());
  EXPECT_TRUE(spawned_.empty());
  EXPECT_FALSE(fs::exists(training_pid_file()));
  const Json s = status();
  EXPECT_EQ(s["blocked"], true);
  EXPECT_EQ(s["isTraining"], false);

  // With no hook set at all, the start answers with a refusal that carries the reason instead of
  // letting an exception out.
  install_training_services(evolution::TrainingServices{});
  EXPECT_EQ(start_training(Json()),
            (Json{{"success", false}, {"message", "Training gate check failed: TRAINING_SERVICES_UNAVAILABLE"}}));
}

// Apart from a real stop there are three outcomes: no pid file is a success, a pid that names no
// process or is not a number is a failure, and a live process of another kind is a success that
// removes the file.
TEST_F(TrainingRoutes, StopChecksThatThePidIsTheTrainer) {
  EXPECT_EQ(stop_training(), (Json{{"success", true}, {"message", "Training not running"}}));

  // The child ended by itself: the pid names no process; the file stays.
  testing::write_file(training_pid_file(), "4999999");
  const Json gone = stop_training();
  EXPECT_EQ(gone["success"], false);
  EXPECT_NE(gone["error"].get<std::string>().find("No such process"), std::string::npos);
  EXPECT_TRUE(fs::exists(training_pid_file()));

  testing::write_file(training_pid_file(), "abc");
  EXPECT_EQ(stop_training()["success"], false);

  // A live process that is not the trainer (real process check) is left
  // alone; its stale pid file goes.
  install_training_jobs(default_training_jobs());
  base::SpawnOptions o;
  o.out = base::Stdio::null();
  base::Child sleeper = base::popen({"sleep", "30"}, o);
  testing::write_file(training_pid_file(), std::to_string(sleeper.pid()));
  EXPECT_EQ(stop_training(), (Json{{"success", true}, {"message", "Training not running"}}));
  EXPECT_FALSE(fs::exists(training_pid_file()));
  EXPECT_FALSE(sleeper.poll().has_value());
  sleeper.kill();
  sleeper.wait();
}

TEST_F(TrainingRoutes, StopTerminatesTheTrainerAndRecordsIt) {
  base::SpawnOptions o;
  o.out = base::Stdio::null();
  base::Child trainer = base::popen({"sleep", "30"}, o);
  // This entry is all that makes the sleep pass as the trainer; the signal it then gets is real.
  trainers_.insert(trainer.pid());
  testing::write_file(training_pid_file(), std::to_string(trainer.pid()));
  EXPECT_EQ(stop_training(), (Json{{"success", true}, {"message", "Training stopped"}}));
  // A negative result is the signal that ended the child, so this tells SIGTERM from a harder
  // kill.
  EXPECT_EQ(trainer.wait(), -SIGTERM);
  EXPECT_FALSE(fs::exists(training_pid_file()));
  const Json s = status();
  EXPECT_EQ(s["isTraining"], false);
  EXPECT_EQ(s["autoPilotStage"], "stopped");
  EXPECT_EQ(s["autoPilotEnabled"], false);
}

TEST_F(TrainingRoutes, ModelsReachTheChildOnlyWhenKnownAndNeverAsAFlag) {
  // The catalogue accepts `--daemon`, so that case shows that a flag is refused even when it is a
  // known name. It compares exact text, so ` openai/gpt-x ` gets through only because the blanks
  // are trimmed before the lookup.
  install_training_model_catalogue([](std::string_view m) { return m == "openai/gpt-x" || m == "--daemon"; });
  struct Case {
    std::string asked;
    std::string passed;
  } cases[] = {
      {"--daemon-pipeline", std::string(DEFAULT_ANALYSIS_MODEL)},
      {"--daemon", std::string(DEFAULT_ANALYSIS_MODEL)},
      {"made/up", std::string(DEFAULT_ANALYSIS_MODEL)},
      {" openai/gpt-x ", "openai/gpt-x"},
      {"", std::string(DEFAULT_ANALYSIS_MODEL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    models_.clear();
    const Json a = analyze_training(Json{{"model", c.asked}});
    const Json e = evolve_training_candidate(Json{{"model", c.asked}});
    EXPECT_EQ(models_, (std::vector<std::string>{c.passed, c.passed}));
    EXPECT_EQ(a["model"], c.passed);
    EXPECT_EQ(e["model"], c.passed);
  }
  // The start stores only a checked model, which the autopilot's evolution
  // later passes on.
  ASSERT_EQ(start_training(Json{{"model", "--daemon-pipeline"}})["analysisModel"], DEFAULT_ANALYSIS_MODEL);
  EXPECT_EQ(status()["analysisModel"], DEFAULT_ANALYSIS_MODEL);
}

// On success the report is the trimmed output after the report heading, which drops the progress
// line; without a heading, as with `done`, it is the whole output. On failure stderr becomes the
// error, and if that is empty each kind of job has its own fixed message; stdout still comes back
// as the report.
TEST_F(TrainingRoutes, JobAnswersFromTheChildsOutput) {
  struct Case {
    std::string script;
    bool evolve;
    Json want;  // the keys checked
  } cases[] = {
      {"printf '[strategy_evolution] 仅执行 LLM 深度分析...\\nLLM 分析报告:\\n 买入理由充分 \\n'", false,
       Json{{"success", true}, {"report", "买入理由充分"}}},
      {"echo partial; exit 1", false,
       Json{{"success", false}, {"error", "暂无足够的数据供模型分析,请先运行回测训练。"}, {"report", "partial"}}},
      {"echo 'not available' >&2; exit 1", false, Json{{"success", false}, {"error", "not available"}}},
      {"exit 1", true, Json{{"success", false}, {"error", "策略进化执行失败"}, {"report", ""}}},
      {"echo done", true, Json{{"success", true}, {"message", "训练进化建议已生成"}, {"report", "done"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    job_script_ = c.script;
    const Json answer = c.evolve ? evolve_training_candidate(Json()) : analyze_training(Json());
    for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(answer[it.key()], it.value()) << answer;
  }
}

TEST_F(TrainingRoutes, JobPastTheLimitIsKilledAndASecondOneRefused) {
  testing::EnvGuard env;
  env.set("GUI_TRAINING_JOB_TIMEOUT_SEC", "1.5");
  const fs::path marker = tmp_ / "started";
  // `$$` is the pid of the shell, and `exec` keeps it for the sleep, so the marker names the very
  // process the time-out must kill.
  job_script_ = "echo $$ > '" + marker.string() + "'; exec sleep 60";
  // The analysis blocks its caller until the job ends, so it needs its own thread for the second
  // call to overlap it.
  auto first = std::async(std::launch::async, [] { return analyze_training(Json()); });
  // The shell creates the file before it writes the pid, so existence alone is not enough. Once
  // the pid is there the first command has been built, and `job_script_` can change without
  // affecting it.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 20.0));
  EXPECT_EQ(analyze_training(Json())["error"], "analysis already running");
  // The other kind is not held up by it.
  job_script_ = "exit 0";
  EXPECT_EQ(evolve_training_candidate(Json())["success"], true);
  const Json answer = first.get();
  EXPECT_EQ(answer["success"], false);
  EXPECT_NE(answer["error"].get<std::string>().find("timed out"), std::string::npos) << answer;
  const std::string child = testing::read_file(marker);
  // Signal 0 only asks whether the pid exists. A killed child that nobody waited for would still
  // exist, so this also shows that it was reaped.
  EXPECT_NE(::kill(std::stoi(child), 0), 0);  // the child is gone
  EXPECT_EQ(analyze_training(Json())["success"], true);
}

TEST_F(TrainingRoutes, StatusViewSettlesAnAbandonedRunAndWarmsFirst) {
  const Json warming = get_training_status(false);
  EXPECT_EQ(warming["warming"], true);
  EXPECT_EQ(warming["success"], true);
  EXPECT_EQ(warming["stale"], true);
  // The refresher's build replaces it.
  ASSERT_TRUE(testing::wait_until([] { return !get_training_status(false).contains("warming"); }, 20.0));

  // A trainer that died before writing its end.
  ASSERT_EQ(start_training(Json())["success"], true);
  trainers_.clear();
  const Json view = get_training_status(true);
  EXPECT_EQ(view["isTraining"], false);
  EXPECT_EQ(view["autoPilotLastError"], kTrainerDiedError);
  EXPECT_EQ(view["qualityGate"]["snapshot_id"], "q1");  // recomputed: no current snapshot
  EXPECT_EQ(view["readyForTraining"], true);
  EXPECT_EQ(view["approvalSummary"], (Json{{"reviewReady", false}, {"hasEffectiveParams", false}}));
  EXPECT_TRUE(view.contains("snapshot_id"));
  EXPECT_TRUE(view["source_versions"].contains("training_status"));
  // Once only: a later error is not written over again.
  Json s = status();
  s["autoPilotLastError"] = "";
  _write_training_status_payload(s);
  EXPECT_FALSE(settle_abandoned_training_status());
}

TEST_F(TrainingRoutes, MetricsFreshness) {
  const fs::path status_file = training_status_file();
  const fs::path gov = folders_.logs_dir / "auto_governance_status_latest.json";
  // Not training, status 20 minutes old, governance newer.
  _write_training_status_payload(Json{{"winRate", 40.0}, {"totalTrades", 5}});
  // The time is set back after the write, because writing would make the file new again. The newer
  // governance figures, 30 trades and 61.0, then replace the recorded 5 and 40.0.
  fs::last_write_time(status_file, fs::file_time_type::clock::now() - std::chrono::minutes(20));
  testing::write_file(gov, R"({"evidence": {"aggregateMetrics": {"closed_trades": 30, "win_rate_pct": 61.0}}})");
  Json v = _build_training_status_payload();
  EXPECT_EQ(v["metricsSource"], "auto_governance");
  EXPECT_EQ(v["metricsStale"], false);
  EXPECT_EQ(v["totalTrades"], 30);
  EXPECT_EQ(v["winRate"], 61.0);

  // Fresh status with nothing won, no summaries at all.
  fs::remove(gov);
  // Even a record written just now counts as stale when it holds no trades and no summary can
  // supply figures; the drawdown is then left out, not set to zero.
  _write_training_status_payload(Json{{"winRate", 0.0}, {"totalTrades", 0}});
  v = _build_training_status_payload();
  EXPECT_EQ(v["metricsSource"], "training_status");
  EXPECT_EQ(v["metricsStale"], true);
  EXPECT_FALSE(v.contains("drawdown"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
