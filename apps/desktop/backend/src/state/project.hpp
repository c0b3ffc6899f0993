#pragma once
// The open project: its folder, its project.json fields and its one database connection.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "support/db.hpp"

namespace tagloom::state {

struct Project {
  std::filesystem::path folder;
  std::string name;
  std::string task;
  // Guards `db`: take it for your own statements only, never while holding another project lock.
  std::mutex mu;
  support::Db db;

  // The connection under the project's lock, for as long as the returned value lives.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    support::Db& db;
  };
  Locked lock() { return {std::unique_lock(mu), db}; }

  // What "last_import" answered (count 0: no import) and the database's change marks it was read
  // at; guarded by `mu`. The data page asks on every page turn, and counting a large last import
  // reads each of its rows.
  struct LastImport {
    int64_t count = 0, created_at = 0;
    int64_t total_changes = -1, data_version = -1;
  };
  LastImport last_import;

  // A shared lock on the project's open mark while this handle lives, so that another process
  // opening the project knows its files may be in use (see hold_project_open); -1 when none.
  int open_mark_fd = -1;
  ~Project() {
    if (open_mark_fd >= 0) ::close(open_mark_fd);
  }
};

}  // namespace tagloom::state
