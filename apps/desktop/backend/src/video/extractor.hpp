#pragma once
// The ffmpeg children of running extractions and stream captures, so that they can be stopped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/process.hpp"

namespace tagloom::video {

// One ffmpeg child, shared between its extraction or capture and the Extractor. The lock guards
// the child: the owner polls for its end under it and a stop kills it under it, so a kill never
// reaches a process that was already reaped (its id may belong to another program by then).
struct CaptureProcess {
  explicit CaptureProcess(Child c) : child(std::move(c)) {}
  std::mutex mu;
  Child child;
  // Kills the child's process group unless it has been reaped.
  void kill();
};

struct Extractor {
  static constexpr const char* kTypeName = "tloom_lib::video::Extractor";
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::shared_ptr<CaptureProcess>> running;
  uint64_t stops = 0;  // how many times stop_extract ran: a run started before a stop is over
  size_t active = 0;   // extractions and captures not finished yet, their last import included
  size_t capturing = 0;  // the captures among them
};

// Counts one extraction or capture as under way for as long as it lives.
class ActiveExtraction {
 public:
  enum class Kind { Extraction, Capture };
  explicit ActiveExtraction(Extractor& ex, Kind kind = Kind::Extraction);
  ~ActiveExtraction();
  ActiveExtraction(const ActiveExtraction&) = delete;
  ActiveExtraction& operator=(const ActiveExtraction&) = delete;
  // Whether stop_extract ran since this run began.
  bool stopped() const;
  // Registers the run's ffmpeg; a run that was stopped meanwhile gets its child killed at once.
  void add(std::shared_ptr<CaptureProcess> p);
  void remove(const std::shared_ptr<CaptureProcess>& p);

 private:
  Extractor& ex_;
  Kind kind_;
  uint64_t since_;
};

// Registers a capture's process.
void add_running_extraction(Extractor& ex, std::shared_ptr<CaptureProcess> p);
// Removes that one capture's process (and no other).
void remove_running_extraction(Extractor& ex, const std::shared_ptr<CaptureProcess>& p);
// Kills every registered ffmpeg and empties the list; extractions from files end too. Never fails.
void stop_extract(Extractor& ex);
// stop_extract, then waits at most `limit` until every run has finished: a capture imports what it
// captured, an extraction removes its frames.
void stop_extract_and_wait(Extractor& ex, std::chrono::milliseconds limit);

}  // namespace tagloom::video
