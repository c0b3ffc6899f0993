#pragma once
// The open project: its folder, its project.json fields and its one database connection.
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
};

}  // namespace tagloom::state
