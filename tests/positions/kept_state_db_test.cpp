#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "positions/positions_fixture.hpp"
#include "positions/state_db.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// A store of one table `t (k TEXT PRIMARY KEY, v TEXT)`, counting its setups;
// a short busy timeout unless told.
struct KeptStore {
  explicit KeptStore(double timeout_s = 0.3) : kept(timeout_s, [this](StateDb& db) {
                     ++setups;
                     db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
                     db.exec("CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v TEXT)");
                   }) {}
  std::atomic<int> setups{0};
  KeptStateDb kept;
};

std::optional<std::string> value_at(StateDb& db, const std::string& key) {
  auto stmt = db.prepare("SELECT v FROM t WHERE k = ?");
  stmt.bind_text(1, key);
  return stmt.step() ? stmt.column_text(0) : std::nullopt;
}

void put(StateDb& db, const std::string& key, const std::string& value) {
  auto stmt = db.prepare("INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)");
  stmt.bind_text(1, key);
  stmt.bind_text(2, value);
  stmt.step();
}

// One database file made apart from the store, with one row.
void make_database(const fs::path& path, const std::string& value) {
  StateDb db(path, 1.0);
  db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)");
  put(db, "a", value);
}

TEST(KeptStateDb, OneConnectionSetUpOnceServesEveryUse) {
  pelmora::testing::TempDir dir;
  KeptStore store;
  const fs::path path = dir / "s.db";
  for (int i = 0; i < 5; ++i) {
    auto db = store.kept.lease(path);
    EXPECT_TRUE(db.kept());
    put(*db, "a", std::to_string(i));
  }
  EXPECT_EQ(store.kept.opened_count(), 1);
  EXPECT_EQ(store.setups.load(), 1);
  // Between uses the file holds every committed row (the WAL is emptied),
  // as another connection reading the file alone would find it.
  EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u);
  StateDb other(path, 1.0);
  EXPECT_EQ(value_at(other, "a"), "4");
}

// A use nested inside another on one thread never waits for the outer one
// and never joins its transaction: it has a connection of its own, which
// sees only what is committed and cannot write while the outer use holds
// the write lock.
TEST(KeptStateDb, NestedUseGetsItsOwnConnectionOutsideTheOuterTransaction) {
  pelmora::testing::TempDir dir;
  KeptStore store;
  const fs::path path = dir / "s.db";
  {
    auto outer = store.kept.lease(path);
    put(*outer, "a", "committed");
    outer->in_write_transaction([&] {
      put(*outer, "a", "pending");
      auto inner = store.kept.lease(path);
      EXPECT_FALSE(inner.kept());
      EXPECT_NE(inner->handle(), outer->handle());
      EXPECT_EQ(value_at(*inner, "a"), "committed");
      try {
        put(*inner, "b", "x");
        ADD_FAILURE() << "a write beside the outer transaction went through";
      } catch (const StateDbError& e) {
        EXPECT_EQ(e.code(), 5);  // SQLITE_BUSY after the busy timeout
      }
    });
  }
  auto after = store.kept.lease(path);
  EXPECT_TRUE(after.kept());
  EXPECT_EQ(value_at(*after, "a"), "pending");
  EXPECT_EQ(value_at(*after, "b"), std::nullopt);
}

// A use that ends inside a transaction (or with an exception on its way)
// leaves no open transaction for the next use to join: the connection goes.
TEST(KeptStateDb, AUseLeftInATransactionIsNotJoinedByTheNext) {
  pelmora::testing::TempDir dir;
  KeptStore store;
  const fs::path path = dir / "s.db";
  {
    auto db = store.kept.lease(path);
    db->exec("BEGIN IMMEDIATE");
    put(*db, "a", "never committed");
  }
  try {
    auto db = store.kept.lease(path);
    put(*db, "b", "y");
    throw std::runtime_error("cut short");
  } catch (const std::runtime_error&) {
  }
  auto db = store.kept.lease(path);
  EXPECT_TRUE(db.kept());
  EXPECT_EQ(value_at(*db, "a"), std::nullopt);
  EXPECT_EQ(value_at(*db, "b"), "y");  // committed before the exception
  EXPECT_EQ(store.kept.opened_count(), 3);
}

TEST(KeptStateDb, AFileReplacedRemovedOrAnotherPathIsOpenedAgain) {
  pelmora::testing::TempDir dir;
  KeptStore store;
  const fs::path path = dir / "s.db";
  {
    auto db = store.kept.lease(path);
    put(*db, "a", "first");
  }
  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"replaced by a rename (new inode)",
       [&] {
         make_database(dir / "next.db", "second");
         fs::rename(dir / "next.db", path);
       },
       "second"},
      {"removed with its folder's files",
       [&] {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
       },
       std::nullopt},
      {"rewritten in place by a copy (same inode)",
       [&] {
         make_database(dir / "copy.db", "third");
         fs::copy_file(dir / "copy.db", path, fs::copy_options::overwrite_existing);
       },
       "third"},
  };
  long long opened = store.kept.opened_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    auto db = store.kept.lease(path);
    EXPECT_TRUE(db.kept());
    EXPECT_EQ(store.kept.opened_count(), ++opened);
    EXPECT_EQ(value_at(*db, "a"), c.expected);  // the table is there again either way
  }
  // Another storage root: another file, its own connection.
  const fs::path other = dir / "other" / "s.db";
  fs::create_directories(other.parent_path());
  {
    auto db = store.kept.lease(other);
    EXPECT_EQ(value_at(*db, "a"), std::nullopt);
    put(*db, "a", "other");
  }
  EXPECT_EQ(value_at(*store.kept.lease(path), "a"), "third");
  EXPECT_EQ(store.kept.opened_count(), opened + 2);
}

// Several threads saving and loading at once: every use gets a connection
// (the kept one or its own), nothing waits forever, every row lands.
TEST(KeptStateDb, ThreadsUsingItAtOnceLoseNothing) {
  pelmora::testing::TempDir dir;
  KeptStore store(kStateDbTimeoutSeconds);
  const fs::path path = dir / "s.db";
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        try {
          auto db = store.kept.lease(path);
          db->in_write_transaction([&] { put(*db, std::to_string(t) + ":" + std::to_string(i), "v"); });
          if (!value_at(*db, std::to_string(t) + ":" + std::to_string(i))) ++failures;
        } catch (const StateDbError&) {
          ++failures;  // busy past the timeout would show here
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  StateDb check(path, 1.0);
  auto count = check.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), kThreads * kRounds);
  auto integrity = check.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(integrity.step());
  EXPECT_EQ(integrity.column_text(0), "ok");
}

using testing_world::PositionsTest;
class KeptTraderState : public PositionsTest {};

// The trader state follows the storage root: a switch of the app folder
// (and the old one's removal) moves every load and save to the new file.
TEST_F(KeptTraderState, StateFollowsTheStorageRootAndItsFile) {
  Json first{{"total_pnl", 1.5}};
  save_state(first);
  EXPECT_EQ(load_state()["total_pnl"], 1.5);
  {
    pelmora::testing::AppDirFixture second_root;
    EXPECT_EQ(load_state()["total_pnl"], 0.0);  // a fresh root starts flat
    Json second{{"total_pnl", 2.5}};
    save_state(second);
    EXPECT_EQ(load_state()["total_pnl"], 2.5);
  }  // the second root is gone
  core::refresh_config_cache();
  EXPECT_EQ(load_state()["total_pnl"], 1.5);
  EXPECT_EQ(stored_rows()["total_pnl"], "1.5");
  // The database file replaced underneath (a new inode): its rows answer.
  const fs::path db = state_db_path();
  const fs::path next = db.parent_path() / "next.db";
  {
    StateDb other(next, 1.0);
    other.exec("CREATE TABLE state_kv (key TEXT PRIMARY KEY, value TEXT, updated_at TIMESTAMP)");
    other.exec("INSERT INTO state_kv (key, value) VALUES ('total_pnl', '9.5')");
  }
  fs::rename(next, db);
  EXPECT_EQ(load_state()["total_pnl"], 9.5);
  Json third = load_state();
  third["total_pnl"] = 4.0;
  save_state(third);
  EXPECT_EQ(stored_rows()["total_pnl"], "4.0");
}

// Loads and saves from several threads at once (the dashboard serves
// requests on many): none fails, none hangs, each thread's key is stored.
TEST_F(KeptTraderState, ConcurrentLoadsAndSavesKeepEveryKey) {
  init_db();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        save_state_fields(Json{{"thread_" + std::to_string(t), i}});
        (void)load_state();
      }
    });
  for (auto& th : threads) th.join();
  const auto rows = stored_rows();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(rows.at("thread_" + std::to_string(t)), "9");
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
