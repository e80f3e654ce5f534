/*
 * Checks how the pipeline's command line becomes a PipelineOptions, and which exit code a refused
 * line asks for. Accepted lines are parsed directly and compared field by field. Refused ones go
 * through a helper that turns the thrown base::ExitRequest into a number, so no case ends the test
 * process. Most argument lists start from the two required paths, which leaves the extra arguments
 * as the one thing under test.
 */
#include "pipeline/pipeline_main.hpp"

#include <gtest/gtest.h>

#include "base/process_exit.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

std::vector<std::string> with_paths(std::vector<std::string> extra) {
  std::vector<std::string> argv = {"pipeline", "--input-path", "in.json", "--output-path", "out.json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Drops the parsed options, since only the outcome matters here. Any exception other than
// ExitRequest passes through and fails the calling test.
int exit_code_of(const std::vector<std::string>& argv) {
  try {
    parse_pipeline_args(argv);
  } catch (const base::ExitRequest& e) {
    return e.code();
  }
  // Parsing returned normally. -1 equals neither 2 nor 0, so a bad line that is accepted fails its
  // check.
  return -1;
}

TEST(PipelineArgs, DefaultsWithOnlyTheRequiredPaths) {
  PipelineOptions o = parse_pipeline_args(with_paths({}));
  EXPECT_EQ(o.input_path, "in.json");
  EXPECT_EQ(o.output_path, "out.json");
  EXPECT_EQ(o.source, "file");
  EXPECT_EQ(o.runtime_intent, "offline_train");
  EXPECT_EQ(o.tenant_id, "");
  EXPECT_EQ(o.symbol, "");
  EXPECT_EQ(o.timeframe, "M5");
  EXPECT_EQ(o.execution_mode, "file");
  EXPECT_EQ(o.execution_report_path, "");
  EXPECT_EQ(o.poll_seconds, 2.0);
  EXPECT_TRUE(o.enable_incident_autofix);
  EXPECT_FALSE(o.once);
}

TEST(PipelineArgs, LiveArgumentSetIsAccepted) {
  // Mixes both spellings of a value, "--symbol XAUUSD" and "--poll-seconds=0.5", and ends with
  // --once, which takes none.
  PipelineOptions o = parse_pipeline_args(with_paths(
      {"--source", "ea_feed", "--runtime-intent", "live_trade", "--tenant-id", "default", "--execution-mode",
       "ea_bridge", "--symbol", "XAUUSD", "--timeframe", "M5", "--execution-report-path", "/a/r.json",
       "--poll-seconds=0.5", "--enable-incident-autofix", "false", "--once"}));
  EXPECT_EQ(o.source, "ea_feed");
  EXPECT_EQ(o.runtime_intent, "live_trade");
  EXPECT_EQ(o.execution_mode, "ea_bridge");
  EXPECT_EQ(o.execution_report_path, "/a/r.json");
  EXPECT_EQ(o.poll_seconds, 0.5);
  EXPECT_FALSE(o.enable_incident_autofix);
  EXPECT_TRUE(o.once);
}

TEST(PipelineArgs, BadCommandLinesAreUsageErrors) {
  // The first two rows each lack one required path, so they are written out without with_paths.
  const std::vector<std::vector<std::string>> bad = {
      {"pipeline", "--output-path", "o"},
      {"pipeline", "--input-path", "i"},
      with_paths({"--source", "web"}),
      with_paths({"--runtime-intent", "live"}),
      with_paths({"--execution-mode", "paper"}),
      with_paths({"--poll-seconds", "soon"}),
      with_paths({"--poll-seconds", "-1"}),
      with_paths({"--poll-seconds", "nan"}),
      with_paths({"--tenant-id", "../other"}),
      with_paths({"--symbol", "XAU/USD"}),
      with_paths({"--unknown"}),
  };
  for (const auto& argv : bad) {
    SCOPED_TRACE(argv.back());
    EXPECT_EQ(exit_code_of(argv), 2);
  }
  EXPECT_EQ(exit_code_of({"pipeline", "--help"}), 0);
}

TEST(PipelineArgs, IncidentAutofixReadsOnlyItsTrueWords) {
  // Case and outer spaces are ignored, yet "y" reads as false and is no usage error: an
  // ExitRequest would escape this loop and fail the test.
  const std::pair<std::string, bool> cases[] = {{"Yes", true},  {"ON", true},    {"1", true},   {" true ", true},
                                                {"y", false},   {"false", false}, {"", false}, {"0", false}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE("'" + text + "'");
    EXPECT_EQ(parse_pipeline_args(with_paths({"--enable-incident-autofix", text})).enable_incident_autofix, want);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
