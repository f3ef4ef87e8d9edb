// Inside net_lookup: the GET under the providers. curl types stay in http.cpp.
#pragma once

#include <string>
#include <string_view>

#include "platform/outside/net_lookup/net_lookup.h"

namespace rovuqx::net_lookup::detail {

struct Answer {
  long status = 0;
  std::string body;  // at most Options::max_body bytes
};

// One GET of `url` with "Accept: application/json". Follows a redirect only to the same scheme,
// host and port (at most 3 times); any other redirect, a scheme other than https (http for a
// loopback host only), a host the settings prohibit, a time-out, a broken connection and a body
// over the cap raise RuntimeError with a Chinese sentence. Error statuses are returned.
Answer get(const std::string& url, const Options& options);

// Percent-encodes every byte but ASCII letters, digits and "-._~", for a query value or a path part.
std::string escaped(std::string_view text);

}  // namespace rovuqx::net_lookup::detail
