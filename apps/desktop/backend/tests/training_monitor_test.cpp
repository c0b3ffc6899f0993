/*
 * Drives the training monitor's functions directly, without a real trainer, and checks what they
 * leave behind in the log file, the run row and the collected events. MonitorFixture ties a
 * temporary project, one running row, a log descriptor and a worker into one context, and the jobs
 * slot shares that worker, so a stop through the slot reaches the same child. Tests that need an
 * exit status first spawn an sh script into the worker, then call finish_run or a stop function.
 * Stdout lines have to be handled before finish_run, which settles the status from them.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>

#include <algorithm>
#include <thread>

#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "images/project_dir.hpp"
#include "lib/app_handle.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "training/monitor.hpp"
#include "training/runs.hpp"

namespace training_monitor_test {

using namespace tagloom;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// One run row with its folder and a monitor context over them; events are collected.
struct MonitorFixture {
  // Declared first and so destroyed last, after the project, log descriptor and worker that use
  // paths inside it.
  TempDir tmp;
  std::shared_ptr<state::Project> project;
  std::shared_ptr<training::Jobs> jobs = std::make_shared<training::Jobs>();
  training::MonitorCtx ctx;
  std::vector<json> events;
  fs::path dir;

  // The config text goes into the row as given, so a test can also store something that is not
  // JSON.
  explicit MonitorFixture(const std::string& config = R"({"batch":16,"model":"yolox_s"})") {
    project = images::create_project_dir(tmp.path(), "p", "detect").value();
    dir = project->folder / "runs" / "r1";
    fs::create_directories(dir);
    project->db
        .execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                 "VALUES ('r1', 'torchvision', 'detect', 'running', ?1, 1)",
                 config)
        .value();
    // Read right after the insert, since the next insert on this connection would change the
    // value.
    ctx.run_id = project->db.last_insert_rowid();
    ctx.dir = dir;
    ctx.project = project;
    ctx.log = std::make_shared<training::LogFile>();
    // O_CREAT makes an empty log exist from the start, and O_APPEND puts each write at the end of
    // the file.
    ctx.log->fd = Fd(::open((dir / "log.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    ctx.tail = std::make_shared<training::StderrTail>();
    ctx.jobs = jobs;
    ctx.worker = std::make_shared<training::Worker>();
    // Captures this, so a fixture must stay where it was built; a copy or move would leave the
    // callback pointing at the old object.
    ctx.on_event = [this](int64_t id, const json& m) {
      EXPECT_EQ(id, ctx.run_id);
      events.push_back(m);
    };
    // Fill the slot as a started run would. The id must match for a stop to be accepted, and the
    // child is the context's own worker.
    jobs->running.emplace();
    jobs->running->run_id = ctx.run_id;
    jobs->running->dir = dir;
    jobs->running->child = ctx.worker;
  }
  std::string log() { return read_file(dir / "log.txt").value_or(""); }
  // The column name is pasted into the SQL because a placeholder can only stand for a value. An
  // SQL NULL comes back as the text "NULL".
  std::string row(const std::string& col) {
    auto v = project->db.query_value<std::optional<std::string>>("SELECT " + col + " FROM runs WHERE id = ?1", ctx.run_id);
    return v.value().value_or("NULL");
  }
  // A real child that runs `script` in sh.
  void spawn(const std::string& script) {
    ProcessBuilder b("/bin/sh", {"-c", script});
    b.in = Stdio::Null;
    // The child goes into the existing worker instead of a new one, because the jobs slot already
    // holds a pointer to that worker.
    ctx.worker->child.emplace(Child::spawn(b).value());
    ctx.pid = ctx.worker->child->pid();
  }
};

}  // namespace

// Text that does not parse as JSON goes to the log without an event, while parsed JSON becomes an
// event even when its type is unknown or it is no object.
TEST(TrainingMonitor, StdoutLinesToLogEventsAndRow) {
  struct Case {
    std::string line;
    std::string log;  // appended text ("" none)
    bool event;
    std::string best = "NULL";
  };
  // Loss prints with four decimals and mAP50 with three: 0.51234 gives 0.5123 and 0.4567 gives
  // 0.457. A missing loss prints NaN, a missing map50 0.000. The best metric is stored only for a
  // boolean true with a map50 present, so "yes" leaves NULL.
  std::vector<Case> cases = {
      {"Epoch 1/10", "Epoch 1/10\n", false, "NULL"},
      {"42", "", true, "NULL"},
      {R"(  {"type":"log","msg":"hi"}  )", "hi\n", true, "NULL"},
      {R"({"type":"log"})", "\n", true, "NULL"},
      {R"({"type":"log","msg":5})", "\n", true, "NULL"},
      {R"({"type":"LOG","msg":"x"})", "", true, "NULL"},
      {R"({"type":7})", "", true, "NULL"},
      {R"({"type":"progress","epoch":1})", "", true, "NULL"},
      {R"({"type":"metric","epoch":3,"loss":0.51234,"map50":0.4567,"best":true})", "第 3 轮：loss 0.5123，mAP50 0.457\n",
       true, "0.4567"},
      {R"({"type":"metric","best":true,"loss":0.5})", "第 null 轮：loss 0.5000，mAP50 0.000\n", true, "NULL"},
      {R"({"type":"metric","epoch":"two","map50":1,"best":"yes"})", "第 \"two\" 轮：loss NaN，mAP50 1.000\n", true, "NULL"},
      {R"({"type":"log","msg":"a)" "\xff" R"("})", "a\xEF\xBF\xBD\n", true, "NULL"},
      {"not \xff json", "not \xEF\xBF\xBD json\n", false, "NULL"},
      {"crlf line\r", "crlf line\n", false, "NULL"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.line);
    MonitorFixture m;
    training::handle_stdout_line(m.ctx, k.line);
    EXPECT_EQ(m.log(), k.log);
    EXPECT_EQ(m.events.size(), k.event ? 1u : 0u);
    if (k.event && k.line == "42") {
      EXPECT_EQ(m.events[0], json(42));
    }
    // Compared as a prefix, so further digits in the stored number's text do not matter.
    EXPECT_EQ(m.row("best_metric").substr(0, k.best.size()), k.best);
    // No case holds a done or error message, so the final status must stay unset.
    EXPECT_FALSE(m.ctx.final_status);
  }
}

TEST(TrainingMonitor, BatchChangesKeepTheFirstRequest) {
  MonitorFixture m;
  // The first message moves batch from 16 to 8 and records 16 as requested; the second sets 4 and
  // leaves that 16 alone. The negative, fractional and text values change nothing in the row but
  // still go out as events.
  for (auto line : {R"({"type":"batch","was":16,"batch":8})", R"({"type":"batch","batch":4})",
                    R"({"type":"batch","batch":-1})", R"({"type":"batch","batch":2.5})", R"({"type":"batch","batch":"8"})"})
    training::handle_stdout_line(m.ctx, line);
  EXPECT_EQ(json::parse(m.row("config_json")), json::parse(R"({"batch":4,"batchRequested":16,"model":"yolox_s"})"));
  EXPECT_EQ(m.events.size(), 5u);

  // With no earlier batch to remember, batchRequested is written as null instead of being left
  // out.
  MonitorFixture without_batch(R"({"model":"m"})");
  training::handle_stdout_line(without_batch.ctx, R"({"type":"batch","batch":2})");
  EXPECT_EQ(without_batch.row("config_json"), R"({"batch":2,"batchRequested":null,"model":"m"})");

  // A config that cannot be parsed must stay exactly as it was, not be replaced by a new object.
  MonitorFixture broken("{nope");
  training::handle_stdout_line(broken.ctx, R"({"type":"batch","batch":2})");
  EXPECT_EQ(broken.row("config_json"), "{nope");
}

TEST(TrainingMonitor, FinalMessagesLastOneWins) {
  struct Case {
    std::vector<std::string> lines;
    std::string status;
    std::optional<std::string> error_file;
  };
  // An error followed by done ends as done, yet error.txt keeps the error. A missing msg becomes
  // the unknown-error text and a missing trace an empty part after the blank line. Only a boolean
  // true in stopped counts as stopped.
  std::vector<Case> cases = {
      {{R"({"type":"error","msg":"显存不够","trace":"T"})", R"({"type":"done"})"}, "done", "显存不够\n\nT"},
      {{R"({"type":"done"})", R"({"type":"error"})"}, "failed", "未知错误\n\n"},
      {{R"({"type":"done","stopped":true})"}, "stopped", std::nullopt},
      {{R"({"type":"done","stopped":"yes"})"}, "done", std::nullopt},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.status);
    MonitorFixture m;
    for (auto& l : k.lines) training::handle_stdout_line(m.ctx, l);
    // The child exits with 0 in each case, so a failed status here can only come from the message.
    m.spawn("exit 0");
    training::finish_run(m.ctx);
    EXPECT_EQ(m.row("status"), k.status);
    auto err = read_file(m.dir / "error.txt");
    EXPECT_EQ(err ? std::optional<std::string>(*err) : std::nullopt, k.error_file);
    EXPECT_EQ(m.events.back(), json({{"type", "finished"}, {"status", k.status}}));
  }
  MonitorFixture m;
  training::handle_stdout_line(m.ctx, R"({"type":"error","msg":"坏了"})");
  EXPECT_NE(m.log().find("错误：坏了"), std::string::npos);
}

TEST(TrainingMonitor, EndWithoutFinalMessage) {
  struct Case {
    std::string script;
    bool stop_file;
    bool terminate;
    std::string status, code;
  };
  // A child killed by SIGTERM reports 128 + 15 = 143, while one ended through terminate_locked
  // reports 1. The STOP file turns failed into stopped, but error.txt is written either way.
  std::vector<Case> cases = {
      {"exit 3", false, false, "failed", "3"},
      {"exit 3", true, false, "stopped", "3"},
      {"kill -TERM $$", false, false, "failed", "143"},
      {"sleep 30", true, true, "stopped", "1"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.script);
    MonitorFixture m;
    for (int i = 1; i <= 3; ++i) m.ctx.tail->push("err " + std::to_string(i));
    if (k.stop_file) testkit::write_text(m.dir / "STOP", "");
    m.spawn(k.script);
    if (k.terminate) {
      // terminate_locked expects its caller to hold the worker's mutex.
      std::lock_guard lock(m.ctx.worker->mu);
      m.ctx.worker->terminate_locked();
    }
    // The job is cleared before "finished" goes out, so asking for the running run then gets none.
    bool cleared_before_finished = false;
    // Replaces the fixture's callback to look at the slot at the moment of the event. It takes
    // jobs->mu itself, so finish_run has to send with that lock released.
    m.ctx.on_event = [&](int64_t, const json& e) {
      m.events.push_back(e);
      std::lock_guard lock(m.jobs->mu);
      cleared_before_finished = !m.jobs->running;
    };
    training::finish_run(m.ctx);
    EXPECT_EQ(m.row("status"), k.status);
    EXPECT_EQ(read_file(m.dir / "error.txt").value(), "训练进程异常退出（" + k.code + "）\n\nerr 1\nerr 2\nerr 3");
    EXPECT_FALSE(fs::exists(m.dir / "STOP"));
    EXPECT_TRUE(cleared_before_finished);
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_EQ(m.events[0]["status"], k.status);
  }
}

TEST(TrainingMonitor, StderrLinesThatCarryText) {
  struct Case {
    std::string raw;
    std::optional<std::string> kept;
  };
  // A line holding just a number, with or without percent signs, is progress noise and is dropped;
  // nan and -Infinity count as numbers, while "1e", "." and "0x10" do not. Carriage returns split
  // off overwritten parts, trailing blanks go and leading ones stay.
  std::vector<Case> cases = {
      {"45%", std::nullopt},      {"12.5", std::nullopt},     {"nan", std::nullopt},     {"-Infinity", std::nullopt},
      {"1e-3%%", std::nullopt},   {"", std::nullopt},         {"   \r", std::nullopt},   {"10%\r20%\r", std::nullopt},
      {"loss=0.3", "loss=0.3"},   {"  45%", "  45%"},         {"Epoch 1 \r", "Epoch 1"}, {"\r  step 3", "  step 3"},
      {"1e", "1e"},               {".", "."},                 {"%", "%"},                {"0x10", "0x10"},
      {"bad \xff", "bad \xEF\xBF\xBD"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.raw);
    EXPECT_EQ(training::passing_stderr_line(k.raw), k.kept);
  }

  MonitorFixture m;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread reader(training::read_training_stderr, m.ctx.log, m.ctx.tail, Fd(fds[0]));
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "line " + std::to_string(i) + "\n50%\n";
  Fd w(fds[1]);
  ASSERT_TRUE(w.write_all(text));
  // Closes the write end so the reader sees end of file; otherwise the join below would wait
  // forever.
  w.reset();
  reader.join();
  std::string expected_tail;
  // The tail keeps the last 20 of the 25 text lines, so it starts at 25 - 20 + 1 = 6. The log
  // below keeps all 25, without the percent lines.
  for (int i = 6; i <= 25; ++i) expected_tail += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(m.ctx.tail->joined(), expected_tail);
  std::string log = m.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 25);
}

TEST(TrainingMonitor, WatchdogEndsAtExitOrTerminates) {
  MonitorFixture quick;
  quick.spawn("sleep 0.2");
  // Up to 100 checks 50 ms apart allow about 5 s, far more than the 0.2 s child needs, so the
  // watchdog must return on the exit without terminating.
  training::watch_stop_timeout(quick.ctx.worker, 100, std::chrono::milliseconds(50));
  EXPECT_FALSE(quick.ctx.worker->terminated);
  EXPECT_TRUE(quick.ctx.worker->exited());

  MonitorFixture stubborn;
  // The shell ignores SIGTERM, so the child ends early only if the watchdog uses SIGKILL after its
  // two checks.
  stubborn.spawn("trap '' TERM; sleep 30");
  training::watch_stop_timeout(stubborn.ctx.worker, 2, std::chrono::milliseconds(20));
  EXPECT_TRUE(stubborn.ctx.worker->terminated);
  auto st = stubborn.ctx.worker->child->wait().value();
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);
}

TEST(TrainingMonitor, StopRequests) {
  MonitorFixture m;
  training::Jobs empty;
  EXPECT_EQ(training::stop_training_job(empty, 1).error().cause, "没有正在进行的训练");
  EXPECT_EQ(training::stop_training_job(*m.jobs, m.ctx.run_id + 1).error().cause, "这个训练没有在进行");
  m.spawn("sleep 30");
  // One check instead of the default keeps the wait before the kill short.
  m.jobs->stop_checks = 1;
  testkit::write_text(m.dir / "STOP", "old");
  // Asking twice is allowed. The marker with old content is rewritten as an empty file.
  ASSERT_TRUE(training::stop_training_job(*m.jobs, m.ctx.run_id));
  ASSERT_TRUE(training::stop_training_job(*m.jobs, m.ctx.run_id));
  EXPECT_EQ(read_file(m.dir / "STOP").value(), "");
  // Two watchdogs; either ends the worker after its one check.
  auto st = [&] {
    for (;;) {
      {
        // The watchdogs work on the same child, so each poll takes the worker's mutex and releases
        // it before sleeping.
        std::lock_guard lock(m.ctx.worker->mu);
        if (auto r = m.ctx.worker->child->try_wait().value()) return *r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_TRUE(m.ctx.worker->terminated);
  // The slot is still filled because finish_run was not called, so this request passes the id
  // check and fails on writing STOP into the missing folder.
  fs::remove_all(m.dir);
  EXPECT_EQ(training::stop_training_job(*m.jobs, m.ctx.run_id).error().kind, ErrorKind::Io);
}

TEST(TrainingMonitor, StopOfASlotThatHasNoRunYet) {
  // A start holds the slot but has not inserted its row: no id and no folder yet.
  training::Jobs jobs;
  jobs.running.emplace();
  TempDir cwd;
  fs::path before = fs::current_path();
  // An empty run folder would turn the marker's path into plain "STOP" in the working folder, so
  // that is moved to an empty one. It is process-wide and is restored before the assertions, which
  // may return early.
  fs::current_path(cwd.path());
  auto r = training::stop_training_job(jobs, -1);
  bool stray = fs::exists("STOP");
  fs::current_path(before);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "这个训练没有在进行");
  EXPECT_FALSE(stray) << "no marker in the working folder";
  EXPECT_FALSE(jobs.running->child->terminated);
}

TEST(TrainingMonitor, NotificationBeforeTheEvent) {
  std::vector<json> seen;
  // Both callbacks append to one list, so the order between shell requests and events can be
  // checked.
  lib::HeadlessApp app([&](std::string_view name, const json& p) { seen.push_back({{"event", name}, {"payload", p}}); },
                       [&](const json& r) { seen.push_back({{"shell", r}}); });
  training::forward_train_event(app, "/p", 7, json{{"type", "finished"}, {"status", "done"}});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["shell"]["notify"]["title"], "Tagloom 训练完成");
  EXPECT_EQ(seen[1]["shell"]["attention"], true);
  EXPECT_EQ(seen[2]["payload"], json::parse(R"({"runId":7,"event":{"type":"finished","status":"done"},"project":"/p"})"));
  seen.clear();
  training::forward_train_event(app, "/p", 7, json{{"type", "finished"}, {"status", "failed"}});
  EXPECT_EQ(seen.at(0)["shell"]["notify"]["title"], "Tagloom 训练失败");
  seen.clear();
  // A stopped run, a status that is not text and a message that is no object each bring just the
  // event: three messages, three entries.
  for (auto m : {json{{"type", "finished"}, {"status", "stopped"}}, json{{"type", "finished"}, {"status", 1}}, json(3)})
    training::forward_train_event(app, "/p", 7, m);
  ASSERT_EQ(seen.size(), 3u);
  for (auto& s : seen) EXPECT_EQ(s["event"], "train-event");
}

}  // namespace training_monitor_test
