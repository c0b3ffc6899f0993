#pragma once
// Whether a process of a test has ended, read from /proc.
#include <cstdint>
#include <fstream>
#include <string>

namespace tagloom::testkit {

// Gone, or dead and waiting for its parent to reap it. /proc files report a size of 0, so the
// line is read as a stream, not by the file's size.
inline bool process_ended(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

}  // namespace tagloom::testkit
