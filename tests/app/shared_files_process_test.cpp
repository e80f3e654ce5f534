// Every shared file a lock guards, written by two processes at once as the
// daemon, the dashboard, a second control server or a training job would:
// nothing either of them wrote is lost, and what must happen once happens
// once. Each row starts two processes on one application folder, released
// together, and checks the files when both have ended.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/bounded_json.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "bridge/pending_close.hpp"
#include "control/upload/upload_files.hpp"
#include "control/upload/uploader.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/effective_params.hpp"
#include "dashboard/strategies/runtime_params.hpp"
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
// Both processes meet here before going on: each marks its arrival and
// waits for the other's mark (a minute at most, then it fails).
void meet(const fs::path& dir, int who, const std::string& where) {
  std::ofstream(dir / (where + "_" + std::to_string(who)));
  const fs::path other = dir / (where + "_" + std::to_string(1 - who));
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!fs::exists(other)) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the other process never reached " + where);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
    // positions: each ticket is claimed, and so sent, by one of them. When
    // both are through, each lets its claims go (their reports came) while
    // claiming new tickets, and the file ends with exactly the new claims.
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
       meet(dir, who, "claimed");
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
       int lost = 0, back = 0;
       for (const auto& t : want) lost += !claims.contains(t);
       for (const auto& [key, value] : claims.items()) back += !want.count(key);
       EXPECT_EQ(lost, 0) << "claims lost";
       EXPECT_EQ(back, 0) << "released claims back";
     }},
    // The effective parameters: the dashboard's apply-best route rewrites
    // the file keeping the scheduler record as it finds it on disk, while
    // another process edits that record through the writer training, the
    // parameter flow and the insight sync use. Every edit of the record
    // stays, and so does the route's last result.
    {"effective parameters",
     [](const fs::path&) {},
     [](const fs::path&, int who) {
       const fs::path best = core::get_data_dir() / "offline" / "best_params.json";
       for (int i = 0; i < kEdits; ++i) {
         if (who == 0) {
           base::atomic_write_json(best, Json{{"best_params", Json{{"round", i}}}, {"stats", Json::object()}});
           const Json applied = dashboard::apply_best_params();
           if (applied.value("success", false) != true) throw std::runtime_error("apply_best: " + applied.dump());
         } else if (!core::update_effective_file([&](Json& file) { file["runtime_scheduler"]["edit_" + std::to_string(i)] = i; })) {
           throw std::runtime_error("edit " + std::to_string(i) + " not written");
         }
       }
     },
     [](const fs::path&) {
       const Json file = read_object(core::effective_config_path());
       int missing = 0;
       for (int i = 0; i < kEdits; ++i) missing += !base::json_at(file, "runtime_scheduler").contains("edit_" + std::to_string(i));
       EXPECT_EQ(missing, 0) << "scheduler edits lost";
       EXPECT_EQ(base::json_at(file, "params"), (Json{{"round", kEdits - 1}})) << "the route's last result lost";
     }},
    // The upload cycle queueing failed batches while another process's
    // retry pass rewrites the queue: every queued batch stays.
    {"upload retry queue",
     [](const fs::path&) {},
     [](const fs::path& dir, int who) {
       if (who == 0) {
         for (int i = 0; i < kEdits; ++i)
           control::upload::enqueue_retry("batch_" + std::to_string(i), {Json{{"i", i}}}, "offline");
         std::ofstream(dir / "queued_all");
         return;
       }
       // Retry passes one after another until every batch is queued; none
       // is due yet, so each pass rewrites the queue as it found it.
       control::upload::DataServerSettings nowhere;
       nowhere.upload_base_url = "http://127.0.0.1:9";
       while (!fs::exists(dir / "queued_all")) control::upload::process_retry_queue("t1", nowhere, std::nullopt, 1000);
     },
     [](const fs::path&) {
       std::multiset<std::string> queued;
       for (const Json& r : control::upload::read_retry_queue()) queued.insert(base::json_text_or(r, "batch_id"));
       int missing = 0, twice = 0;
       for (int i = 0; i < kEdits; ++i) {
         missing += queued.count("batch_" + std::to_string(i)) == 0;
         twice += queued.count("batch_" + std::to_string(i)) > 1;
       }
       EXPECT_EQ(missing, 0) << "queued batches lost";
       EXPECT_EQ(twice, 0) << "queued batches doubled";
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
