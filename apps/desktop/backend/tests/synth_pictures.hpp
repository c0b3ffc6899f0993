#pragma once
#include "build_paths.hpp"
// Pictures of shapes for the tests with the real worker, drawn by the worker tests' own generator
// (worker/tests/synth.py) under Debian's Python.
#include <cstdio>
#include <string>

#include "fake_runtime.hpp"

namespace tagloom::testkit {

// Runs `script` in Debian's Python with worker/tests on its path; its exit status (0 on success).
// What it prints goes to stderr.
inline int run_synth(const std::string& script) {
  std::string cmd = std::string(kSystemPython) + " -c \"import sys; sys.path.insert(0, '" + TAGLOOM_SOURCE_DIR +
                    "/worker/tests'); import synth; " + script + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) std::fputs(buf, stderr);
  return ::pclose(p);
}

}  // namespace tagloom::testkit
