#pragma once
// The last N lines of a child's output, oldest first: its reader thread pushes, whoever reports
// the child's failure reads them.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace tagloom {

template <size_t N>
class LineTail {
 public:
  static constexpr size_t kLines = N;

  void push(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    while (lines_.size() > kLines) lines_.pop_front();
  }

  // The lines joined by "\n".
  std::string joined() {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& l : lines_) {
      if (!out.empty()) out += '\n';
      out += l;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace tagloom
