// Process entry: the desktop window owns the main thread until the user closes it.
#include <cstdio>

#ifdef TAGLOOM_HAS_SHELL
#include "shell/run.hpp"
int main() { return tagloom::shell::run(); }
#else
int main() {
  std::fputs("tagloom: built without the desktop window (TAGLOOM_BUILD_SHELL=OFF)\n", stderr);
  return 1;
}
#endif
