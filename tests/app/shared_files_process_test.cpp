// Every shared file a lock guards, written by two processes at once as the
// daemon, the dashboard, a second control server or a training job would:
// nothing either of them wrote is lost, and what must happen once happens
// once. Each row starts two processes on one application folder, released
// together, and checks the files when both have ended.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "base/bounded_json.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "bridge/pending_close.hpp"
#include "control/upload/upload_files.hpp"
#include "control/upload/uploader.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/effective_params.hpp"
#include "evolution/param_flow.hpp"
#include "support/test_support.hpp"
#include "support/two_processes.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

constexpr int kTickets = 200;
constexpr int kEdits = 100;

// One line per item a process did, in a file of its own.
void note(const fs::path& dir, int who, const std::string& item) {
  std::ofstream(dir / ("done_" + std::to_string(who) + ".txt"), std::ios::app) << item << "\n";
}
std::vector<std::string> noted(const fs::path& dir, int who) {
  std::vector<std::string> out;
  std::ifstream in(dir / ("done_" + std::to_string(who) + ".txt"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
Json read_object(const fs::path& path) {
  auto read = base::read_bounded_json(path);
  return read.value && read.value->is_object() ? *read.value : Json::object();
}

// Items that both processes noted, and items that neither did.
void expect_each_once(const fs::path& dir, int count, const std::string& what) {
  std::multiset<std::string> all;
  for (int who : {0, 1})
    for (const auto& item : noted(dir, who)) all.insert(item);
  int twice = 0, never = 0;
  for (int i = 1; i <= count; ++i) {
    const auto n = all.count(std::to_string(i));
    twice += n > 1;
    never += n == 0;
  }
  EXPECT_EQ(twice, 0) << what << " done by both processes";
  EXPECT_EQ(never, 0) << what << " done by neither";
}

struct SharedFile {
  const char* name;
  std::function<void(const fs::path& dir)> prepare;
  std::function<void(const fs::path& dir, int who)> work;
  std::function<void(const fs::path& dir)> check;
};

const SharedFile kSharedFiles[] = {
    // Two control servers (or the daemon and one) closing the same 200
    // positions: each ticket is claimed, and so sent, by one of them; then
    // each lets its claims go while claiming new tickets, and the file ends
    // with exactly the new claims.
    {"close claims",
     [](const fs::path&) {},
     [](const fs::path& dir, int who) {
       std::vector<int> won;
       for (int t = 1; t <= kTickets; ++t) {
         if (bridge::claim_close(t, "close_" + std::to_string(who) + "_" + std::to_string(t), "control_server"))
           continue;
         won.push_back(t);
         note(dir, who, std::to_string(t));
       }
       for (int t : won) {
         bridge::release_close(t);
         (void)bridge::claim_close(1000 * (who + 1) + t, "next_" + std::to_string(t), "exit_pass");
       }
     },
     [](const fs::path& dir) {
       expect_each_once(dir, kTickets, "a close");
       const Json claims = read_object(core::agent_state_path().parent_path() / "pending_close.json");
       std::set<std::string> want;
       for (int who : {0, 1})
         for (const auto& t : noted(dir, who)) want.insert(std::to_string(1000 * (who + 1) + std::stoi(t)));
       std::set<std::string> have;
       for (const auto& [key, value] : claims.items()) have.insert(key);
       EXPECT_EQ(have, want) << "claims lost or released claims back";
     }},
    // The dashboard's and the chat's edits of the effective parameters
    // (every writer goes through update_effective_file): all kept.
    {"effective parameters",
     [](const fs::path&) {},
     [](const fs::path&, int who) {
       for (int i = 0; i < kEdits; ++i)
         if (!core::update_effective_file([&](Json& file) { file["edit_" + std::to_string(who) + "_" + std::to_string(i)] = i; }))
           throw std::runtime_error("edit " + std::to_string(i) + " not written");
     },
     [](const fs::path&) {
       const Json file = read_object(core::effective_config_path());
       int missing = 0;
       for (int who : {0, 1})
         for (int i = 0; i < kEdits; ++i) missing += !file.contains("edit_" + std::to_string(who) + "_" + std::to_string(i));
       EXPECT_EQ(missing, 0) << "edits lost";
     }},
    // The upload cycle queueing failed batches while another process's
    // retry pass rewrites the queue: every queued batch stays.
    {"upload retry queue",
     [](const fs::path&) {},
     [](const fs::path&, int who) {
       if (who == 0) {
         for (int i = 0; i < kEdits; ++i) control::upload::enqueue_retry("batch_" + std::to_string(i), {Json{{"i", i}}}, "offline");
         return;
       }
       control::upload::DataServerSettings nowhere;
       nowhere.upload_base_url = "http://127.0.0.1:9";  // nothing listens: a record due is kept
       for (int pass = 0; pass < kEdits; ++pass) control::upload::process_retry_queue("t1", nowhere, std::nullopt, 1000);
     },
     [](const fs::path&) {
       std::set<std::string> queued;
       for (const Json& r : control::upload::read_retry_queue()) queued.insert(base::json_text_or(r, "batch_id"));
       int missing = 0;
       for (int i = 0; i < kEdits; ++i) missing += !queued.count("batch_" + std::to_string(i));
       EXPECT_EQ(missing, 0) << "queued batches lost";
     }},
    // Two approvals of the same waiting suggestions (the dashboard and the
    // coordinator): each suggestion is promoted once.
    {"parameter flow",
     [](const fs::path& dir) {
       fs::create_directories(dir / "suggestions");
       for (int i = 1; i <= kEdits; ++i)
         base::write_text(dir / "suggestions" / (std::to_string(i) + ".json"),
                          base::dump_line(Json{{"params", Json{{"min_confidence", 60 + i % 20}}}}));
     },
     [](const fs::path& dir, int who) {
       for (int i = 1; i <= kEdits; ++i) {
         try {
           evolution::promote_suggestion_to_effective(dir / "suggestions" / (std::to_string(i) + ".json"),
                                                      "approver_" + std::to_string(who));
           note(dir, who, std::to_string(i));
         } catch (const evolution::FlowFileMissing&) {
           // The other process promoted it first.
         }
       }
     },
     [](const fs::path& dir) { expect_each_once(dir, kEdits, "a promotion"); }},
};

TEST(SharedFilesAcrossProcesses, TwoWritersAtOnceLoseNothingAndDoNothingTwice) {
  for (const SharedFile& row : kSharedFiles) {
    SCOPED_TRACE(row.name);
    testing::AppDirFixture dirs;
    testing::TempDir work;
    row.prepare(work.path());
    EXPECT_EQ(testing::run_in_two_processes([&](int who) { row.work(work.path(), who); }), "");
    row.check(work.path());
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
