/*
 * Starts a training run: it claims the single training slot, exports the annotations as a dataset,
 * records the run in the database and launches a worker process followed by two threads. The order
 * matters, because each stage has its own undo. Before the export nothing is on disk, a failed or
 * empty export removes the run folder, and once the row exists a failed launch marks it failed.
 * The slot is tied to one worker object, shared with the job state, so cleanup can tell this start
 * from another. On success the monitor thread takes over the slot and the run's ending.
 */
#include "training/start.hpp"

#include <fcntl.h>
#include <signal.h>

#include <ctime>
#include <thread>

#include "annotations/keypoints.hpp"
#include "dataset_export/selection.hpp"
#include "dataset_export/writer.hpp"
#include "i18n/translate.hpp"
#include "runtime/worker.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "support/time.hpp"
#include "training/runs.hpp"
#include "versions/export.hpp"
#include "versions/versions.hpp"

namespace tagloom::training {

using support::ArgDecode;
using support::decode_into;

namespace {
constexpr const char* kConfigName = "struct TrainConfig";
// The position of a key is the field number that `apply_field` switches on, so both must change
// together.
constexpr std::array<const char*, 11> kKeys = {"model", "epochs", "imgSize",  "batch",   "lr",  "device",
                                   "onlyReviewed", "ratios", "version", "baseRun", "aug"};

std::expected<void, std::string> apply_field(TrainConfig& c, size_t field, const json& v) {
  switch (field) {
    case 0: return decode_into(c.model, v);
    case 1: return decode_into(c.epochs, v);
    case 2: return decode_into(c.img_size, v);
    case 3: return decode_into(c.batch, v);
    case 4: return decode_into(c.lr, v);
    case 5: return decode_into(c.device, v);
    case 6: return decode_into(c.only_reviewed, v);
    case 7: {
      auto r = dataset_export::parse_f64_triple(v);
      if (!r) return std::unexpected(r.error());
      c.ratios = *r;
      return {};
    }
    case 8: return decode_into(c.version, v);
    case 9: return decode_into(c.base_run, v);
    // Index 10, "aug", is kept as the JSON it came as, without any check here.
    default: c.aug = v; return {};
  }
}
}  // namespace

std::expected<TrainConfig, std::string> read_train_config(const json& v) {
  return support::decode_record<TrainConfig>(v, kKeys, 4, kConfigName, apply_field);
}

// The keys of this JSON are read again later: continuing a run compares "model" of the stored
// configuration with the new one. Absent options are written as null.
sorted_json serialize_train_config(const TrainConfig& c) {
  sorted_json j = sorted_json::object();
  j["model"] = c.model;
  j["epochs"] = c.epochs;
  j["imgSize"] = c.img_size;
  j["batch"] = c.batch;
  j["lr"] = c.lr;
  j["device"] = c.device;
  j["onlyReviewed"] = c.only_reviewed;
  j["ratios"] = sorted_json::array({c.ratios.train, c.ratios.val, c.ratios.test});
  j["version"] = c.version ? sorted_json(*c.version) : sorted_json(nullptr);
  j["baseRun"] = c.base_run ? sorted_json(*c.base_run) : sorted_json(nullptr);
  // Passes through text because the two JSON types differ in how they order keys.
  j["aug"] = sorted_json::parse(c.aug.dump());
  return j;
}

// Goes by prefix alone; an unknown name counts as a detection model and is then refused in
// projects of other tasks.
std::string_view model_task(std::string_view model) {
  if (model.starts_with("maskrcnn")) return "segment";
  if (model.starts_with("keypointrcnn")) return "pose";
  if (model.starts_with("cls_")) return "classify";
  return "detect";
}

// Local time to the second, 15 characters for a four-digit year. Two calls within one second give
// the same name, so the caller has to look for a free one.
std::string timestamp_name() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return buf;
}

namespace {
// Holds the one training slot from the first look until the monitor owns it; a start that fails
// before then gives it back.
class SlotGuard {
 public:
  SlotGuard(std::shared_ptr<Jobs> jobs, std::shared_ptr<Worker> worker)
      : jobs_(std::move(jobs)), worker_(std::move(worker)) {}
  ~SlotGuard() {
    if (!armed_) return;
    std::lock_guard lock(jobs_->mu);
    // The comparison keeps this from clearing a slot that by now belongs to another worker.
    if (jobs_->running && jobs_->running->child == worker_) jobs_->running.reset();
  }
  void release_to_monitor() { armed_ = false; }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::shared_ptr<Jobs> jobs_;
  std::shared_ptr<Worker> worker_;
  bool armed_ = true;
};

// Errors are ignored so that the caller can report the failure that led to the removal.
void remove_folder(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

AppError nothing_to_train(std::string_view task) {
  if (task == "pose") return AppError::message(i18n::translate("还没有关键点标注，先标注一些目标再训练"));
  if (task == "classify") return AppError::message(i18n::translate("还没有给图片打类别标签，先标注一些图片再训练"));
  return AppError::message(i18n::translate("没有任何标注，先标注一些图片再训练"));
}
}  // namespace

// The return value is the id of the new row, and by then the worker is running. Training itself
// goes on in the background and is followed through `on_event`.
Result<int64_t> start_training_job(const std::shared_ptr<state::Project>& project, const runtime::Runtime& rt,
                                   const std::shared_ptr<Jobs>& jobs, const TrainConfig& config,
                                   TrainEventFn on_event) {
  // Created before any process exists, because it serves as the identity of this start in the
  // slot.
  auto worker = std::make_shared<Worker>();
  {
    // Looking and claiming happen under one lock; otherwise two starts could both find the slot
    // free.
    std::lock_guard lock(jobs->mu);
    if (jobs->running) return fail(AppError::message(i18n::translate("已经有训练在进行中")));
    jobs->running.emplace();
    jobs->running->child = worker;
  }
  SlotGuard slot(jobs, worker);

  // An image size of 128 passes, 127 does not. This comes before anything is written to disk.
  if (config.epochs == 0 || config.batch == 0 || config.img_size < 128)
    return fail(AppError::message(i18n::translate("训练参数不对")));
  ProcessBuilder command = TRY(runtime::build_worker_command(rt, {"train"}));

  // Within the same second a taken name is followed by one ending in _1, then _2. The time is read
  // anew at each try, so the number counts tries.
  std::string name = timestamp_name();
  // A dangling link takes its name too: the folder could not be made there.
  for (int n = 1; entry_exists(project->folder / "runs" / name); ++n) name = timestamp_name() + "_" + std::to_string(n);

  const std::string& task = project->task;
  if (model_task(config.model) != task)
    return fail(AppError::message(i18n::translate("这个模型和项目的任务类型不匹配，请重新选择模型")));

  std::optional<std::filesystem::path> init_weights;
  std::optional<std::string> base_run_name;
  // Continuing needs a run of this program that has best.pt and was trained with the same model
  // name.
  if (config.base_run) {
    auto base = TRY(find_run(*project, *config.base_run));
    if (base.external()) return fail(AppError::message(i18n::translate("导入的外部模型不能接着训练")));
    auto weights = base.file("best.pt");
    if (!weights || !path_exists(*weights))
      return fail(AppError::message(i18n::translate("那次训练没有产出模型，不能接着训")));
    // `contains` comes first so that looking for the key does not add it to the configuration.
    const json* model = base.config.is_object() && base.config.contains("model") ? &base.config["model"] : nullptr;
    if (!model || !model->is_string() || model->get<std::string>() != config.model)
      return fail(AppError::message(i18n::translate("接着训练要用和那次相同的模型")));
    init_weights = *weights;
    base_run_name = base.name;
  }

  // Dereferenced without a check because the name consists of digits and underscores, which
  // `run_folder` accepts.
  const std::filesystem::path dir = *run_folder(project->folder, name);
  const std::filesystem::path dataset = dir / "dataset";

  dataset_export::ExportOptions options;
  options.format = task == "classify" ? dataset_export::Format::Cls : dataset_export::Format::Coco;
  options.out_dir = dataset.string();
  options.copy_files = false;
  options.only_reviewed = config.only_reviewed;
  options.ratios = config.ratios;
  const dataset_export::Progress quiet = [](uint64_t, uint64_t) {};
  auto exported = config.version ? versions::export_version_dataset(*project, *config.version, options, quiet)
                                 : dataset_export::export_project_dataset(*project, options, quiet);
  if (!exported) {
    // The dataset lies inside the run folder, so removing that folder also removes a half-written
    // export.
    remove_folder(dir);
    return fail(exported.error());
  }
  const auto& ex = *exported;
  // Counts only what the task can learn from: a pose project with 40 boxes and no keypoints has 0
  // and is refused.
  uint64_t trainable = task == "pose" ? ex.kpts : task == "classify" ? ex.tags : ex.boxes + ex.polys;
  if (trainable == 0) {
    remove_folder(dir);
    return fail(nothing_to_train(task));
  }

  sorted_json job = sorted_json::object();
  job["data"] = path_text(dataset);
  job["out"] = path_text(dir);
  job["model"] = config.model;
  job["classes"] = ex.classes;
  job["task"] = task;
  job["epochs"] = config.epochs;
  job["img_size"] = config.img_size;
  job["batch"] = config.batch;
  job["lr"] = config.lr;
  job["device"] = config.device;
  // The key is left out when unset, whereas the stored configuration writes null.
  if (!config.aug.is_null()) job["aug"] = sorted_json::parse(config.aug.dump());
  if (init_weights) job["init_weights"] = path_text(*init_weights);
  if (task == "pose") {
    auto tmpl = TRY(annotations::load_keypoint_template(*project));
    job["num_keypoints"] = tmpl.points.size();
    job["keypoints"] = tmpl.points;
    job["flip_index"] = dataset_export::keypoint_flip_index(tmpl.points);
  }
  const std::filesystem::path config_path = dir / "config.json";
  // Must be on disk before the launch, since the worker gets only this path as its argument.
  TRY(write_file_atomic(config_path, dump_json(job, 2)));

  // A second JSON, for the database: the request's own settings plus what the export found. With 5
  // boxes, 2 polygons, no tags and 1 keypoint entry, "anns" is 8.
  sorted_json stored = serialize_train_config(config);
  stored["classes"] = ex.classes;
  stored["images"] = sorted_json{{"train", ex.train}, {"val", ex.val},     {"test", ex.test},
                                 {"boxes", ex.boxes}, {"polys", ex.polys}, {"anns", ex.boxes + ex.polys + ex.tags + ex.kpts}};
  if (config.version) stored["versionName"] = versions::version_name(*project, *config.version).value_or("");
  if (base_run_name) stored["baseRunName"] = *base_run_name;

  int64_t run_id = 0;
  {
    // Takes the job lock while holding the project lock; other code that needs both has to take
    // them in this order to avoid a deadlock.
    auto [lock, db] = project->lock();
    TRY(db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) "
                   "VALUES (?1, 'torchvision', ?2, 'running', ?3, ?4)",
                   name, task, dump_json(stored), static_cast<int64_t>(unix_now_secs())));
    run_id = db.last_insert_rowid();
    // Recorded at once, so a project opened meanwhile does not take the new row for a leftover.
    std::lock_guard jobs_lock(jobs->mu);
    if (jobs->running && jobs->running->child == worker) {
      jobs->running->run_id = run_id;
      jobs->running->dir = dir;
    }
  }

  command.arg(path_text(config_path));
  command.cwd = dir;
  command.in = Stdio::Null;
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  auto child = Child::spawn(command);
  if (!child) {
    // The row already says "running", so a failed launch has to correct it and leave its reason in
    // the folder.
    set_run_status(*project, run_id, "failed");
    std::string text = i18n::tr("无法启动训练进程：{e}", {{"e", child.error().cause}});
    (void)write_file_atomic(dir / "error.txt", text);
    return fail(AppError::message(text));
  }
  // The pipes and the pid are taken out before the child moves into the shared worker object.
  Fd out = child->take_stdout();
  Fd err = child->take_stderr();
  const pid_t pid = child->pid();
  {
    // The worker has been reachable through the job slot since the start, so its child is set
    // under its lock.
    std::lock_guard lock(worker->mu);
    worker->child.emplace(std::move(*child));
  }

  // From here the worker runs: a failure must end it and the run before the slot is given back.
  auto abandon = [&](std::string text) -> AppError {
    {
      std::lock_guard lock(worker->mu);
      // Ends the process and then waits for it, so no zombie is left and nothing writes to the
      // folder while the error is recorded.
      worker->terminate_locked();
      (void)worker->child->wait();
    }
    set_run_status(*project, run_id, "failed");
    (void)write_file_atomic(dir / "error.txt", text);
    return AppError::message(text);
  };

  bool closing = false;
  {
    // The flag is copied and the lock released before acting on it, because abandoning the run
    // waits for the process to end.
    std::lock_guard lock(jobs->mu);
    closing = jobs->closing;
  }
  // The exit handling ran while this start was exporting: nothing would be left to end the worker.
  if (closing) return fail(abandon(i18n::tr("启动训练异常：{e}", {{"e", "the program is closing"}})));

  auto log = std::make_shared<LogFile>();
  // Append mode places each write at the end of the file, and close-on-exec keeps the descriptor
  // out of processes started later.
  int log_fd = ::open((dir / "log.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) return fail(abandon(localize_error(AppError::io_errno(errno))));
  log->fd = Fd(log_fd);
  auto tail = std::make_shared<StderrTail>();

  MonitorCtx ctx;
  ctx.dir = dir;
  ctx.log = log;
  ctx.project = project;
  ctx.on_event = std::move(on_event);
  ctx.worker = worker;
  ctx.tail = tail;
  ctx.jobs = jobs;
  ctx.run_id = run_id;
  ctx.pid = pid;
  // Counted before they start, so the exit handling can wait for both to return.
  {
    std::lock_guard lock(jobs->mu);
    jobs->followers += 2;
  }
  // Counts the threads that really started. If the second one cannot be created this is 1, so the
  // handler below gives back one follower and the running reader gives back its own.
  int started = 0;
  try {
    std::thread([jobs, log, tail, err = std::move(err)]() mutable {
      read_training_stderr(log, tail, std::move(err));
      jobs->follower_done();
    }).detach();
    ++started;
    std::thread([jobs, ctx = std::move(ctx), out = std::move(out)]() mutable {
      training_monitor(std::move(ctx), std::move(out));
      jobs->follower_done();
    }).detach();
    ++started;
  } catch (const std::system_error& e) {
    for (int i = started; i < 2; ++i) jobs->follower_done();
    return fail(abandon(i18n::tr("启动训练异常：{e}", {{"e", e.what()}})));
  }
  // Only now is the guard disarmed: every earlier return frees the slot, and from here freeing it
  // is the monitor's task.
  slot.release_to_monitor();
  return run_id;
}

}  // namespace tagloom::training
