// The lines the Python workers print: standard output read line by line as the jobs read it, and
// the training worker's standard error as it goes to the log.
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "fuzz_check.hpp"
#include "support/json_read_options.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "training/monitor.hpp"

using namespace tagloom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int fds[2];
  FUZZ_CHECK(::pipe(fds) == 0);
  std::thread writer([&] {
    size_t at = 0;
    while (at < in.size()) {
      ssize_t n = ::write(fds[1], in.data() + at, in.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader lines(fds[0]);
  size_t seen = 0;
  while (auto raw = lines.next()) {
    seen += raw->size() + 1;
    FUZZ_CHECK(raw->find('\n') == std::string::npos);
    std::string_view line = *raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto kept = training::passing_stderr_line(line)) FUZZ_CHECK(!kept->empty());
    if (!is_valid_utf8(line)) continue;
    auto text = trim_unicode(line);
    for (bool inf : {false, true}) {
      auto v = parse_json_strict(text, {.overflow_to_infinity = inf});
      if (v && v->is_object()) {
        auto t = v->find("type");
        if (t != v->end() && t->is_string()) (void)t->get<std::string>();
      }
    }
  }
  writer.join();
  ::close(fds[0]);
  // Every byte arrives: lines and their separators, the last line without one.
  FUZZ_CHECK(seen == in.size() || seen == in.size() + 1);
  return 0;
}
