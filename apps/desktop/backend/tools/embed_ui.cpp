// Build-time tool: turns the front end's build output into a C++ table of Brotli streams plus the
// CSP hashes of its scripts.   embed_ui <dist folder | --none> <output .cpp> <state file>
// A missing folder (or one without index.html) yields a small built-in page, so the build never fails;
// --none (development builds) an empty table. The state file says which of the three it was
// ("embedded", "missing", "none"): the package step refuses all but the first.
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kFallbackPage =
    "<!doctype html>\n<html lang=\"zh-CN\">\n<head><meta charset=\"UTF-8\" /><title>Tagloom</title></head>\n"
    "<body><div id=\"root\"></div><p>界面文件没有打包进来：先在 apps/desktop/ui 运行 npm run build，再重新构建。</p>"
    "</body>\n</html>\n";

struct File {
  std::string path;  // with a leading "/"
  std::string bytes;
};

std::string base64(const unsigned char* p, size_t n) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < n ? k[v >> 6 & 63] : '=';
    out += i + 2 < n ? k[v & 63] : '=';
  }
  return out;
}

bool is_script(const std::string& path) {
  auto ext = fs::path(path).extension().string();
  return ext == ".js" || ext == ".mjs";
}

std::string compress(const std::string& in) {
  size_t cap = BrotliEncoderMaxCompressedSize(in.size());
  if (cap == 0) cap = in.size() + 1024;
  std::string out(cap, '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "embed_ui: brotli failed\n";
    std::exit(1);
  }
  out.resize(n);
  return out;
}

// A C++ string literal; every escape is three octal digits so a following digit never joins it.
void write_literal(std::ostream& os, const std::string& bytes) {
  os << '"';
  size_t col = 0;
  for (unsigned char c : bytes) {
    if (col > 110) {
      os << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"' && c != '?') {
      os << c;
      col += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      os << buf;
      col += 4;
    }
  }
  os << '"';
}

std::string c_literal(const std::string& s) {
  std::ostringstream os;
  write_literal(os, s);
  return os.str();
}

// Writes `text` to `out` unless it already holds exactly that.
bool write_if_changed(const fs::path& out, const std::string& text) {
  {
    std::ifstream old(out, std::ios::binary);
    std::string prev((std::istreambuf_iterator<char>(old)), {});
    if (old && prev == text) return true;
  }
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary);
    o << text;
    if (!o) {
      std::cerr << "embed_ui: cannot write " << tmp << '\n';
      return false;
    }
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    std::cerr << "embed_ui: " << ec.message() << '\n';
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_ui <dist folder | --none> <output.cpp> <state file>\n";
    return 2;
  }
  const bool none = std::string_view(argv[1]) == "--none";
  fs::path dist = argv[1];
  std::vector<File> files;
  std::error_code ec;
  std::string state = "embedded";
  if (none) {
    state = "none";
  } else if (fs::is_regular_file(dist / "index.html", ec)) {
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      files.push_back({"/" + fs::relative(it->path(), dist).generic_string(), std::move(bytes)});
    }
    if (ec) {
      std::cerr << "embed_ui: " << ec.message() << '\n';
      return 1;
    }
  } else {
    state = "missing";
    files.push_back({"/index.html", kFallbackPage});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  std::vector<std::string> hashes;
  for (auto& f : files) {
    if (!is_script(f.path)) continue;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(f.bytes.data()), f.bytes.size(), d);
    hashes.push_back("'sha256-" + base64(d, sizeof d) + "'");
  }
  std::sort(hashes.begin(), hashes.end());

  std::ostringstream os;
  os << "// Generated at build time from the front end's build output; do not edit.\n"
        "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n"
        "#include \"webui/assets.hpp\"\n\nnamespace tagloom::webui {\nnamespace {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    auto packed = compress(files[i].bytes);
    os << "constexpr char kData" << i << "[] =\n    ";
    write_literal(os, packed);
    os << ";\n";
    os << "constexpr size_t kPacked" << i << " = " << packed.size() << ";\n";
  }
  if (!files.empty()) {
    os << "const EmbeddedFile kFiles[] = {\n";
    for (size_t i = 0; i < files.size(); ++i)
      os << "    {" << c_literal(files[i].path) << ", {kData" << i << ", kPacked" << i << "}, " << files[i].bytes.size()
         << "},\n";
    os << "};\n";
  }
  if (!hashes.empty()) {
    os << "const std::string_view kHashes[] = {\n";
    for (auto& h : hashes) os << "    " << c_literal(h) << ",\n";
    os << "};\n";
  }
  os << "}  // namespace\n\n";
  if (files.empty())
    os << "std::span<const EmbeddedFile> embedded_files() { return {}; }\n";
  else
    os << "std::span<const EmbeddedFile> embedded_files() { return kFiles; }\n";
  if (hashes.empty())
    os << "std::span<const std::string_view> script_hashes() { return {}; }\n";
  else
    os << "std::span<const std::string_view> script_hashes() { return kHashes; }\n";
  os << "\n}  // namespace tagloom::webui\n";

  // Rewrite only on change, so an unchanged front end rebuilds nothing.
  if (!write_if_changed(argv[2], os.str()) || !write_if_changed(argv[3], state + "\n")) return 1;
  return 0;
}
