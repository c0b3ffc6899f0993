#include "deploy/live.hpp"

namespace tagloom::deploy {
void stop_live(Live& live) { std::lock_guard lock(live.mu); }
}  // namespace tagloom::deploy
