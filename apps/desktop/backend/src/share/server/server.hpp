#pragma once
// The collaboration server of one share: its listener, connections and member sockets.
#include <cstdint>
#include <memory>

#include "share/session.hpp"
#include "share/server/router.hpp"
#include "support/error.hpp"

namespace tagloom::state {
class StateRegistry;
}

namespace tagloom::share {

struct ShareServer;

// Binds 0.0.0.0:`port` (the system's text of a failure as an Io error), then fills the session's
// `router`, `port` and `shutdown` and starts serving on a thread of its own. The shutdown closes
// the listener before it returns, so the port can be bound again at once.
Status start_share_server(const std::shared_ptr<ShareSession>& session, state::StateRegistry* states, uint16_t port);

// {"error": text}, compact, as every collaboration route answers its errors.
HttpResponse json_error_response(unsigned status, std::string_view text);

}  // namespace tagloom::share
