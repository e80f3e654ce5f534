/*
 * Runs real programs, mostly short /bin/sh commands, and checks what the parent gets back: exit
 * codes, captured text, the child's environment, its open descriptors, process group and timeouts.
 * Tests fill a SpawnOptions, often from captured(), change a field or two and compare the outcome.
 * run waits and returns the whole result, while popen hands back a Child that the test itself must
 * feed, close, kill or wait for. The last test covers split_command_words, which only cuts text
 * into words.
 */
#include "base/subprocess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/env.hpp"
#include "support/test_support.hpp"

namespace pelmora::base {
namespace PELMORA_UNITY_ID {

using testing::EnvGuard;
using testing::TempDir;

// Piping both streams is what puts the child's text into r.out and r.err; stdin keeps its default.
SpawnOptions captured() {
  SpawnOptions o;
  o.out = Stdio::pipe();
  o.err = Stdio::pipe();
  return o;
}

TEST(Subprocess, ChildInheritsEnvironmentAndCarriesMarkerWithoutChangingParent) {
  EnvGuard env;
  env.set("PELMORA_TEST_VAR", "from-parent").unset("PMR_SUBPROCESS");
  // The child's own shell expands the variables, so the printed text shows the environment the
  // child received, not ours.
  auto r = run({"/bin/sh", "-c", "printf '%s|%s' \"$PMR_SUBPROCESS\" \"$PELMORA_TEST_VAR\""}, captured());
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.out, "1|from-parent");
  EXPECT_FALSE(get_env("PMR_SUBPROCESS").has_value());
}

TEST(Subprocess, CallerEnvironmentMapReceivesMarkerAndIsTheWholeEnvironment) {
  EnvGuard env;
  env.set("PELMORA_TEST_VAR", "from-parent");
  // The marker starts as "0" to tell overwriting from adding: it must become "1" while the map
  // still has two entries.
  EnvMap map{{"ONLY_THIS", "x"}, {"PMR_SUBPROCESS", "0"}};
  SpawnOptions o = captured();
  o.env = &map;
  // ${NAME-unset} prints "unset" only for a variable that does not exist, so an inherited value
  // would show up as from-parent.
  auto r = run({"/bin/sh", "-c", "printf '%s|%s|%s' \"$ONLY_THIS\" \"$PMR_SUBPROCESS\" \"${PELMORA_TEST_VAR-unset}\""}, o);
  EXPECT_EQ(r.out, "x|1|unset");
  EXPECT_EQ(map.at("PMR_SUBPROCESS"), "1");
  EXPECT_EQ(map.size(), 2u);
}

TEST(Subprocess, ProgramIsFoundOnThePathOfTheChildEnvironment) {
  TempDir tmp;
  testing::write_file(tmp / "bin/pelmora-hello", "#!/bin/sh\necho hello\n");
  // The script needs its execute bit to be started by name; its #! line gives a full path, so the
  // narrow PATH does not hinder it.
  fs::permissions(tmp / "bin/pelmora-hello", fs::perms::owner_all);
  EnvMap map{{"PATH", (tmp / "bin").string()}};
  SpawnOptions o = captured();
  o.env = &map;
  EXPECT_EQ(run({"pelmora-hello"}, o).out, "hello\n");
  // A program that cannot be started is an exception in the parent, not an exit code; an empty
  // command is refused as a bad argument.
  EXPECT_THROW(run({"pelmora-no-such-program"}, captured()), std::system_error);
  EXPECT_THROW(run({}, captured()), std::invalid_argument);
}

TEST(Subprocess, ExitCodesSignalsAndSeparateStreams) {
  auto r = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"}, captured());
  EXPECT_EQ(r.returncode, 7);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  // $$ is the shell's own pid, so the shell dies of the signal. Death by signal is reported as the
  // negated number: SIGTERM, 15, gives -15.
  auto killed = run({"/bin/sh", "-c", "kill -TERM $$"}, captured());
  EXPECT_EQ(killed.returncode, -SIGTERM);

  SpawnOptions merged = captured();
  merged.err = Stdio::to_stdout();
  auto m = run({"/bin/sh", "-c", "echo a; echo b >&2"}, merged);
  EXPECT_EQ(m.out, "a\nb\n");
  EXPECT_EQ(m.err, "");
}

TEST(Subprocess, WorkingFolderAndFileRedirection) {
  TempDir tmp;
  fs::create_directories(tmp / "work");
  SpawnOptions o;
  o.cwd = tmp / "work";
  o.out = Stdio::to_file(tmp / "out.log");
  EXPECT_EQ(run({"/bin/sh", "-c", "pwd"}, o).returncode, 0);
  // The shell may print the folder with symbolic links resolved, so the expected path is made
  // canonical too.
  EXPECT_EQ(testing::read_file(tmp / "out.log"), fs::canonical(tmp / "work").string() + "\n");

  o.out = Stdio::to_file(tmp / "out.log", /*append=*/true);
  run({"/bin/sh", "-c", "echo more"}, o);
  EXPECT_EQ(testing::read_file(tmp / "out.log"), fs::canonical(tmp / "work").string() + "\nmore\n");

  SpawnOptions in;
  testing::write_file(tmp / "in.txt", "piped input");
  in.in = Stdio::to_file(tmp / "in.txt");
  in.out = Stdio::pipe();
  EXPECT_EQ(run({"/bin/cat"}, in).out, "piped input");
}

TEST(Subprocess, ChildGetsOnlyTheStandardStreams) {
  // A descriptor of ours without close-on-exec (a lock file, say) must not
  // reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would mean a standard stream was closed here, and the child could rightly
  // hold that descriptor.
  ASSERT_GE(leaked, 3);
  auto r = run({"/bin/sh", "-c", "ls /proc/$$/fd"}, captured());
  ::close(leaked);
  EXPECT_EQ(r.out, "0\n1\n2\n") << "child held " << r.out;
}

TEST(Subprocess, NewProcessGroupAndPopenHandle) {
  SpawnOptions o;
  o.new_process_group = true;
  o.in = Stdio::pipe();
  o.out = Stdio::pipe();
  Child c = popen({"/bin/cat"}, o);
  EXPECT_EQ(::getpgid(c.pid()), c.pid());
  EXPECT_FALSE(c.poll().has_value());
  // cat ends only at end of input, so communicate has to close this pipe after the write for the
  // exit code to arrive.
  ASSERT_EQ(::write(c.stdin_fd(), "ping", 4), 4);
  auto done = c.communicate();
  EXPECT_EQ(done.out, "ping");
  EXPECT_EQ(done.returncode, 0);

  SpawnOptions same_group;
  same_group.in = Stdio::pipe();
  Child plain = popen({"/bin/cat"}, same_group);
  EXPECT_EQ(::getpgid(plain.pid()), ::getpgid(0));
  // This must come before wait: with its input still open, cat would never exit.
  plain.close_stdin();
  EXPECT_EQ(plain.wait(), 0);
}

TEST(Subprocess, TimeoutKillsTheChild) {
  SpawnOptions o = captured();
  o.timeout = 0.2;
  EXPECT_THROW(run({"/bin/sleep", "30"}, o), SubprocessTimeout);
  // Without pipes the wait is on the process itself.
  SpawnOptions bare;
  bare.timeout = 0.2;
  EXPECT_THROW(run({"/bin/sleep", "30"}, bare), SubprocessTimeout);
}

TEST(Subprocess, TimeoutKeepsTheOutputReadSoFar) {
  TempDir tmp;
  fs::path ready = tmp / "ready";
  // The touch follows the echo, so the file proves the line was written. exec turns the shell into
  // the sleep under the same pid, so the kill below leaves no sleeper behind.
  Child c = popen({"/bin/sh", "-c", "echo started; touch '" + ready.string() + "'; exec sleep 30"}, captured());
  // The child has written its line once the file exists.
  while (!fs::exists(ready)) ::usleep(1000);
  try {
    c.communicate(0.1);
    FAIL() << "expected a timeout";
  } catch (const SubprocessTimeout& e) {
    EXPECT_EQ(e.out(), "started\n");
  }
  EXPECT_FALSE(c.poll().has_value()) << "communicate leaves the child running";
  c.kill();
  EXPECT_EQ(c.wait(), -SIGKILL);
}

TEST(CommandWords, SplitLikeAShellWithoutRunningOne) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"  wine64  'C:/Program Files/MT5/terminal64.exe'\t/portable ", {"wine64", "C:/Program Files/MT5/terminal64.exe", "/portable"}},
      {"\"/opt/Meta Trader/start\" --x=\"a \\\"b\\\"\"", {"/opt/Meta Trader/start", "--x=a \"b\""}},
      {"echo $(touch x); rm -rf / `id` | cat", {"echo", "$(touch", "x);", "rm", "-rf", "/", "`id`", "|", "cat"}},
      {"a\\ b \"\" ''", {"a b", "", ""}},
      {"\"keep \\n and \\$HOME\"", {"keep \\n and $HOME"}},
      {"", {}},
  };
  // Quoted pieces join the text beside them, so --x="a \"b\"" is one word, and empty quotes still
  // make an empty word. Shell operators stay plain text. Inside double quotes a backslash goes
  // before " and $ but stays before n.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_command_words(c.line), c.words);
  }
  // An open quote or a final backslash leaves the last word undecided, so the whole line is
  // refused.
  EXPECT_THROW(split_command_words("start 'unclosed"), std::invalid_argument);
  EXPECT_THROW(split_command_words("\"unclosed"), std::invalid_argument);
  EXPECT_THROW(split_command_words("trailing\\"), std::invalid_argument);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::base
