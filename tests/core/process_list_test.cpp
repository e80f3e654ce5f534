#include "core/process_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/subprocess.hpp"
#include "core/mt5_discovery.hpp"
#include "support/test_support.hpp"

namespace pelmora::core {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

const ProcessInfo* find_pid(const std::vector<ProcessInfo>& all, pid_t pid) {
  auto it = std::find_if(all.begin(), all.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
  return it == all.end() ? nullptr : &*it;
}

// A child started in its own folder shows every field; a process that has
// ended is no longer listed.
TEST(ProcessList, ReadsPidParentPartsFolderAndExecutable) {
  testing::TempDir tmp;
  base::SpawnOptions opt;
  opt.cwd = tmp.path();
  opt.in = base::Stdio::null();
  opt.out = base::Stdio::null();
  opt.err = base::Stdio::null();
  base::Child child = base::popen({"/bin/sleep", "30"}, std::move(opt));
  const pid_t pid = child.pid();
  const ProcessInfo* p = nullptr;
  std::optional<std::vector<ProcessInfo>> all;
  // The child shows its own command line once it has executed sleep.
  ASSERT_TRUE(testing::wait_until([&] {
    all = read_process_list();
    p = all ? find_pid(*all, pid) : nullptr;
    return p && p->name == "sleep";
  }));
  EXPECT_EQ(p->ppid, ::getpid());
  EXPECT_EQ(p->args, (std::vector<std::string>{"/bin/sleep", "30"}));
  EXPECT_EQ(p->command_text(), "/bin/sleep 30");
  EXPECT_EQ(fs::weakly_canonical(p->cwd), fs::weakly_canonical(tmp.path()));
  EXPECT_EQ(p->executable.filename(), "sleep");
  EXPECT_NE(find_pid(*all, ::getpid()), nullptr);
  EXPECT_GT(p->start_ticks, 0u);

  // One process by its pid, without the others: what the list shows, its
  // folder and executable apart.
  const auto one = read_process(pid);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ppid, p->ppid);
  EXPECT_EQ(one->name, "sleep");
  EXPECT_EQ(one->args, p->args);
  EXPECT_EQ(one->start_ticks, p->start_ticks);
  EXPECT_FALSE(one->ended);
  EXPECT_TRUE(one->cwd.empty());

  child.kill();
  child.wait();
  all = read_process_list();
  ASSERT_TRUE(all);
  EXPECT_EQ(find_pid(*all, pid), nullptr);
  EXPECT_FALSE(read_process(pid));
  EXPECT_FALSE(read_process(0));
}

// Both older readers are views of the one list: a replaced reader reaches
// the terminal discovery's names and executables.
TEST(ProcessList, ReplacedReaderFeedsTheDiscoveryView) {
  ProcessInfo term;
  term.pid = 42;
  term.ppid = 1;
  term.name = "terminal64";
  term.executable = "/opt/mt5/terminal64";
  ProcessInfo thread;
  thread.pid = 2;
  thread.name = "kthreadd";
  auto prev = set_process_list_reader([&] { return std::optional<std::vector<ProcessInfo>>({term, thread}); });
  auto view = list_processes();
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].name, "terminal64");
  EXPECT_EQ(view[0].executable, "/opt/mt5/terminal64");
  EXPECT_EQ(thread.command_text(), "kthreadd");  // no parts: the name

  EXPECT_EQ(read_process(42)->executable, "/opt/mt5/terminal64");  // the replaced reader's entry
  EXPECT_FALSE(read_process(43));

  set_process_list_reader([] { return std::optional<std::vector<ProcessInfo>>(); });
  EXPECT_TRUE(list_processes().empty());  // an unreadable list lists nothing
  EXPECT_FALSE(read_process(42));
  set_process_list_reader(prev);
  EXPECT_TRUE(read_process_list());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::core
