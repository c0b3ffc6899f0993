#include "update/net.hpp"

#include "runtime/http.hpp"

namespace tagloom::update {

Result<NetReply> net_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                             const std::string& body, std::chrono::milliseconds total, uint64_t cap) {
  if (method != "GET" || !body.empty()) return fail(AppError::message(url + ": " + method + " is not supported yet"));
  NetReply reply;
  runtime::HttpLimits limits;
  limits.total = total;
  bool head = false;
  auto r = runtime::http_stream(
      url, headers, limits,
      [&](const runtime::HttpHead& h) -> Status {
        head = true;
        reply.status = h.status;
        return {};
      },
      [&](std::string_view piece) -> Result<runtime::HttpFlow> {
        if (reply.body.size() + piece.size() > cap)
          return fail(AppError::io(url + ": the reply is larger than " + std::to_string(cap) + " bytes"));
        reply.body.append(piece);
        return runtime::HttpFlow::More;
      });
  if (!r) {
    if (!head) {
      auto at = r.error().cause.rfind(": status code ");
      if (at != std::string::npos) {
        reply.status = std::strtol(r.error().cause.c_str() + at + 14, nullptr, 10);
        reply.body.clear();
        return reply;
      }
      return fail(r.error());
    }
    reply.read_error = r.error().cause;
  }
  return reply;
}

}  // namespace tagloom::update
