// The signal verifier in the built executable: one decision cycle
// (`pipeline.tool --once`) against a running advisor stand-in, with the risk
// manager bound to a fake provider on 127.0.0.1, and the verifier's tool.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "key_level_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Adds a fake model provider to the base fixture. A test first sets the model's answer, then
// starts the advisor, then runs one cycle, since the cycle runs to its end inside run_once() and
// leaves no moment to change the answer.
class VerifierProcess : public KeyLevelProcess {
 protected:
  void SetUp() override {
    KeyLevelProcess::SetUp();
    // The provider's address is known only at run time, so the configuration is written for each
    // test. The provider key and the model id together form the name "fakeai/risk" that the role
    // binding below refers to.
    const Json providers = {{"providers",
                             {{"fakeai", {{"baseUrl", provider.base_url() + "/v1"},
                                          {"api", "openai-completions"},
                                          {"apiKey", "sk-fake-verifier-0123456789"},
                                          {"models", Json::array({Json{{"id", "risk"}}})}}}}}};
    testing::write_file(app() / "config" / "llm_providers.json", providers.dump(2));
    testing::write_file(app() / "config" / "agent_models.json",
                        Json::array({Json{{"role", "风险管理员"}, {"model", "fakeai/risk"}}}).dump(2));
  }
  // The answer is set as the server's fallback, so it does not depend on the request path. The
  // JSON is wrapped in a code fence, so the verifier has to unwrap it before it can read the
  // verdict.
  void model_answers(const std::string& verdict, const std::string& alignment) {
    const std::string text = "```json\n" +
                             Json{{"verdict", verdict}, {"reasoning", "fake model"}, {"risk_flags", Json::array()},
                                  {"regime_alignment", alignment}, {"momentum_signal", "STABLE"},
                                  {"anomaly_detected", false}}
                                 .dump() +
                             "\n```";
    provider.set_fallback(
        {200, Json{{"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump()});
  }
  // Blocks until the process ends, then returns the signal file it wrote. The relative output path
  // is read back under app(), so the tool has to resolve it to that place.
  Json run_once() {
    const std::vector<std::string> argv{PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", "unused.json",
                                        "--output-path", "data/outbox/signal.json", "--source", "ea_feed",
                                        "--runtime-intent", "live_trade", "--execution-mode", "ea_bridge",
                                        "--execution-report-path", "data/inbox/execution_report.json", "--once"};
    base::SpawnOptions o;
    o.env = &env;
    o.cwd = root();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 90;
    const auto r = base::run(argv, o);
    // EXPECT is needed here because gtest's ASSERT macros work only in functions that return void;
    // the message carries the tool's error output.
    EXPECT_EQ(r.returncode, 0) << r.err;
    return testing::read_json_file(app() / "data/outbox/signal.json");
  }
  // Looks in both the outgoing folder and the archive, so a request that was already moved away
  // still counts. The error code makes a folder that does not exist count as empty instead of
  // throwing.
  std::size_t requests_written() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const fs::path dir : {bridge() / "to_ea", app() / "data/bridge/archive"})
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().ends_with(".request.json")) ++n;
    return n;
  }
  // The rollout record's verifier fields of the cycle.
  static Json verification(const Json& envelope) {
    // A cycle without a rollout record, or without the verifier's part in it, gives null; the
    // tests therefore check is_object() before they read fields.
    return envelope.value("_rollout", Json::object()).value("llm_verification", Json());
  }
  // A state file that is missing or unreadable gives an empty list, the same as an advisor that
  // answered nothing.
  Json advisor_answered() const {
    return base::read_json(bridge() / "advisor_sim_state.json").value_or(Json::object()).value("answered", Json::array());
  }

  testing::FakeHttpServer provider;
};

TEST_F(VerifierProcess, ModelRejectStopsTheOpeningSignal) {
  model_answers("REJECT", "NEUTRAL");
  start_advisor({});
  const Json envelope = run_once();
  // Shows that the model was really asked. Without it, the empty request count below could also
  // come from a cycle that never reached the verifier.
  EXPECT_GE(provider.requests().size(), 1u);
  EXPECT_EQ(requests_written(), 0u) << envelope.dump();
  EXPECT_TRUE(advisor_answered().empty());
  const Json v = verification(envelope);
  ASSERT_TRUE(v.is_object()) << envelope.dump();
  // The record keeps the model's own word apart from the outcome: REJECT becomes VETO here, and
  // CONFIRM becomes GO in the next test.
  EXPECT_EQ(v["stage2_llm_verdict"], "REJECT");
  EXPECT_EQ(v["final_verdict"], "VETO");
}

TEST_F(VerifierProcess, ModelConfirmSendsAndFillsTheOrder) {
  model_answers("CONFIRM", "ALIGNED");
  start_advisor({});
  const Json envelope = run_once();
  EXPECT_EQ(envelope["execution_report"]["status"], "FILLED") << envelope.dump();
  EXPECT_EQ(advisor_answered().size(), 1u);
  const Json v = verification(envelope);
  ASSERT_TRUE(v.is_object()) << envelope.dump();
  EXPECT_EQ(v["stage2_llm_verdict"], "CONFIRM");
  EXPECT_EQ(v["final_verdict"], "GO");
  // get<double>() throws when a value is missing or null, so a record without both confidences
  // fails here too.
  EXPECT_GT(v["calibrated_confidence"].get<double>(), v["original_confidence"].get<double>());  // ALIGNED adds
}

// Runs the tool on a new app directory with no provider configured, so the statistics have to come
// out as zeros and not as an error.
TEST(SignalVerifierTool, PrintsTheStatisticsOrTheReadyLine) {
  testing::AppDirFixture dirs;
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", dirs.home().string()},
                   {"PELMORA_APP_DIR", dirs.app_dir().string()},
                   {"PMR_SUBPROCESS", "1"}};
  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 60;
  const auto stats = base::run({PELMORA_ENGINE_PATH, "signal_verifier.tool", "--stats"}, o);
  ASSERT_EQ(stats.returncode, 0) << stats.err;
  // The output is compared as text, so number types matter: the success rate has to print as 0.0
  // and the counts as 0.
  const Json fresh = {{"total_verifications", 0}, {"cache_size", 0}, {"llm_success_rate", 0.0},
                      {"feedback", {{"samples", 0}}}};
  EXPECT_EQ(stats.out, fresh.dump(2) + "\n");
  const auto ready = base::run({PELMORA_ENGINE_PATH, "signal_verifier.tool"}, o);
  ASSERT_EQ(ready.returncode, 0) << ready.err;
  EXPECT_EQ(ready.out, "LLMVerifier ready. Use get_llm_verifier() in your code.\n");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
