/*
 * Runs the whole environment install against a loopback server and a fake uv that records its
 * runs. InstallEnv publishes index pages, wheels and uv downloads, writes the settings and starts
 * the harness; run_row() turns a table row into such an environment and compares the error, the
 * log lines, uv's arguments and the requests the server saw. The rows cover the choice of download
 * source, digest checks with their fallbacks, the checks after the install and the download of uv
 * itself. Fakes and settings have to be in place before start(). The last test calls the installer
 * in this process, so that two installs can share one Runtime.
 */
#include <gtest/gtest.h>

#include <thread>

#include "archive_fixtures.hpp"
#include "fake_runtime.hpp"
#include "harness_client.hpp"
#include "lib/settings.hpp"
#include "runtime/installer.hpp"
#include "runtime/sites.hpp"
#include "site_server.hpp"
#include "support/fs_util.hpp"
#include "support/sha256.hpp"

namespace runtime_install_test {

using namespace tagloom;
namespace fs = std::filesystem;

namespace {
const std::string kTag = "-cp311-cp311-manylinux_2_28_x86_64.whl";

// Every site on the loopback server, each under its own prefix.
json sites_for(const testkit::SiteServer& s) {
  return {{"torchIndex", s.url("/official")}, {"torchMirror", s.url("/mirror")}, {"pypi", s.url("/pypi-org")},
          {"pypiMirror", s.url("/tuna")},     {"pythonMirror", s.url("/npm")},    {"uvRelease", s.url("/gh")},
          {"hfMirror", s.url("/hf")}};
}

// The downloads carry the fake program's own bytes, so the uv that gets extracted and put in place
// can be run and leaves its records.
std::string fake_uv_program() { return read_file(testkit::kTestingDir / "bin" / "uv").value(); }

// The published pieces of one install: index pages, wheels, the uv archive and the PyPI JSON.
struct Published {
  // The two wheels differ in content and length, so a digest or a progress size assigned to the
  // wrong package would be noticed.
  std::string torch_wheel = "torch wheel bytes " + std::string(300000, 't');
  std::string vision_wheel = "torchvision wheel bytes " + std::string(100000, 'v');
  // uvx stands before uv in the archive; taking the first entry that merely starts with "uv" would
  // give a file that is not a program.
  std::string uv_archive = testkit::make_tar_gz({{"uv-x86_64-unknown-linux-gnu/uvx", "no"},
                                                 {"uv-x86_64-unknown-linux-gnu/uv", fake_uv_program()}});
  std::string uv_wheel = testkit::make_zip({{"uv-0.9.0.dist-info/METADATA", "m"}, {"uv-0.9.0.data/scripts/uv", fake_uv_program()}});

  // Builds one index entry, with the escaped name in the address and the plain one as text. The
  // digest travels in the address fragment, and an empty digest leaves the fragment out, which is
  // how tests publish a wheel that cannot be verified.
  static std::string link(const std::string& pkg, const std::string& v, const std::string& variant, const std::string& digest) {
    std::string addr = pkg + "-" + v + "%2B" + variant + kTag;
    std::string name = pkg + "-" + v + "+" + variant + kTag;
    return "<a href=\"/whl/" + variant + "/" + addr + (digest.empty() ? "" : "#sha256=" + digest) + "\">" + name + "</a><br/>\n";
  }

  void publish(testkit::SiteServer& s, const std::string& variant = "cu128") {
    std::string base = "/official/whl/" + variant;
    // The newest version for the variant has to be picked, together with its own digest. The older
    // 2.7.1 and the cu126 entry of the same version carry digests of other content, so mixing up
    // entries ends in a failed check.
    s.route(base + "/torch/", {{"body", "<html><body>\n" + link("torch", "2.7.1", variant, sha256_hex("old")) +
                                            link("torch", "2.8.0", variant, sha256_hex(torch_wheel)) +
                                            link("torch", "2.8.0", "cu126", sha256_hex("other")) + "</body></html>"}});
    s.route(base + "/torchvision/", {{"body", link("torchvision", "0.23.0", variant, sha256_hex(vision_wheel))}});
    s.serve(base + "/torch-2.8.0%2B" + variant + kTag, torch_wheel);
    s.serve(base + "/torchvision-0.23.0%2B" + variant + kTag, vision_wheel);
    // The mirror's folder page names files without digests.
    s.route("/mirror/pytorch-wheels/" + variant + "/",
            {{"body", "<a href=\"torch-2.8.0+" + variant + kTag + "\">torch-2.8.0+" + variant + kTag + "</a>\n"}});
    // The mirror serves the same bytes as the official site, so the digests from the official
    // pages hold for its files too.
    s.serve("/mirror/pytorch-wheels/" + variant + "/torch-2.8.0%2B" + variant + kTag, torch_wheel);
    s.serve("/mirror/pytorch-wheels/" + variant + "/torchvision-0.23.0%2B" + variant + kTag, vision_wheel);
    std::string gh = "/gh/astral-sh/uv/releases/latest/download/uv-x86_64-unknown-linux-gnu.tar.gz";
    s.serve(gh, uv_archive);
    // Written the way sha256sum prints it: the digest, two spaces and the file name.
    s.route(gh + ".sha256", {{"body", sha256_hex(uv_archive) + "  uv-x86_64-unknown-linux-gnu.tar.gz\n"}});
    s.serve("/files/uv-0.9.0-py3-none-manylinux_2_17_x86_64.whl", uv_wheel);
    // The source archive and the Windows wheel are listed first, and nothing is served at their
    // addresses. The Linux wheel in third place has to be chosen by its name, and it is the one
    // with a digest.
    s.route("/pypi-org/pypi/uv/json",
            {{"body", dump_json(json{{"urls",
                                      json::array({json{{"filename", "uv-0.9.0.tar.gz"}, {"url", s.url("/files/uv-0.9.0.tar.gz")}},
                                       json{{"filename", "uv-0.9.0-py3-none-win_amd64.whl"}, {"url", s.url("/files/win.whl")}},
                                       json{{"filename", "uv-0.9.0-py3-none-manylinux_2_17_x86_64.whl"},
                                        {"url", s.url("/files/uv-0.9.0-py3-none-manylinux_2_17_x86_64.whl")},
                                        {"digests", {{"sha256", sha256_hex(uv_wheel)}}}}})}})}});
  }
};

struct InstallEnv {
  // Declared first because home and sites_file, and through home the config and root folders, are
  // built from its folder.
  testkit::FakeRuntime f;
  testkit::SiteServer site;
  Published pub;
  fs::path home = f.dir() / "home";
  fs::path config = home / ".config/com.dovecrest.tagloom";
  fs::path root = home / ".local/share/com.dovecrest.tagloom";
  fs::path sites_file = f.dir() / "sites.json";
  // Kept in memory until uv_in_root() or uv_on_path() writes it out. A change made after that call
  // does not reach the fake uv.
  json uv_conf;

  explicit InstallEnv(const std::string& variant = "cu128") {
    pub.publish(site, variant);
    testkit::write_text(sites_file, dump_json(sites_for(site)));
    // Describes the torch that the fake uv pretends to install. A null cuda makes the quick check
    // report a CPU build, and leaving out device makes the final check say that the card is
    // unusable.
    uv_conf = {{"worker", (testkit::kTestingDir / "worker").string()}, {"torch", {{"cuda", "12.8"}, {"device", "RTX"}}}};
  }
  void mirror(const std::string& m) { testkit::write_text(config / "settings.json", dump_json(json{{"mirror", m}})); }
  // The downloaded uv reads its settings from beside where it will be put.
  fs::path uv_in_root() {
    // Just the settings file is written; the program itself is absent until the install has
    // downloaded it to the returned path.
    testkit::write_text(root / "bin/uv.json", dump_json(uv_conf));
    return root / "bin/uv";
  }
  fs::path uv_on_path() { return f.install_tool("uv", uv_conf); }
  // The sites file replaces the download addresses, and the fake tools folder leads PATH. Call it
  // once the settings and the fake uv are ready.
  testkit::Harness start() {
    return testkit::Harness(home, {{"PATH", f.tools().string() + ":/usr/bin:/bin"}}, {"--sites", sites_file.string()});
  }
};

// Keeps the order of arrival. The payload of the named event must be a string, otherwise get()
// throws.
std::vector<std::string> texts(const std::vector<json>& events, const std::string& name) {
  std::vector<std::string> out;
  for (auto& e : events)
    if (e["event"] == name) out.push_back(e["payload"].get<std::string>());
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}
}  // namespace

TEST(RuntimeInstall, ChinaModeCudaFromTheMirrorCheckedAgainstTheOfficialDigests) {
  InstallEnv s;
  s.mirror("china");
  // With no uv on PATH, the install has to go through the download, which is why the log below
  // names its address.
  fs::path uv = s.uv_in_root();
  auto h = s.start();
  auto r = h.call("env_install", {{"variant", "cu128"}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"], nullptr);
  auto log = texts(h.events(), "env-log");
  std::string gh = s.site.url("/gh/astral-sh/uv/releases/latest/download/uv-x86_64-unknown-linux-gnu.tar.gz");
  std::vector<std::string> expect_start = {"【1/5】准备 uv（Python 环境管理工具）", "下载 uv：" + gh, "使用 " + uv.string(),
                                           "【2/5】创建 Python 3.11 环境（首次需要下载约 30MB）",
                                           "【3/5】安装 PyTorch（cu128，约 3GB，耗时最长）",
                                           "选择 torch 2.8.0+cu128、torchvision 0.23.0+cu128", "阿里云镜像有这个版本，从国内镜像下载",
                                           "下载 torch（2.8.0+cu128）", "下载 torchvision（0.23.0+cu128）", "下载完成，正在安装…",
                                           "【4/5】安装其他依赖", "【5/5】检查环境"};
  // Picks the expected lines out of the log in the order they came. Comparing the two lists then
  // catches a missing, repeated or misplaced line, while other lines such as uv's own output are
  // ignored.
  std::vector<std::string> got_start;
  for (auto& l : log)
    if (has_line(expect_start, l)) got_start.push_back(l);
  EXPECT_EQ(got_start, expect_start) << dump_json(json(log));
  EXPECT_TRUE(log.back().starts_with("完成：{\"type\":\"env\"")) << log.back();

  // Progress of both wheels, ending with their full sizes.
  std::map<std::string, json> last;
  // Later events overwrite earlier ones, leaving the final state per file. Two keys in the end
  // mean that the uv download sends no progress of this kind.
  for (auto& e : h.events())
    if (e["event"] == "env-progress") last[e["payload"]["file"]] = e["payload"];
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last["torch"]["downloaded"], s.pub.torch_wheel.size());
  EXPECT_EQ(last["torch"]["total"], s.pub.torch_wheel.size());
  EXPECT_EQ(last["torchvision"]["downloaded"], s.pub.vision_wheel.size());

  auto runs = testkit::read_json_lines(uv.string() + ".runs.jsonl");
  // Three runs: create the environment, install the two wheels, install the other packages.
  ASSERT_EQ(runs.size(), 3u);
  std::string py = (s.root / "env/bin/python").string();
  EXPECT_EQ(runs[0]["argv"], json::array({"venv", "--python", "3.11", "--allow-existing", (s.root / "env").string()}));
  // The interpreter that uv downloads is kept under the application's own folder instead of uv's
  // default place.
  EXPECT_EQ(runs[0]["env"]["UV_PYTHON_INSTALL_DIR"], (s.root / "python").string());
  EXPECT_EQ(runs[0]["env"]["UV_PYTHON_INSTALL_MIRROR"], s.site.url("/npm/-/binary/python-build-standalone"));
  std::string torch_path = (s.root / "wheels" / ("torch-2.8.0+cu128" + kTag)).string();
  std::string vision_path = (s.root / "wheels" / ("torchvision-0.23.0+cu128" + kTag)).string();
  // The wheels are passed as local paths, and the index is there for what they depend on. It is
  // the PyPI copy under the torch mirror, while the third run uses the separate PyPI mirror.
  EXPECT_EQ(runs[1]["argv"], json::array({"pip", "install", "--python", py, torch_path, vision_path, "--index-url",
                                          s.site.url("/mirror/pypi/simple")}));
  // Digests of the files as uv found them during its run. They have to come from the record,
  // because the wheels folder is gone by the time the install returns.
  EXPECT_EQ(runs[1]["wheels"][torch_path], sha256_hex(s.pub.torch_wheel));
  EXPECT_EQ(runs[1]["wheels"][vision_path], sha256_hex(s.pub.vision_wheel));
  EXPECT_EQ(runs[2]["argv"], json::array({"pip", "install", "--python", py, "numpy", "pillow", "onnx", "onnxruntime",
                                          "opencv-python-headless", "--index-url", s.site.url("/tuna/simple")}));
  EXPECT_FALSE(fs::exists(s.root / "wheels"));

  // Ready without a refresh, so the status seen after the install is not one from before it.
  auto st = h.ok("env_status", {{"refresh", false}});
  EXPECT_EQ(st["ready"], true) << st.dump(1);
  EXPECT_EQ(st["python"], py);
  EXPECT_EQ(st["installing"], false);
}

namespace {
// One install and what it should lead to. Rows use designated initialisers, which must follow the
// order of these members; a member left out takes its default, and an empty argv or error has the
// meaning noted beside it.
struct Row {
  std::string name;
  std::string variant;
  std::string mirror;
  bool uv_on_path = true;                      // else downloaded into the root
  std::function<void(InstallEnv&)> setup = {};  // routes and fake settings of the row
  std::string error = "";                      // "" = success
  std::vector<std::string> lines = {};         // log lines that appear, in this order
  std::vector<std::string> absent = {};        // log lines that do not
  std::vector<json> argv = {};                 // uv's runs, "@py" etc. filled in; empty = not checked
  std::vector<std::string> not_asked = {};     // paths the server never saw
};

// "@site", "@root", "@py" and "@tools" stand for the row's own places.
std::string fill(std::string s, InstallEnv& e) {
  std::vector<std::pair<std::string, std::string>> subs = {{"@site", e.site.base()},
                                                          {"@root", e.root.string()},
                                                          {"@py", (e.root / "env/bin/python").string()},
                                                          {"@tools", e.f.tools().string()}};
  // Replaces a marker until none is left, so one text may use it several times. The loop ends only
  // if the replacement does not contain its own marker.
  for (auto& [k, v] : subs)
    for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
  return s;
}

// Fills strings and, level by level, the elements of arrays, which is the shape of uv's arguments.
// Other values, objects included, come back unchanged.
json fill(const json& j, InstallEnv& e) {
  if (j.is_string()) return fill(j.get<std::string>(), e);
  json out = j;
  if (j.is_array())
    for (auto& x : out) x = fill(x, e);
  return out;
}

void run_row(const Row& row) {
  SCOPED_TRACE(row.name);
  InstallEnv e;
  e.mirror(row.mirror);
  // Runs before the fake uv is written, so that changes to uv_conf take effect, and before the
  // harness starts.
  if (row.setup) row.setup(e);
  fs::path uv = row.uv_on_path ? e.uv_on_path() : e.uv_in_root();
  auto h = e.start();
  auto r = h.call("env_install", {{"variant", row.variant}});
  auto log = texts(h.events(), "env-log");
  if (row.error.empty()) {
    EXPECT_TRUE(r.contains("ok")) << r.dump() << "\n" << dump_json(json(log));
  } else {
    // If the install succeeds against expectation, the default text takes the place of the error
    // and makes the mismatch easy to read.
    EXPECT_EQ(r.value("error", json("(succeeded)")), fill(row.error, e)) << dump_json(json(log));
  }
  // Position after the last line found. With matches at 0 and 4 the third search starts at 5, so
  // lines must appear in the given order and a line listed twice must occur twice. Other lines may
  // stand between them, and a missing line leaves the position where it was.
  size_t at = 0;
  for (auto& want : row.lines) {
    std::string l = fill(want, e);
    auto it = std::find(log.begin() + static_cast<long>(std::min(at, log.size())), log.end(), l);
    EXPECT_NE(it, log.end()) << "missing or out of order: " << l << "\n" << dump_json(json(log));
    if (it != log.end()) at = static_cast<size_t>(it - log.begin()) + 1;
  }
  for (auto& no : row.absent) EXPECT_FALSE(has_line(log, fill(no, e))) << no;
  if (!row.argv.empty()) {
    std::vector<json> got;
    for (auto& run : testkit::read_json_lines(uv.string() + ".runs.jsonl")) got.push_back(run["argv"]);
    std::vector<json> want;
    for (auto& a : row.argv) want.push_back(fill(a, e));
    // The complete list of runs is compared, so an extra or a missing call of uv fails the row as
    // well.
    EXPECT_EQ(json(got), json(want));
  }
  // Read after the install has returned, so the list covers all of its requests.
  auto asked = e.site.requests();
  for (auto& p : row.not_asked)
    EXPECT_EQ(std::count(asked.begin(), asked.end(), fill(p, e)), 0) << p << " was asked for";
  // The flag has to be cleared after failed installs too, or the next attempt would be turned away
  // as already running.
  EXPECT_EQ(h.ok("env_status", {{"refresh", false}})["installing"], false);
}

const std::string kVenv = "[\"venv\",\"--python\",\"3.11\",\"--allow-existing\",\"@root/env\"]";
// Left without its closing bracket: a row appends either "]" for the official source or an index
// address and then "]" for a mirror.
const std::string kOthers = "[\"pip\",\"install\",\"--python\",\"@py\",\"numpy\",\"pillow\",\"onnx\",\"onnxruntime\",\"opencv-python-headless\"";
json J(const std::string& s) { return json::parse(s); }
}  // namespace

TEST(RuntimeInstall, TorchSources) {
  std::string wheel = "/whl/cu128/torch-2.8.0%2Bcu128" + kTag;
  // uv's arguments show which path was taken. For cpu and mps it gets the bare package names and
  // an index. For cu128 it gets local wheel files, and after a failed download the exact versions
  // with the official index, so the fallback installs the version that had been chosen.
  std::vector<Row> rows = {
      {.name = "cpu, official: both indexes handed to uv, the mirror never asked",
       .variant = "cpu",
       .mirror = "official",
       .lines = {"【1/5】准备 uv（Python 环境管理工具）", "使用 @tools/uv", "【3/5】安装 PyTorch（cpu，约 200MB，耗时最长）",
                 "【4/5】安装其他依赖", "【5/5】检查环境"},
       .argv = {J(kVenv),
                J("[\"pip\",\"install\",\"--python\",\"@py\",\"torch\",\"torchvision\",\"--index-url\",\"@site/official/whl/cpu\","
                  "\"--extra-index-url\",\"@site/pypi-org/simple\"]"),
                J(kOthers + "]")},
       .not_asked = {"/mirror/pytorch-wheels/cpu/"}},
      {.name = "mps in china mode: the mirror's PyPI index only, no GPU check",
       .variant = "mps",
       .mirror = "china",
       .setup = [](InstallEnv& e) { e.uv_conf["torch"] = {{"cuda", nullptr}}; },
       .lines = {"【3/5】安装 PyTorch（mps，约 300MB，耗时最长）"},
       .argv = {J(kVenv), J("[\"pip\",\"install\",\"--python\",\"@py\",\"torch\",\"torchvision\",\"--index-url\",\"@site/mirror/pypi/simple\"]"),
                J(kOthers + ",\"--index-url\",\"@site/tuna/simple\"]")}},
      {.name = "cu128, the mirror lacks the version: official wheels",
       .variant = "cu128",
       .mirror = "china",
       .setup = [](InstallEnv& e) {
         // The mirror's page lists only 2.7.1 while the official index has chosen 2.8.0. The
         // version is not lowered to suit the mirror; the source changes instead.
         e.site.route("/mirror/pytorch-wheels/cu128/", {{"body", "torch-2.7.1+cu128" + kTag}});
       },
       .lines = {"国内镜像还没有这个版本，从 PyTorch 官方下载", "下载完成，正在安装…"},
       .not_asked = {"/mirror" + std::string("/pytorch-wheels/cu128/torch-2.8.0%2Bcu128") + kTag}},
      {.name = "a tampered mirror wheel never reaches uv",
       .variant = "cu128",
       .mirror = "china",
       .setup = [](InstallEnv& e) {
         // The mirror's bytes no longer match the digest from the official page. The install gives
         // up its own download at torch, before torchvision is begun, and lets uv fetch both.
         e.site.serve("/mirror/pytorch-wheels/cu128/torch-2.8.0%2Bcu128" + kTag, "evil " + e.pub.torch_wheel);
       },
       .lines = {"阿里云镜像有这个版本，从国内镜像下载", "下载 torch（2.8.0+cu128）",
                 "自带下载不可用（文件校验不通过：torch-2.8.0+cu128" + kTag + "），改用 uv 下载"},
       .absent = {"下载 torchvision（0.23.0+cu128）"},
       .argv = {J(kVenv),
                J("[\"pip\",\"install\",\"--python\",\"@py\",\"torch==2.8.0+cu128\",\"torchvision==0.23.0+cu128\","
                  "\"--index-url\",\"@site/official/whl/cu128\",\"--extra-index-url\",\"@site/mirror/pypi/simple\"]"),
                J(kOthers + ",\"--index-url\",\"@site/tuna/simple\"]")}},
      {.name = "torch answering 404: torchvision not tried",
       .variant = "cu128",
       .mirror = "official",
       .setup = [wheel](InstallEnv& e) { e.site.route("/official" + wheel, {{"status", 404}, {"body", "gone"}}); },
       .lines = {"下载 torch（2.8.0+cu128）", "自带下载不可用（@site/official" + wheel + ": status code 404），改用 uv 下载"},
       .absent = {"阿里云镜像有这个版本，从国内镜像下载", "国内镜像还没有这个版本，从 PyTorch 官方下载"},
       .not_asked = {"/official/whl/cu128/torchvision/", "/official/whl/cu128/torchvision-0.23.0%2Bcu128" + kTag,
                     "/mirror/pytorch-wheels/cu128/"}},
  };
  for (auto& row : rows) run_row(row);
}

TEST(RuntimeInstall, WheelDigestsMissingFallBackToUv) {
  // Messages name the file with a plain "+", request paths use "%2B"; both spellings are needed
  // below.
  const std::string torch_file = "torch-2.8.0+cu128" + kTag, vision_file = "torchvision-0.23.0+cu128" + kTag;
  const std::string mirror_torch = "/mirror/pytorch-wheels/cu128/torch-2.8.0%2Bcu128" + kTag;
  const std::string mirror_vision = "/mirror/pytorch-wheels/cu128/torchvision-0.23.0%2Bcu128" + kTag;
  const json fallback = J("[\"pip\",\"install\",\"--python\",\"@py\",\"torch==2.8.0+cu128\",\"torchvision==0.23.0+cu128\","
                          "\"--index-url\",\"@site/official/whl/cu128\",\"--extra-index-url\",\"@site/mirror/pypi/simple\"]");
  // The three rows share these runs: whichever digest is missing, uv is given both packages again,
  // including a torch wheel that had already been downloaded and verified.
  const std::vector<json> argv = {J(kVenv), fallback, J(kOthers + ",\"--index-url\",\"@site/tuna/simple\"]")};
  std::vector<Row> rows = {
      {.name = "the torch page names the wheel without a digest: the mirror's file is not fetched",
       .variant = "cu128",
       .mirror = "china",
       .setup = [](InstallEnv& e) {
         // Without a digest nothing could be verified, so the wheel is given up before it is
         // requested, as not_asked confirms.
         e.site.route("/official/whl/cu128/torch/", {{"body", Published::link("torch", "2.8.0", "cu128", "")}});
       },
       .lines = {"阿里云镜像有这个版本，从国内镜像下载", "下载 torch（2.8.0+cu128）",
                 "自带下载不可用（文件校验不通过：" + torch_file + "），改用 uv 下载", "【4/5】安装其他依赖"},
       .absent = {"下载 torchvision（0.23.0+cu128）", "下载完成，正在安装…"},
       .argv = argv,
       .not_asked = {mirror_torch, "/official/whl/cu128/torchvision/"}},
      {.name = "the torchvision page cannot be fetched",
       .variant = "cu128",
       .mirror = "china",
       .setup = [](InstallEnv& e) { e.site.route("/official/whl/cu128/torchvision/", {{"status", 404}, {"body", ""}}); },
       .lines = {"下载 torch（2.8.0+cu128）", "下载 torchvision（0.23.0+cu128）",
                 "自带下载不可用（@site/official/whl/cu128/torchvision/: status code 404），改用 uv 下载"},
       .absent = {"下载完成，正在安装…"},
       .argv = argv,
       .not_asked = {mirror_vision}},
      {.name = "the torchvision page has no digest for the wheel",
       .variant = "cu128",
       .mirror = "china",
       .setup = [](InstallEnv& e) {
         // The digest on this page is the right one for the served bytes but belongs to the 0.22.0
         // entry. It must not be borrowed: a digest counts only for the file name it is listed
         // with.
         e.site.route("/official/whl/cu128/torchvision/",
                      {{"body", Published::link("torchvision", "0.23.0", "cu128", "") +
                                    Published::link("torchvision", "0.22.0", "cu128", sha256_hex(e.pub.vision_wheel))}});
       },
       .lines = {"下载 torchvision（0.23.0+cu128）", "自带下载不可用（文件校验不通过：" + vision_file + "），改用 uv 下载"},
       .absent = {"下载完成，正在安装…"},
       .argv = argv,
       .not_asked = {mirror_vision}},
  };
  for (auto& row : rows) run_row(row);
}

TEST(RuntimeInstall, ChecksAfterTheInstall) {
  // The quick check after PyTorch tells three outcomes apart: "cpu" stops the install before the
  // other packages, a CUDA version goes on, and no output goes on as well. The final check can
  // still fail when the build is right but no device answers. The last two rows differ in the
  // index: cu126 has no page and gives the 404, while cu118 has a page without a matching wheel.
  std::vector<Row> rows = {
      {.name = "the quick check prints cpu",
       .variant = "cu128",
       .mirror = "official",
       .setup = [](InstallEnv& e) { e.uv_conf["torch"] = {{"cuda", nullptr}, {"device", "RTX"}}; },
       .error = "装好的 PyTorch 不是显卡版本，请改用「官方源」后重新安装",
       .absent = {"【4/5】安装其他依赖"}},
      {.name = "the quick check prints nothing",
       .variant = "cu128",
       .mirror = "official",
       .setup = [](InstallEnv& e) { e.uv_conf["torch"] = {{"silent_check", true}, {"device", "RTX"}}; },
       .lines = {"【4/5】安装其他依赖", "【5/5】检查环境"}},
      {.name = "the check says cuda is false",
       .variant = "cu128",
       .mirror = "official",
       .setup = [](InstallEnv& e) { e.uv_conf["torch"] = {{"cuda", "12.8"}}; },
       .error = "PyTorch 已安装，但显卡不可用。请更新 NVIDIA 驱动后重新安装，或改用 CPU 版本",
       .lines = {"【5/5】检查环境"}},
      {.name = "venv failing",
       .variant = "cpu",
       .mirror = "official",
       .setup = [](InstallEnv& e) { e.uv_conf["fail"] = {{"venv", 3}}; e.uv_conf["lines"] = {"no python here"}; },
       .error = "命令失败（exit code: 3）：no python here",
       .absent = {"【3/5】安装 PyTorch（cpu，约 200MB，耗时最长）"}},
      {.name = "the torch page cannot be fetched",
       .variant = "cu126",
       .mirror = "official",
       .error = "无法访问 PyTorch 下载站：@site/official/whl/cu126/torch/: status code 404"},
      {.name = "no wheel for the variant",
       .variant = "cu118",
       .mirror = "official",
       .setup = [](InstallEnv& e) { e.site.route("/official/whl/cu118/torch/", {{"body", "torch-2.8.0+cu128" + kTag}}); },
       .error = "PyTorch 官方没有适合这台电脑的 cu118 版本"},
  };
  for (auto& row : rows) run_row(row);
}

TEST(RuntimeInstall, UvDownloads) {
  std::string gh = "/gh/astral-sh/uv/releases/latest/download/uv-x86_64-unknown-linux-gnu.tar.gz";
  // uv is absent from PATH in these rows. The release archive comes first and the PyPI wheel
  // second, and either is used only if its digest can be fetched and matches. When both fail, the
  // message joins the two causes, the archive's first.
  std::vector<Row> rows = {
      {.name = "a wrong archive digest: the PyPI wheel instead",
       .variant = "cpu",
       .mirror = "official",
       .uv_on_path = false,
       .setup = [gh](InstallEnv& e) { e.site.route(gh + ".sha256", {{"body", sha256_hex("x") + "  uv.tar.gz\n"}}); },
       .lines = {"下载 uv：@site" + gh, "GitHub 下载失败：文件校验不通过：uv-x86_64-unknown-linux-gnu.tar.gz", "改从 PyPI 下载 uv…",
                 "下载 @site/files/uv-0.9.0-py3-none-manylinux_2_17_x86_64.whl", "使用 @root/bin/uv", "【5/5】检查环境"}},
      {.name = "both sources failing",
       .variant = "cpu",
       .mirror = "official",
       .uv_on_path = false,
       .setup = [gh](InstallEnv& e) {
         e.site.route(gh, {{"status", 404}, {"body", ""}});
         // The list holds nothing but a source archive, so the second source fails for want of a
         // suitable file, without a download.
         e.site.route("/pypi-org/pypi/uv/json", {{"body", R"({"urls": [{"filename": "uv.tar.gz", "url": "x"}]})"}});
       },
       .error = "下载 uv 失败：@site" + gh + ": status code 404；PyPI 上没有找到对应的 uv 安装包。可以自己下载 uv，放进 PATH 里的文件夹或 ~/.local/bin/uv，然后重试",
       .absent = {"【2/5】创建 Python 3.11 环境（首次需要下载约 30MB）"}},
      {.name = "a PyPI wheel without its digest",
       .variant = "cpu",
       .mirror = "official",
       .uv_on_path = false,
       .setup = [gh](InstallEnv& e) {
         // The archive itself is still served; the missing digest file alone is enough to turn to
         // PyPI.
         e.site.route(gh + ".sha256", {{"status", 404}, {"body", ""}});
         e.site.route("/pypi-org/pypi/uv/json",
                      {{"body", dump_json(json{{"urls", json::array({json{{"filename", "uv-0.9.0-py3-none-manylinux_2_17_x86_64.whl"},
                                                          {"url", e.site.url("/files/uv-0.9.0-py3-none-manylinux_2_17_x86_64.whl")}}})}})}});
       },
       .error = "下载 uv 失败：@site" + gh + ".sha256: status code 404；文件校验不通过：uv-0.9.0-py3-none-manylinux_2_17_x86_64.whl。"
                "可以自己下载 uv，放进 PATH 里的文件夹或 ~/.local/bin/uv，然后重试"},
  };
  for (auto& row : rows) run_row(row);
}

TEST(RuntimeInstall, VariantsThatCannotBeAddressesAskNothing) {
  InstallEnv e;
  e.mirror("china");
  auto h = e.start();
  // The hyphen that passes inside a name is refused at its start, and 33 characters are one too
  // many. Both commands apply the same rule but word the refusal differently.
  for (const std::string& v : std::vector<std::string>{"../x", "a/b", "cu128?x", "", "-cu128", std::string(33, 'c'), "cu 128"}) {
    EXPECT_EQ(h.error("env_install", {{"variant", v}}), "PyTorch 官方没有适合这台电脑的 " + v + " 版本") << v;
    EXPECT_EQ(h.error("speed_test", {{"variant", v}}), "没有找到适合的 " + v + " 版本") << v;
  }
  EXPECT_TRUE(e.site.requests().empty());
  // The refusal comes before the first request and before the application's folder is created, so
  // a bad name leaves no trace.
  EXPECT_FALSE(fs::exists(e.root));
  // These pass the rule and reach the index (which has nothing for them here).
  for (std::string v : {"rocm6.2", "MPS"}) {
    // With uv on PATH the install gets past its first step without a download and reaches the
    // torch index.
    e.uv_on_path();
    EXPECT_EQ(h.error("env_install", {{"variant", v}}),
              "无法访问 PyTorch 下载站：" + e.site.url("/official/whl/" + v + "/torch/") + ": status code 404");
  }
}

TEST(RuntimeInstall, ASecondInstallIsRefusedWhileOneRuns) {
  InstallEnv e;
  e.mirror("official");
  e.uv_on_path();
  // The torch page answers late, so the first install is still running when the second comes.
  e.site.route("/official/whl/cu128/torch/", {{"body", "nothing"}, {"head_delay", 3}});
  // Used directly instead of through the harness, because both calls need the same Runtime and the
  // test has to watch its installing flag.
  runtime::Runtime rt;
  rt.roaming_dir = e.config;
  rt.local_dir = e.root;
  rt.worker_dir = testkit::kTestingDir / "worker";
  // Site addresses are shared by the whole process. The current value of each overridden site is
  // looked up by its key and saved before the overrides are applied, then put back at the end so
  // that later tests do not use this server.
  json saved = json::object();
  json ours = sites_for(e.site);
  for (auto& [key, value] : ours.items()) {
    for (auto s : {runtime::Site::torchIndex, runtime::Site::torchMirror, runtime::Site::pypi, runtime::Site::pypiMirror,
                   runtime::Site::pythonMirror, runtime::Site::uvRelease, runtime::Site::hfMirror})
      if (runtime::site_key(s) == key) saved[key] = runtime::site(s);
  }
  ASSERT_TRUE(runtime::apply_site_overrides(ours));
  lib::HeadlessApp app;
  // Empty until the thread has finished, which lets the check below tell "no result" from "a
  // failed result".
  std::optional<Status> first;
  std::thread t([&] { first = runtime::run_env_install(app, rt, "cu128"); });
  // Waits up to 3000 times 10 ms, about 30 s, for the first install to mark itself as running.
  // Without the wait the second call could come first and take its place.
  for (int i = 0; i < 3000; ++i) {
    {
      // Held just for the look at the flag and released before the sleep, so the installing thread
      // can take the lock to set it.
      std::lock_guard lock(rt.mu);
      if (rt.installing) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto second = runtime::run_env_install(app, rt, "cu128");
  // Joined before the first ASSERT that follows: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().cause, "已经在安装了");
  ASSERT_TRUE(first && !*first);
  // The first install fails too, because the late page names no wheel, but with its own cause: the
  // refused second call did not disturb it.
  EXPECT_EQ(first->error().cause, "PyTorch 官方没有适合这台电脑的 cu128 版本");
  // Can be read without the lock, since the thread that wrote it has been joined.
  EXPECT_FALSE(rt.installing);
  (void)runtime::apply_site_overrides(saved);
}

}  // namespace runtime_install_test
