/*
 * Builds the Python environment in five logged steps: get uv, create the environment, install
 * PyTorch, install the other packages, then check the result. run_env_install is the guarded
 * entry, which admits one install at a time and turns log lines and progress into app events;
 * install_python_env does the work through a short-lived Installer. Each step relies on paths set
 * by the one before, and the first failure ends the run. Files fetched by this code itself are
 * checked against a published SHA-256 before use, and wheels taken from a mirror are checked
 * against the official index's digest.
 */
#include "runtime/installer.hpp"

#include "i18n/translate.hpp"
#include "lib/settings.hpp"
#include "runtime/archive.hpp"
#include "runtime/locate.hpp"
#include "runtime/sites.hpp"
#include "runtime/wheel_index.hpp"
#include "runtime/worker.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"

namespace tagloom::runtime {

namespace {
using Vars = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Index pages may write the plus sign of a local version as an HTML entity or percent-encoded. One
// pass per spelling turns torch-2.6.0%2Bcu126 into torch-2.6.0+cu126, so plain file names can be
// searched for.
std::string unescape_plus(std::string_view page) {
  std::string s(page);
  for (std::string_view from : {"&#43;", "%2B", "%2b"}) {
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
      out.append(s, at, hit - at);
      out += '+';
    }
    out.append(s, at, std::string::npos);
    s = std::move(out);
  }
  return s;
}

AppError digest_failure(const std::string& file) {
  return AppError::message(i18n::tr("文件校验不通过：{file}", {{"file", file}}));
}

// The expected digest may be in either letter case. A malformed or missing one fails just like a
// wrong one, so callers can pass on whatever the server gave.
Status check_digest(std::string_view bytes, std::string_view expected, const std::string& file) {
  if (!is_sha256_hex(expected) || ascii_lower(expected) != sha256_hex(bytes)) return fail(digest_failure(file));
  return {};
}

std::string size_hint(const std::string& variant) {
  if (variant == "cpu") return "200MB";
  if (variant == "mps") return "300MB";
  return "3GB";
}

// True for cu126, false for cpu and mps; it decides whether the graphics card checks run.
bool is_cuda_variant(const std::string& variant) { return variant.size() >= 2 && variant.starts_with("cu"); }

std::string path_text(const std::filesystem::path& p) { return sanitize_utf8(p.string()); }

// Holds references to the caller's variant, callbacks and options, so it must not outlive the call
// that made it. uv_ has to be set before uv() is used, and python_ before anything is installed.
class Installer {
 public:
  Installer(Runtime& rt, const std::string& variant, const LogFn& log, const InstallProgress& progress,
            const InstallOptions& opts)
      : rt_(rt), variant_(variant), log_(log), progress_(progress), opts_(opts) {}

  Status run() {
    // The variant goes into addresses, file names and uv's arguments: refuse anything else before
    // any request, folder or child.
    if (!is_safe_variant(variant_))
      return fail(AppError::message(i18n::tr("PyTorch 官方没有适合这台电脑的 {variant} 版本", {{"variant", variant_}})));
    // The mirror setting is read once here, so all steps of a run use the same choice even if the
    // setting changes meanwhile.
    china_ = lib::load_settings(rt_.roaming_dir).mirror == "china";
    root_ = resolve_env_root(rt_);
    pypi_index_ = china_ ? site(Site::torchMirror) + "/pypi/simple" : site(Site::pypi) + "/simple";
    official_ = official_variant_base(variant_);

    auto uv = TRY(prepare_uv());
    uv_ = uv.string();
    TRY(make_venv());
    // Resolved only after make_venv has run, since the later pip calls and gpu_check use this
    // interpreter.
    python_ = resolve_env_python(rt_).string();
    TRY(install_torch());
    // Checked right after PyTorch, so a CPU build ends the run before the remaining packages are
    // installed.
    if (is_cuda_variant(variant_)) TRY(gpu_check());
    TRY(install_others());
    return check();
  }

 private:
  void log(const std::string& key, Vars vars = {}) {
    if (log_) log_(i18n::tr(key, vars));
  }

  ProcessBuilder uv(std::vector<std::string> args) const { return ProcessBuilder(uv_, std::move(args)); }

  Result<std::filesystem::path> prepare_uv() {
    log("【1/5】准备 uv（Python 环境管理工具）");
    // A uv that is already present is used as it is, and nothing is downloaded.
    if (auto found = find_uv(rt_)) {
      log("使用 {path}", {{"path", path_text(*found)}});
      return *found;
    }
    std::error_code ec;
    std::filesystem::create_directories(root_ / "bin", ec);
    if (ec) return fail(AppError::io_code(ec));
    auto dest = root_ / "bin" / "uv";
    std::vector<std::string> errors;
    auto first = uv_from_release(dest);
    if (!first) {
      std::string e = format_error(first.error());
      log("GitHub 下载失败：{e}", {{"e", e}});
      errors.push_back(e);
      log("改从 PyPI 下载 uv…");
      // PyPI is the second source. If it fails too, the message carries both errors, because the
      // first may be the one the user can do something about.
      auto second = uv_from_pypi(dest);
      if (!second) {
        std::string joined;
        for (auto& t : errors) joined += (joined.empty() ? "" : "；") + t;
        return fail(AppError::message(i18n::tr("下载 uv 失败：{errors}；{e}。可以自己下载 uv，放进 PATH 里的文件夹或 ~/.local/bin/uv，然后重试",
                                               {{"errors", joined}, {"e", format_error(second.error())}})));
      }
    }
    log("使用 {path}", {{"path", path_text(dest)}});
    return dest;
  }

  Status uv_from_release(const std::filesystem::path& dest) {
    std::string url = site(Site::uvRelease) + "/astral-sh/uv/releases/latest/download/" + kUvArchive;
    log("下载 uv：{github}", {{"github", url}});
    auto bytes = TRY(http_get_bytes(url));
    // The release publishes "<digest>  <file name>" beside each archive.
    auto published = TRY(http_get_text(url + ".sha256"));
    // Only the text before the first blank is the digest. With no blank, find_first_of gives npos
    // and the whole trimmed text is kept.
    std::string_view digest = trim_unicode(published);
    digest = digest.substr(0, digest.find_first_of(" \t\r\n"));
    TRY(check_digest(bytes, digest, kUvArchive));
    TRY(extract_tar_gz_entry(bytes, "uv", dest));
    return {};
  }

  Status uv_from_pypi(const std::filesystem::path& dest) {
    auto body = TRY(http_get_bytes(site(Site::pypi) + "/pypi/uv/json"));
    auto doc = parse_json_strict(body);
    if (!doc) return fail(AppError::json(doc.error().cause));
    const json* chosen = nullptr;
    if (doc->is_object() && doc->contains("urls") && (*doc)["urls"].is_array()) {
      // Takes the first x86_64 manylinux wheel in the listing and skips malformed entries, so one
      // odd record does not end the search.
      for (auto& u : (*doc)["urls"]) {
        if (!u.is_object() || !u.contains("filename") || !u["filename"].is_string()) continue;
        auto& name = u["filename"].get_ref<const std::string&>();
        if (name.size() >= 4 && name.ends_with(".whl") && name.find("manylinux") != std::string::npos &&
            name.find("x86_64") != std::string::npos) {
          chosen = &u;
          break;
        }
      }
    }
    if (!chosen || !chosen->contains("url") || !(*chosen)["url"].is_string())
      return fail(AppError::message(i18n::translate("PyPI 上没有找到对应的 uv 安装包")));
    std::string url = (*chosen)["url"].get<std::string>();
    std::string file = (*chosen)["filename"].get<std::string>();
    log("下载 {url}", {{"url", url}});
    auto bytes = TRY(http_get_bytes(url));
    // Stays empty when the listing has no digest, and check_digest then refuses the file.
    std::string digest;
    if (chosen->contains("digests") && (*chosen)["digests"].is_object()) {
      auto& d = (*chosen)["digests"];
      if (d.contains("sha256") && d["sha256"].is_string()) digest = d["sha256"].get<std::string>();
    }
    TRY(check_digest(bytes, digest, file));
    TRY(extract_zip_entry(bytes, "uv", dest));
    return {};
  }

  Status make_venv() {
    log("【2/5】创建 Python 3.11 环境（首次需要下载约 30MB）");
    // --allow-existing lets a repeated install work on the folder left by an earlier one. The
    // interpreter that uv downloads is kept under root_ as well, through UV_PYTHON_INSTALL_DIR.
    auto b = uv({"venv", "--python", "3.11", "--allow-existing", (root_ / "env").string()});
    b.set_env("UV_PYTHON_INSTALL_DIR", (root_ / "python").string());
    if (china_) b.set_env("UV_PYTHON_INSTALL_MIRROR", site(Site::pythonMirror) + "/-/binary/python-build-standalone");
    return run_command(std::move(b), log_);
  }

  Status install_torch() {
    log("【3/5】安装 PyTorch（{variant}，约 {size}，耗时最长）", {{"variant", variant_}, {"size", size_hint(variant_)}});
    if (variant_ == "mps")
      return run_command(uv({"pip", "install", "--python", python_, "torch", "torchvision", "--index-url", pypi_index_}), log_);
    if (variant_ == "cpu")
      return run_command(uv({"pip", "install", "--python", python_, "torch", "torchvision", "--index-url", official_,
                             "--extra-index-url", pypi_index_}),
                         log_);

    // Only the CUDA variants get this far. Their version is chosen from the official page even
    // when the mirror is used later, and the same page supplies the torch digest.
    auto page = http_get_text(official_ + "/torch/");
    if (!page) return fail(AppError::message(i18n::tr("无法访问 PyTorch 下载站：{e}", {{"e", format_error(page.error())}})));
    auto versions = pick_torch_wheel(*page, variant_);
    if (versions.empty())
      return fail(AppError::message(i18n::tr("PyTorch 官方没有适合这台电脑的 {variant} 版本", {{"variant", variant_}})));
    // Takes the last version pick_torch_wheel lists and derives the torchvision version from it,
    // so the two packages stay a matching pair.
    std::string torch_v = versions.back(), vision_v = torchvision_version_for(torch_v);
    log("选择 torch {torch_v}+{variant}、torchvision {vision_v}+{variant}",
        {{"torch_v", torch_v}, {"vision_v", vision_v}, {"variant", variant_}});

    std::string wheel_base = official_;
    if (china_) {
      // The mirror is optional: an unreachable page or a missing version only leaves wheel_base at
      // the official address.
      auto mirror_page = http_get_text(mirror_variant_base(variant_) + "/");
      if (mirror_page && mirror_has_torch_version(*mirror_page, variant_, torch_v)) {
        log("阿里云镜像有这个版本，从国内镜像下载");
        wheel_base = mirror_variant_base(variant_);
      } else {
        log("国内镜像还没有这个版本，从 PyTorch 官方下载");
      }
    }

    auto own = own_download(wheel_base, *page, torch_v, vision_v);
    // Any failure of the own download, a digest mismatch included, leads to the uv fallback below.
    // A failure of uv with the finished wheels does not; it ends the install.
    if (own) {
      TRY(run_command(uv({"pip", "install", "--python", python_, own->first.string(), own->second.string(),
                          "--index-url", pypi_index_}),
                      log_));
      std::error_code ec;
      // The wheels are no longer needed once installed. The error code is ignored, because a
      // leftover folder does not spoil the environment.
      std::filesystem::remove_all(root_ / "wheels", ec);
      return {};
    }
    log("自带下载不可用（{e}），改用 uv 下载", {{"e", format_error(own.error())}});
    // uv checks what it takes from these indexes against their digests; the mirror's folder page
    // has none, so it is never handed to uv.
    return run_command(uv({"pip", "install", "--python", python_, "torch==" + torch_v + "+" + variant_,
                           "torchvision==" + vision_v + "+" + variant_, "--index-url", official_, "--extra-index-url",
                           pypi_index_}),
                       log_);
  }

  // Both wheels, each checked against the official index's digest while it is written.
  Result<std::pair<std::filesystem::path, std::filesystem::path>> own_download(const std::string& base,
                                                                              const std::string& torch_page,
                                                                              const std::string& torch_v,
                                                                              const std::string& vision_v) {
    auto wheels = root_ / "wheels";
    std::error_code ec;
    std::filesystem::create_directories(wheels, ec);
    if (ec) return fail(AppError::io_code(ec));

    std::string torch_name = wheel_file_name("torch", torch_v, variant_);
    log("下载 torch（{torch_v}+{variant}）", {{"torch_v", torch_v}, {"variant", variant_}});
    // The digest comes from the official page while base may be the mirror, so a mirror file that
    // differs from the official one is refused.
    TRY(download_wheel(base, "torch", torch_v, wheel_digest(torch_page, torch_name), wheels / torch_name));

    std::string vision_name = wheel_file_name("torchvision", vision_v, variant_);
    log("下载 torchvision（{vision_v}+{variant}）", {{"vision_v", vision_v}, {"variant", variant_}});
    auto vision_page = TRY(http_get_text(official_ + "/torchvision/"));
    TRY(download_wheel(base, "torchvision", vision_v, wheel_digest(vision_page, vision_name), wheels / vision_name));
    log("下载完成，正在安装…");
    return std::pair{wheels / torch_name, wheels / vision_name};
  }

  Status download_wheel(const std::string& base, const std::string& package, const std::string& version,
                        const std::string& digest, const std::filesystem::path& target) {
    // Without the official digest a mirror's file cannot be told from a tampered one.
    if (digest.empty()) return fail(digest_failure(target.filename().string()));
    // Works on a copy, because the options are shared by both wheels and each needs its own
    // digest. The callback adds the package name, which download_to_file does not know.
    DownloadOptions o = opts_.download;
    o.sha256 = digest;
    return download_to_file(base + "/" + wheel_address_name(package, version, variant_), target,
                            [&](uint64_t done, uint64_t total, uint64_t speed) {
                              if (progress_) progress_(package, done, total, speed);
                            },
                            o);
  }

  Status gpu_check() {
    // torch.version.cuda is None in a build without CUDA, so the script prints cpu for it. This
    // tells which build was installed, not whether the card works; check() looks at that.
    ProcessBuilder b(python_, {"-c", "import torch;print(torch.version.cuda or 'cpu')"});
    b.set_env("PYTHONPATH", rt_.worker_dir.string());
    auto r = run_captured(std::move(b));
    if (!r || trim_unicode(sanitize_utf8(r->out)).starts_with("cpu"))
      return fail(AppError::message(i18n::translate("装好的 PyTorch 不是显卡版本，请改用「官方源」后重新安装")));
    return {};
  }

  Status install_others() {
    log("【4/5】安装其他依赖");
    std::vector<std::string> args = {"pip", "install", "--python", python_, "numpy", "pillow", "onnx", "onnxruntime",
                                      "opencv-python-headless"};
    if (china_) {
      args.push_back("--index-url");
      args.push_back(pypi_mirror_index());
    }
    return run_command(uv(std::move(args)), log_);
  }

  Status check() {
    log("【5/5】检查环境");
    // Drops any earlier answer and asks with refresh set, so the result describes the environment
    // just built.
    rt_.clear_cached_check();
    auto info = TRY(check_python_env(rt_, true, opts_.env));
    log("完成：{v}", {{"v", dump_json(info)}});
    if (is_cuda_variant(variant_)) {
      // A missing or non-boolean cuda member counts as no usable card. This can fail although
      // gpu_check passed, for example when the driver is too old for the installed build.
      auto it = info.find("cuda");
      if (it == info.end() || !it->is_boolean() || !it->get<bool>())
        return fail(AppError::message(
            i18n::translate("PyTorch 已安装，但显卡不可用。请更新 NVIDIA 驱动后重新安装，或改用 CPU 版本")));
    }
    return {};
  }

  Runtime& rt_;
  const std::string& variant_;
  const LogFn& log_;
  const InstallProgress& progress_;
  const InstallOptions& opts_;
  bool china_ = false;
  std::filesystem::path root_;
  std::string pypi_index_, official_, uv_, python_;
};
}  // namespace

// torch_version is the bare version without the +variant part, in the form pick_torch_wheel
// returns.
bool mirror_has_torch_version(std::string_view page, std::string_view variant, std::string_view torch_version) {
  auto versions = pick_torch_wheel(page, variant);
  return std::find(versions.begin(), versions.end(), torch_version) != versions.end();
}

std::string wheel_digest(std::string_view page, std::string_view file_name) {
  std::string text = unescape_plus(page);
  std::string mark = std::string(file_name) + "#sha256=";
  // The name can occur without a usable digest behind it, so the search goes on from the next
  // character until 64 hex digits follow the mark. An empty result means none was found, which
  // download_wheel treats as a failure.
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    std::string_view hex = std::string_view(text).substr(at + mark.size(), 64);
    if (is_sha256_hex(hex)) return ascii_lower(hex);
  }
  return "";
}

// Does not look at or set rt.installing; run_env_install does that around this call.
Status install_python_env(Runtime& rt, const std::string& variant, const LogFn& log, const InstallProgress& progress,
                          const InstallOptions& opts) {
  return Installer(rt, variant, log, progress, opts).run();
}

Status run_env_install(lib::AppHandle& app, Runtime& rt, const std::string& variant, const InstallOptions& opts) {
  {
    // Test and set happen under one lock, so of two simultaneous calls only one goes on. The
    // refused call returns before Done exists and so cannot reset the flag of the running install.
    std::lock_guard lock(rt.mu);
    if (rt.installing) return fail(AppError::message(i18n::translate("已经在安装了")));
    rt.installing = true;
  }
  // Also when the install ends by an exception: the flag and the cached check are reset.
  struct Done {
    Runtime& rt;
    ~Done() {
      {
        // The inner scope ends the lock first, so clear_cached_check is called without rt.mu held.
        std::lock_guard lock(rt.mu);
        rt.installing = false;
      }
      rt.clear_cached_check();
    }
  } done{rt};
  // The result of emit is dropped: a log line or progress event that cannot be delivered does not
  // stop the install.
  LogFn log = [&app](const std::string& line) { (void)app.emit("env-log", json(line)); };
  InstallProgress progress = [&app](const std::string& file, uint64_t downloaded, uint64_t total, uint64_t speed) {
    (void)app.emit("env-progress",
                   json{{"file", file}, {"downloaded", downloaded}, {"total", total}, {"speed", speed}});
  };
  return install_python_env(rt, variant, log, progress, opts);
}

}  // namespace tagloom::runtime
