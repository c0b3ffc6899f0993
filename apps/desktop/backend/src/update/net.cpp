#include "update/net.hpp"

#include "support/http.hpp"

namespace tagloom::update {

Result<NetReply> net_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                             const std::string& body, std::chrono::milliseconds total, uint64_t cap) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  req.body = body;
  req.timeout = total;
  req.cap = cap;
  // A GET follows redirects by the download rule (never https to http); a POST follows none.
  req.redirects = method == "GET" ? HttpRedirects::Follow : HttpRedirects::None;
  auto reply = TRY(http_request(req));
  return NetReply{reply.status, std::move(reply.body), std::move(reply.read_error)};
}

}  // namespace tagloom::update
