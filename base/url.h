// URLs split as Python's urllib.parse.urlsplit splits them.
//
// urlsplit() strips leading C0 controls and spaces, removes tabs and line breaks, splits scheme,
// netloc, path, query and fragment, and refuses (ValueError "URL 格式无效") what urlsplit refuses:
// unbalanced brackets, a bracketed host that is no IPv6 or IPvFuture literal, and a netloc that
// Unicode normalisation would turn into other URL parts. Thread-safe. Part of rovuqx_base_icu: the
// host is lower-cased and the netloc checked with Unicode case mapping and NFKC, as Python does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rovuqx::url {

struct SplitUrl {
  std::string scheme;                   // lower case
  std::string netloc;
  std::string path;
  std::optional<std::string> query;     // none: no "?" at all
  std::optional<std::string> fragment;  // none: no "#" at all
  std::optional<std::string> username;  // none: no "@" in netloc
  std::optional<std::string> password;  // none: no ":" in the user information
  std::string hostname;                 // lower case (an IPv6 zone keeps its case), no brackets or port
};

SplitUrl urlsplit(std::string_view url);

}  // namespace rovuqx::url
