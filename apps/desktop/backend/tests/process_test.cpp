/*
 * Checks the process helpers against real programs, usually small /bin/sh scripts. A test builds a
 * command, spawns it, takes the pipe ends out of the child and waits for its status. Where another
 * process has to be watched, the script writes a pid to a temporary file, which the test polls for
 * and then follows until that process is gone. Pipe ends must be closed in the right order: a
 * reader sees the end only when every writer has closed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "fake_runtime.hpp"
#include "support/process.hpp"

namespace process_test {

using namespace tagloom;
using namespace std::chrono_literals;

namespace {
ProcessBuilder sh(const std::string& script) { return ProcessBuilder("/bin/sh", {"-c", script}); }

// Signal 0 sends nothing and only asks whether the pid exists. A process that has ended but has
// not been reaped still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Polls for up to 500 x 10 ms = 5 s. The shell creates the file before echo fills it, so an empty
// file means "not yet" and not an error. Returns -1 when no pid turns up in time.
pid_t read_pid(const std::filesystem::path& p) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(p);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline, so a process that ended during the last sleep still counts
  // as gone.
  return !alive(pid);
}
}  // namespace

TEST(Process, ExitStatusTexts) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
  };
  // $$ is the shell's own pid, so in the last three scripts the shell itself dies from the signal
  // and there is no exit code to report.
  std::vector<Case> cases = {
      {"exit 0", "exit code: 0", true},
      {"exit 3", "exit code: 3", false},
      {"exit 255", "exit code: 255", false},
      {"kill -KILL $$", "signal: 9 (SIGKILL)", false},
      {"kill -TERM $$", "signal: 15 (SIGTERM)", false},
      {"kill -INT $$", "signal: 2 (SIGINT)", false},
  };
  for (auto& c : cases) {
    auto child = Child::spawn(sh(c.script));
    ASSERT_TRUE(child) << c.script;
    auto st = child->wait();
    ASSERT_TRUE(st) << c.script;
    EXPECT_EQ(st->text(), c.text) << c.script;
    EXPECT_EQ(st->success(), c.success) << c.script;
  }
}

TEST(Process, StartFailureCarriesTheSystemError) {
  struct Case {
    std::string program;
    std::string cause;
  };
  testkit::TempDir d;
  // Mode 0644 has no execute bit: the file is found but cannot be run, which gives error 13
  // instead of 2.
  testkit::write_text(d / "not-executable", "#!/bin/sh\n", 0644);
  std::vector<Case> cases = {
      {(d / "missing").string(), "No such file or directory (os error 2)"},
      {"tagloom-no-such-program", "No such file or directory (os error 2)"},
      {(d / "not-executable").string(), "Permission denied (os error 13)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    // The failure has to come from spawn itself. A child that started and then ended with an error
    // code would hide the system's reason.
    auto child = Child::spawn(ProcessBuilder(c.program));
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().cause, c.cause) << c.program;
  }
}

TEST(Process, StreamsEnvironmentAndFolder) {
  testkit::TempDir d;
  testkit::EnvVar inherited("TAGLOOM_PT_INHERITED", "kept");
  testkit::EnvVar removed("TAGLOOM_PT_REMOVED", "old");
  testkit::EnvVar replaced("TAGLOOM_PT_REPLACED", "old");
  // ${TAGLOOM_PT_REMOVED-unset} prints "unset" only when the variable does not exist at all, so a
  // variable that was merely emptied would fail the test.
  auto b = sh("read line; echo \"in=$line\"; echo \"$TAGLOOM_PT_INHERITED ${TAGLOOM_PT_REMOVED-unset} "
              "$TAGLOOM_PT_REPLACED $TAGLOOM_PT_NEW\"; pwd; echo oops >&2");
  b.env.emplace_back("TAGLOOM_PT_REMOVED", std::nullopt);
  b.set_env("TAGLOOM_PT_REPLACED", "first").set_env("TAGLOOM_PT_REPLACED", "second").set_env("TAGLOOM_PT_NEW", "new");
  b.cwd = d.path();
  b.in = b.out = b.err = Stdio::Pipe;
  auto child = Child::spawn(b);
  ASSERT_TRUE(child);
  Fd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
  ASSERT_TRUE(in.write_all("hello\n"));
  in.reset();
  std::string o, e;
  // Reading stdout to its end before touching stderr works only because stderr holds a few bytes.
  // With more than a pipe can hold, the child would block on stderr and stdout would never end.
  EXPECT_TRUE(read_to_end(out.get(), o));
  EXPECT_TRUE(read_to_end(err.get(), e));
  EXPECT_EQ(o, "in=hello\nkept unset second new\n" + std::filesystem::canonical(d.path()).string() + "\n");
  EXPECT_EQ(e, "oops\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, ChildRunsInItsOwnGroupWithDefaultSigpipe) {
  // An ignored signal stays ignored across exec, so ignoring SIGPIPE here is what makes the test
  // meaningful: spawn has to restore the default for the child.
  ignore_sigpipe();
  // Its own group: its group id is its pid. SIGPIPE is back to default: writing into a closed
  // pipe ends it with the signal instead of an error it could ignore.
  auto b = sh("cut -d' ' -f5 /proc/$$/stat; echo $$; exec yes");
  // Field 5 of /proc/<pid>/stat is the process group id. exec keeps the pid, so the process
  // writing endlessly afterwards is still the one whose pid was printed.
  b.out = Stdio::Pipe;
  auto child = Child::spawn(b);
  ASSERT_TRUE(child);
  Fd out = child->take_stdout();
  LineReader lines(out.get());
  auto pgid = lines.next(), pid = lines.next();
  ASSERT_TRUE(pgid && pid);
  EXPECT_EQ(*pgid, *pid);
  EXPECT_EQ(*pid, std::to_string(child->pid()));
  // Closing the only read end makes the next write of "yes" raise SIGPIPE. Both lines have to be
  // read before this.
  out.reset();
  EXPECT_EQ(child->wait()->text(), "signal: 13 (SIGPIPE)");
}

TEST(Process, KillingTheGroupEndsGrandchildrenToo) {
  testkit::TempDir d;
  // The shell starts sleep in the background, records its pid with $! and stays in wait, so both
  // processes are running when the group is killed.
  auto b = sh("sleep 600 & echo $! > " + (d / "pid").string() + "; wait");
  auto child = Child::spawn(b);
  ASSERT_TRUE(child);
  pid_t grandchild = read_pid(d / "pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(child->try_wait()->has_value()) << "still running";
  child->kill_group(SIGKILL);
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "signal: 9 (SIGKILL)");
  // The grandchild is not this process's child and cannot be waited for here. Some other process
  // reaps it, so its end can only be polled for.
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(Process, DroppingAnUnreapedChildKillsAndReapsIt) {
  testkit::TempDir d;
  pid_t pid = 0;
  {
    // exec replaces the shell with sleep under the same pid, so the number in the file must equal
    // the child's. Reading it also proves the script had started before the child is dropped.
    auto child = Child::spawn(sh("echo $$ > " + (d / "pid").string() + "; exec sleep 600"));
    ASSERT_TRUE(child);
    pid = child->pid();
    ASSERT_EQ(read_pid(d / "pid"), pid);
  }
  // Reaped: not even a zombie is left, so the pid is gone.
  EXPECT_FALSE(alive(pid));
  // 0 would mean the child still runs, and its pid that it was still waiting to be reaped. -1
  // means there is no such child any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Process, WaitForGivesUpWithoutKilling) {
  auto child = Child::spawn(sh("sleep 600"));
  ASSERT_TRUE(child);
  auto r = child->wait_for(50ms);
  // Two layers: the outer result says the wait itself worked, the empty inner one says the child
  // has not ended. The child's destructor ends the sleep afterwards.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(alive(child->pid()));
}

TEST(Process, LineReaderSplitsAtLineFeedsOnly) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  std::string long_line(20000, 'x'), longer(200000, 'y');
  std::vector<Case> cases = {
      {"plain", "a\nb\n", {"a", "b"}},
      {"last line without a line feed", "a\nb", {"a", "b"}},
      {"carriage returns stay", "a\r\nb\rc\n", {"a\r", "b\rc"}},
      {"empty lines count", "\n\nx\n", {"", "", "x"}},
      {"nothing", "", {}},
      {"longer than the buffer", long_line + "\nend", {long_line, "end"}},
      {"longer than several reads, then short ones", longer + "\na\n\nb\n" + long_line, {longer, "a", "", "b", long_line}},
  };
  // Each mode reads the same bytes through another way of calling the reader: a fresh string per
  // line, one reused string, or views into the buffer with large and with tiny reads.
  enum Mode { kCopy, kReused, kView, kViewSmallReads };
  for (Mode mode : {kCopy, kReused, kView, kViewSmallReads}) {
    for (auto& c : cases) {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      // Writing needs its own thread, because 200000 bytes are more than a pipe holds by default
      // and the write would block with nobody reading. The thread's Fd closes on return, which
      // gives the reader its end of file.
      std::thread writer([&] {
        Fd w(p[1]);
        (void)w.write_all(c.bytes);
      });
      Fd r(p[0]);
      // Reads of 3 bytes move the unread rest to the front of the buffer after nearly every line.
      LineReader reader(r.get(), mode == kViewSmallReads ? 3 : 64 * 1024);
      std::vector<std::string> got;
      if (mode == kReused) {
        // One string for every line: a shorter line after a longer one is not left with its tail.
        for (std::string line; reader.next(line);) got.push_back(line);
      } else if (mode == kCopy) {
        while (auto l = reader.next()) got.push_back(*l);
      } else {
        for (std::string_view line; reader.next_view(line);) got.emplace_back(line);
      }
      writer.join();
      EXPECT_EQ(got, c.lines) << c.name << " (mode " << mode << ")";
    }
  }
}

TEST(Process, WriteAllPartsWritesEveryPieceInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(i % 3 == 0 ? "" : std::to_string(i) + ",");
  const std::vector<Case> cases = {
      {"none", {}},
      {"empty pieces", {"", "a", "", "", "b", ""}},
      // More pieces than one call takes.
      {"many", many},
      // Larger than the pipe holds: written over several calls while the other end reads.
      {"large between small", {"{", std::string(300000, 'x'), "}", std::string(70000, 'y'), "\n"}},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Fd r(p[0]), w(p[1]);
    std::string got;
    std::thread reader([&] { (void)read_to_end(r.get(), got); });
    std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
    EXPECT_TRUE(write_all_parts(w.get(), views)) << c.name;
    // The reading thread stops only at end of file, so the write end has to be closed before join;
    // the other order would wait forever.
    w.reset();
    reader.join();
    std::string want;
    for (auto& piece : c.pieces) want += piece;
    EXPECT_EQ(got, want) << c.name;
  }
  // With SIGPIPE ignored, writing to a pipe without a reader returns an error that can be checked,
  // instead of ending the test program.
  ignore_sigpipe();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  Fd w(p[1]);
  const std::string_view one[] = {"x"};
  EXPECT_FALSE(write_all_parts(w.get(), one)) << "a pipe nobody reads fails instead";
}

TEST(Process, RunCapturedKeepsBothOutputsWhole) {
  auto cap = run_captured(sh("head -c 300000 /dev/zero | tr '\\0' a; echo; echo err >&2; exit 4"));
  ASSERT_TRUE(cap);
  // 300000 letters plus the line feed from echo. That is more than a pipe holds by default, so the
  // output must be drained while the child still runs.
  EXPECT_EQ(cap->out.size(), 300001u);
  EXPECT_EQ(cap->err, "err\n");
  EXPECT_EQ(cap->status.code, 4);
  EXPECT_FALSE(cap->timed_out);
}

TEST(Process, RunCapturedLimitKillsTheGroupEvenWhenAGrandchildHoldsThePipes) {
  testkit::TempDir d;
  struct Case {
    std::string name;
    std::string script;
  };
  // In the second script the shell exits at once, but the background sleep inherited the output
  // pipes and keeps them open. Waiting only for the shell would miss it, so the limit has to end
  // the group.
  std::vector<Case> cases = {
      {"the child hangs", "echo partial; echo $$ > " + (d / "pid").string() + "; exec sleep 600"},
      {"the child exits, its child keeps the pipes", "echo partial; sleep 600 & echo $! > " + (d / "pid").string()},
  };
  for (auto& c : cases) {
    // Removes the previous case's file, otherwise read_pid could return the old pid at once.
    std::filesystem::remove(d / "pid");
    auto start = std::chrono::steady_clock::now();
    auto cap = run_captured(sh(c.script), 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(cap) << c.name;
    EXPECT_TRUE(cap->timed_out) << c.name;
    EXPECT_EQ(cap->out, "partial\n") << c.name;
    EXPECT_LT(took, 10s) << c.name;
    pid_t pid = read_pid(d / "pid");
    EXPECT_TRUE(gone_within(pid, 5s)) << c.name;
  }
}

// Linux ties the parent-death signal to the thread that forked: a child started from a thread
// that has ended since must live on.
TEST(Process, AChildOutlivesTheThreadThatStartedIt) {
  // Declared outside the thread so that the Child object outlives the thread that creates it.
  std::optional<Child> child;
  pid_t tid = 0;
  std::thread([&] {
    tid = ::gettid();
    ProcessBuilder b("/bin/cat");
    b.in = b.out = Stdio::Pipe;
    child.emplace(Child::spawn(b).value());
  }).join();
  // The thread leaves the task list only after the kernel has signalled the children it forked.
  auto task = "/proc/self/task/" + std::to_string(tid);
  // Waits up to 6000 x 10 ms = 60 s for the thread to vanish from the task list. Testing cat any
  // earlier could pass before the signal was due.
  for (int i = 0; i < 6000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(std::filesystem::exists(task));
  Fd in = child->take_stdin(), out = child->take_stdout();
  ASSERT_TRUE(in.write_all("still here\n"));
  LineReader lines(out.get());
  EXPECT_EQ(lines.next(), std::optional<std::string>("still here")) << "a killed cat ends its output instead";
  // cat ends with code 0 once its input is closed; without this the wait below would never return.
  in.reset();
  EXPECT_EQ(child->wait()->text(), "exit code: 0");
}

TEST(Process, DetachedAndTimedHelpersStillWork) {
  testkit::TempDir d;
  auto pid = spawn_detached({"/bin/sh", "-c", "echo done > " + (d / "out").string()});
  ASSERT_TRUE(pid);
  for (int i = 0; i < 500 && !std::filesystem::exists(d / "out"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(d / "out"));
  EXPECT_EQ(run_and_wait({"/bin/sh", "-c", "exit 7"}, 5s).value(), std::optional<int>(7));
  // Three outcomes are kept apart: an exit code, an empty value when the time ran out, and an
  // error when the program could not be started.
  EXPECT_EQ(run_and_wait({"/bin/sh", "-c", "sleep 600"}, 100ms).value(), std::nullopt);
  EXPECT_FALSE(run_and_wait({"tagloom-no-such-program"}, 1s));
}

TEST(Process, QuotedProgramPaths) {
  EXPECT_EQ(quote_program("/usr/bin/uv"), "\"/usr/bin/uv\"");
  EXPECT_EQ(quote_program("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_program("a\nb\tc\x1b"), "\"a\\nb\\tc\\u{1b}\"");
}

}  // namespace process_test
