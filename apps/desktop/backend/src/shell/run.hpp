#pragma once

namespace tagloom::shell {

// The whole life of the desktop program: state, window "main", event loop, exit sequence.
// Returns only on a start-up failure; otherwise the process ends after the exit sequence.
int run();

}  // namespace tagloom::shell
