// Process entry: the desktop window owns the main thread until the user closes it.
#include <cstdio>
#include <cstring>

#include "version.hpp"

#ifdef TAGLOOM_HAS_SHELL
#include "shell/run.hpp"
#endif

int main(int argc, char** argv) {
  // Asked by package checks and the updater's tests; needs no display.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("tagloom " TAGLOOM_VERSION);
    return 0;
  }
#ifdef TAGLOOM_HAS_SHELL
  return tagloom::shell::run();
#else
  std::fputs("tagloom: built without the desktop window (TAGLOOM_BUILD_SHELL=OFF)\n", stderr);
  return 1;
#endif
}
