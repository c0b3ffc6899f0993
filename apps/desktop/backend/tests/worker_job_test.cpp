/*
 * Runs scripted workers through run_worker_job and checks how their output becomes messages and a
 * result. JSON lines on stdout reach a callback; error messages, the exit status and the end of
 * stderr decide between success and failure. Most tests go through run_job, which hands the script
 * to a fake runtime and gathers what came back into an Outcome. The others call the runner
 * directly to reach its read options or to make the start itself fail. A runtime needs
 * install_python before a job can start, and the start-failure test leaves that step out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "evaltools/worker_job.hpp"
#include "fake_runtime.hpp"
#include "lib/settings.hpp"

namespace worker_job_test {

using namespace tagloom;
namespace fs = std::filesystem;

namespace {
// Messages stay in order of arrival and include those of type "error", so one job can fill both
// fields.
struct Outcome {
  std::optional<std::string> error;  // none: success
  std::vector<json> messages;
};

// The scenario must be set before the job starts, since the worker plays it. Each message is
// stored before `extra` sees it, and `extra` runs inside the callback, so it can act on a job that
// is still running. The config path is only an argument here; no such file is created.
Outcome run_job(testkit::FakeRuntime& f, const json& steps, evaltools::StdinSlot* slot = nullptr,
                const std::function<void(const json&)>& extra = {}) {
  f.scenario({{"evaluate", steps}});
  Outcome o;
  auto r = evaltools::run_worker_job(
      f.rt, "evaluate", "/tmp/eval_config.json",
      [&](const json& m) {
        o.messages.push_back(m);
        if (extra) extra(m);
      },
      slot);
  if (!r) o.error = r.error().cause;
  return o;
}

// Expected messages are compared as parsed values, so spacing in the texts does not matter.
std::vector<json> parse_all(const std::vector<std::string>& texts) {
  std::vector<json> out;
  for (auto& t : texts) out.push_back(json::parse(t));
  return out;
}
}  // namespace

// The table fixes the order of precedence. An error message with a text wins over any exit status;
// a later one without a text clears it, and then the exit decides. A non-zero exit or a signal
// gives the fixed prefix plus the stderr tail. Lines that are not one JSON value are dropped
// without failing the job.
TEST(WorkerJob, MessagesAndResults) {
  struct Case {
    std::string name;
    std::string steps;
    std::optional<std::string> error;
    std::vector<std::string> messages;
  };
  // In the tail case stderr holds five non-blank lines, a to e, so the last four, b to e, remain
  // and the blank ones do not count. Bytes that are not UTF-8 act differently on the two streams:
  // on stderr they empty the whole tail, on stdout they stop the reading, keep the earlier
  // messages and leave the job a success.
  std::vector<Case> cases = {
      {"only text, exit 0", R"([{"out": "hello"}, {"out": "{broken"}, {"err": "warn"}])", std::nullopt, {}},
      {"error message wins over exit 0", R"([{"json": {"type": "error", "msg": "模型文件不存在"}}])", "模型文件不存在",
       {R"({"type":"error","msg":"模型文件不存在"})"}},
      {"error message wins over a failing exit",
       R"([{"json": {"type": "error", "msg": "bad"}}, {"err": "trace"}, {"exit": 2}])", "bad",
       {R"({"type":"error","msg":"bad"})"}},
      {"error without msg forgets the earlier one",
       R"([{"json": {"type": "error", "msg": "first"}}, {"json": {"type": "error", "msg": 5}}])", std::nullopt,
       {R"({"type":"error","msg":"first"})", R"({"type":"error","msg":5})"}},
      {"then the exit decides",
       R"([{"json": {"type": "error", "msg": "first"}}, {"json": {"type": "error"}}, {"err": "x"}, {"exit": 1}])",
       "worker 异常退出：x", {R"({"type":"error","msg":"first"})", R"({"type":"error"})"}},
      {"tail: last 4 non-blank stderr lines", R"([{"err": "a\n\n   \nb\nc\nd\ne"}, {"exit": 1}])",
       "worker 异常退出：b\nc\nd\ne", {}},
      {"tail keeps CRLF lines without the CR", R"([{"err_raw": "one\r\ntwo\r\n"}, {"exit": 1}])",
       "worker 异常退出：one\ntwo", {}},
      {"empty stderr ends with the colon", R"([{"exit": 1}])", "worker 异常退出：", {}},
      {"stderr that is not UTF-8 gives an empty tail", R"([{"err_bytes": "61ff0a"}, {"exit": 1}])", "worker 异常退出：", {}},
      {"a signal is a failure", R"([{"err": "about to die"}, {"signal": "SIGKILL"}])", "worker 异常退出：about to die", {}},
      {"white space around a value is trimmed, two values on a line are dropped",
       R"([{"out": " \t{\"type\":\"log\"}\t "}, {"out": "{\"a\":1}{\"b\":2}"}, {"out": "{\"a\":1} x"}])", std::nullopt,
       {R"({"type":"log"})"}},
      {"numbers, arrays and texts reach the callback", R"([{"out": "42"}, {"out": "[1,\"x\"]"}, {"out": "\"t\""}])",
       std::nullopt, {"42", R"([1,"x"])", R"("t")"}},
      {"CRLF and a last line without a line feed",
       R"([{"out_raw": "{\"n\":1}\r\n{\"n\":2}\r\n{\"n\":3}"}])", std::nullopt,
       {R"({"n":1})", R"({"n":2})", R"({"n":3})"}},
      {"a line that is not UTF-8 ends the reading",
       R"([{"out_bytes": "7b226e223a317d0a7b226e223a20ff7d0a7b226e223a337d0a"}])", std::nullopt, {R"({"n":1})"}},
      {"a line longer than the read buffer", R"([{"json": {"s": ")" + std::string(20000, 'x') + R"("}}])", std::nullopt,
       {R"({"s":")" + std::string(20000, 'x') + R"("})"}},
      {"without a slot stdin is at its end at once", R"([{"echo_stdin": true}])", std::nullopt,
       {R"({"type":"stdin_eof"})"}},
  };
  for (auto& c : cases) {
    // A new runtime for each case keeps one case's scenario and records out of the next.
    testkit::FakeRuntime f;
    f.install_python();
    auto o = run_job(f, json::parse(c.steps));
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.messages, parse_all(c.messages)) << c.name;
  }
}

TEST(WorkerJob, ReadOptionsKeepOverflowsAndReportUnreadableLines) {
  const double inf = std::numeric_limits<double>::infinity();
  // Both numbers lie beyond the range of a double, which ends near 1.8e308. The blank line must be
  // neither a message nor reported, and "{broken" is unreadable with either setting.
  json steps = {{{"out", R"({"n":1e400})"}}, {{"out", "  "}}, {{"out", "{broken"}}, {{"out", R"({"n":-2e999,"m":3})"}}};
  for (bool overflow : {false, true}) {
    testkit::FakeRuntime f;
    f.install_python();
    f.scenario({{"evaluate", steps}});
    // Both callbacks append to this one list, so it shows how messages and unreadable lines
    // interleave, which two separate lists could not.
    std::vector<std::string> order;  // messages and unreadable lines as they came
    std::vector<json> messages;
    evaltools::WorkerReadOptions read{.overflow_to_infinity = overflow,
                                      .on_unreadable = [&](std::string_view l) { order.push_back("? " + std::string(l)); }};
    auto r = evaltools::run_worker_job(
        f.rt, "evaluate", "x",
        [&](const json& m) {
          messages.push_back(m);
          order.push_back("m");
        },
        nullptr, read);
    // Unreadable lines are reported but do not make the job fail, with either setting.
    ASSERT_TRUE(r) << r.error().cause;
    if (overflow) {
      // With the option on, 1e400 becomes plus infinity and -2e999 minus infinity, while the other
      // member of the same object, m, keeps its 3.
      EXPECT_EQ(order, (std::vector<std::string>{"m", "? {broken", "m"}));
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[0]["n"].get<double>(), inf);
      EXPECT_EQ(messages[1]["n"].get<double>(), -inf);
      EXPECT_EQ(messages[1]["m"], 3);
    } else {
      // With the option off, one overflowing number makes its whole line unreadable, m included,
      // and the callback gets the line's text unchanged.
      EXPECT_EQ(order, (std::vector<std::string>{"? {\"n\":1e400}", "? {broken", "? {\"n\":-2e999,\"m\":3}"}));
    }
  }
}

TEST(WorkerJob, CommandLineIsTheJobAndOneArgument) {
  testkit::FakeRuntime f;
  f.install_python();
  run_job(f, json::array());
  auto recs = f.records();
  // One record means one process was started for the job.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["argv"], json::parse(R"(["evaluate", "/tmp/eval_config.json"])"));
  // Without a slot the worker reads from /dev/null, so a worker that waits for input sees the end
  // at once and cannot hang.
  EXPECT_EQ(recs[0]["stdin_is_devnull"], true);
}

TEST(WorkerJob, LongStandardErrorKeepsItsEndIntact) {
  struct Case {
    std::string name;
    std::string line;
  };
  // Far beyond what is kept; multi-byte text puts the cut inside a character.
  std::vector<Case> cases = {{"ASCII", "noise line"}, {"multi-byte", "噪声行噪声行"}};
  for (auto& c : cases) {
    testkit::FakeRuntime f;
    f.install_python();
    // The ASCII line takes 11 bytes with its line feed, so 60000 of them make 660,000 bytes; the
    // other has six three-byte characters, 19 bytes with the line feed, or 1,140,000 in all.
    json steps = {{{"err_repeat", {{"text", c.line}, {"count", 60000}}}},
                  {{"err", "last 1\nlast 2"}},
                  {{"exit", 1}}};
    auto o = run_job(f, steps);
    // Four lines remain: two of noise and the two last ones. Half a character left at the cut must
    // not count as invalid UTF-8, or the tail would come out empty as in the table above.
    EXPECT_EQ(o.error, "worker 异常退出：" + c.line + "\n" + c.line + "\nlast 1\nlast 2") << c.name;
  }
}

TEST(WorkerJob, MessagesArriveWhileTheJobRuns) {
  testkit::FakeRuntime f;
  f.install_python();
  fs::path go = f.dir() / "go";
  // The worker waits for a file that the callback creates on the first message: a runner that
  // held messages back until the end would make it give up.
  json steps = {{{"json", {{"type", "progress"}}}}, {{"wait_file", go.string()}, {"timeout", 20}}, {{"json", {{"type", "done"}}}}};
  auto o = run_job(f, steps, nullptr, [&](const json& m) {
    if (m["type"] == "progress") testkit::write_text(go, "");
  });
  EXPECT_EQ(o.error, std::nullopt);
  // The second message is sent only after the wait for the file, so two messages show that the
  // callback ran in time.
  EXPECT_EQ(o.messages.size(), 2u);
}

TEST(WorkerJob, StopSlotHoldsStdinWhileTheJobRuns) {
  testkit::FakeRuntime f;
  f.install_python();
  evaltools::StdinSlot slot;
  EXPECT_FALSE(slot.write_line("{}")) << "nothing to write to yet";
  bool held_during_job = false;
  json steps = {{{"json", {{"type", "ready"}}}}, {{"echo_stdin", true}}, {{"json", {{"type", "stopped"}}}}};
  auto o = run_job(f, steps, &slot, [&](const json& m) {
    // The worker's echo and its final message come through here too; without this check the stop
    // line would be written again for them.
    if (m["type"] != "ready") return;
    {
      // The mutex guards the handle. The block releases it before write_line works on the same
      // slot.
      std::lock_guard lock(slot.mu);
      held_during_job = slot.handle.has_value();
    }
    EXPECT_TRUE(slot.write_line(R"({"cmd":"stop"})"));
  });
  EXPECT_EQ(o.error, std::nullopt);
  EXPECT_TRUE(held_during_job);
  // The worker reads the line as written, and no stdin_eof appears, unlike in the table's case
  // without a slot.
  EXPECT_EQ(o.messages, parse_all({R"({"type":"ready"})", R"({"type":"stdin","line":"{\"cmd\":\"stop\"}"})",
                                   R"({"type":"stopped"})"}));
  std::lock_guard lock(slot.mu);
  EXPECT_FALSE(slot.handle.has_value()) << "emptied at the end";
}

TEST(WorkerJob, SlotIsEmptiedAfterAFailureToo) {
  testkit::FakeRuntime f;
  f.install_python();
  evaltools::StdinSlot slot;
  // Nothing goes to stderr, so the error is the bare prefix. The slot must be emptied on this path
  // as well, or it would keep a handle to a worker that has ended.
  auto o = run_job(f, json::parse(R"([{"exit": 4}])"), &slot);
  EXPECT_EQ(o.error, "worker 异常退出：");
  std::lock_guard lock(slot.mu);
  EXPECT_FALSE(slot.handle.has_value());
}

TEST(WorkerJob, StartFailures) {
  testkit::FakeRuntime f;
  // No Python is installed in this runtime, so the call fails before a process exists, and the
  // empty callback is never needed.
  auto r = evaltools::run_worker_job(f.rt, "evaluate", "x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "还没有训练环境，请先到「设置」里安装");

  // A configured but missing interpreter gets past the first check and fails at the launch itself,
  // with the system's error 2.
  ASSERT_TRUE(lib::update_settings(f.rt, [&](lib::Settings& s) { s.python = (f.dir() / "missing").string(); }));
  evaltools::StdinSlot slot;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd keep_read(p[0]);
  // The slot starts out filled, so the checks below can tell whether a failed start replaced or
  // cleared its handle.
  slot.handle.emplace(p[1]);
  r = evaltools::run_worker_job(f.rt, "evaluate", "x", {}, &slot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Message);
  EXPECT_EQ(r.error().cause, "无法启动 worker：No such file or directory (os error 2)");
  ASSERT_TRUE(slot.handle.has_value()) << "a start failure leaves the slot alone";
  // The same descriptor must still be there: only a job that has started may take over the slot.
  EXPECT_EQ(slot.handle->get(), p[1]);
}

TEST(WorkerJob, TailHelper) {
  EXPECT_EQ(evaltools::stderr_tail("", 4), "");
  // Blank lines are dropped, but the lines that stay keep their own spaces, as " b " shows.
  EXPECT_EQ(evaltools::stderr_tail("a\n b \n\n", 4), "a\n b ");
  // Of six lines with a limit of four, the first two go and the order is kept.
  EXPECT_EQ(evaltools::stderr_tail("1\n2\n3\n4\n5\n6", 4), "3\n4\n5\n6");
}

}  // namespace worker_job_test
