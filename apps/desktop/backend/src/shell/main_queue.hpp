#pragma once
// The one way other threads reach the GTK main thread: tasks run there in the order they were posted.
#include <functional>

namespace tagloom::shell {

// Thread-safe. Dropped once the event loop has ended.
void post_to_main(std::function<void()> task);
// Called on the main thread after the event loop ends.
void close_main_queue();

}  // namespace tagloom::shell
