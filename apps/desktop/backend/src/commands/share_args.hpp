#pragma once
// The `options` argument of the share commands: missing keys take the defaults, other keys are
// ignored, a known key of the wrong type is refused before the body runs.
#include "share/options.hpp"
#include "support/json_decode.hpp"

namespace tagloom::support {

template <>
struct ArgDecode<share::ShareOptions> {
  static std::expected<share::ShareOptions, std::string> decode(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ShareOptions"));
    share::ShareOptions o = share::default_share_options();
    std::string error;
    auto take = [&]<class T>(const char* key, T& field) {
      if (!error.empty()) return;
      auto it = v.find(key);
      if (it == v.end()) return;
      auto r = ArgDecode<T>::decode(*it);
      if (!r) {
        error = r.error();
        return;
      }
      field = std::move(*r);
    };
    take("mode", o.mode);
    take("port", o.port);
    take("relayUrl", o.relayUrl);
    take("relaySecret", o.relaySecret);
    take("vistaryRelayUrl", o.vistaryRelayUrl);
    take("hostName", o.hostName);
    take("allowAi", o.allowAi);
    take("watermark", o.watermark);
    take("membersEditLabels", o.membersEditLabels);
    take("shareId", o.shareId);
    if (!error.empty()) return std::unexpected(error);
    return o;
  }
};

}  // namespace tagloom::support
