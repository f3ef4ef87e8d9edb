// Base64 with the standard alphabet and '=' padding (RFC 4648, section 4), as Python's
// base64.b64encode writes it and b64decode(validate=True) reads it. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace rovuqx::base64 {

std::string encode(std::string_view bytes);

// The bytes of `text`. Anything but whole groups of four alphabet characters, with one or two
// '=' only at the very end, raises ValueError saying where; the text itself is not repeated in
// the message (it may be a secret).
std::string decode(std::string_view text);

}  // namespace rovuqx::base64
