// Plain provider requests and the conventions that the streamed ones share: credentials, the
// base-URL check at request time, headers, redirect refusal, HTTP error messages and redaction.
#include <cstdint>

#include "base/errors.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/remote_models/client_internal.h"
#include "code/remote_models/remote_models.h"
#include "code/remote_models/remote_models_internal.h"
#include "platform/outside/secret_box/secret_box.h"

namespace rovuqx::remote_models {

namespace detail {

namespace {

const char* const kNoProfile = "请先配置在线 API";
const char* const kUndecryptable = "无法解密已保存的 API 密钥，请在本机重新输入真实密钥并保存";
// Used for a key that cannot stand in a header and also for a URL path that cannot stand in the
// request line.
const char* const kBadHeader = "API 密钥或请求头含有不支持的字符，请复制控制台中的真实密钥";
const char* const kNotJson = "API 返回的内容不是有效 JSON，请检查接口地址";

std::string explanation(long status) {
  switch (status) {
    case 401: return "密钥无效或认证失败";
    case 403: return "当前密钥无权访问该接口或模型";
    case 404: return "接口或模型不存在，请检查 Base URL 和模型 ID";
    case 429: return "请求受限或额度不足";
    default: return "服务返回错误";
  }
}

// A header value in the bytes HTTP carries: ISO-8859-1, and no control character that could end
// the header line early.
std::string wire_value(std::string_view utf8) {
  // Validity is checked before decoding, so that broken UTF-8 is refused rather than sent in some
  // altered form.
  if (!text::valid_utf8(utf8)) throw ValueError(kBadHeader);
  std::string out;
  for (char32_t cp : text::to_u32(utf8)) {
    if (cp > 0xFF || cp < 0x20 || cp == 0x7F) throw ValueError(kBadHeader);
    // Code points up to 0xFF become one byte each: U+00E9, two bytes in UTF-8, leaves as the
    // single byte 0xE9.
    out.push_back(static_cast<char>(static_cast<unsigned char>(cp)));
  }
  return out;
}

[[noreturn]] void undecodable() { throw ValueError("内容无法解码"); }

// Reads one code unit of `width` bytes, most significant first; for little-endian input the index
// runs backwards. The bytes 3D D8 read as little-endian give 0xD83D. The caller must make sure
// that at + width stays within the input.
std::uint32_t unit(std::string_view bytes, std::size_t at, std::size_t width, bool big) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at + (big ? i : width - 1 - i)]);
    value = (value << 8) | byte;
  }
  return value;
}

std::string from_utf16(std::string_view bytes, bool big) {
  if (bytes.size() % 2 != 0) undecodable();
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 2) {
    std::uint32_t cp = unit(bytes, at, 2, big);
    // The length is even, so at + 2 < size means that a whole second unit follows. A high
    // surrogate without a low one after it consumes only itself, and the next unit is decoded on
    // its own.
    if (cp >= 0xD800 && cp <= 0xDBFF && at + 2 < bytes.size()) {
      const std::uint32_t low = unit(bytes, at + 2, 2, big);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
      }
    }
    // A lone surrogate cannot stand in UTF-8 text.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    text::append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

std::string from_utf32(std::string_view bytes, bool big) {
  if (bytes.size() % 4 != 0) undecodable();
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    std::uint32_t cp = unit(bytes, at, 4, big);
    // A value beyond Unicode fails the whole body, while a surrogate is only replaced by U+FFFD.
    if (cp > 0x10FFFF) undecodable();
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    text::append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

std::string from_utf8(std::string_view bytes) {
  if (!text::valid_utf8(bytes)) undecodable();
  return std::string(bytes);
}

// json.detect_encoding, then a strict decode.
std::string decode_body(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes in the prefix; as a plain C string this one would be empty
  // and match any body. The UTF-32 marks are tested first because FF FE 00 00 also begins with the
  // UTF-16 mark FF FE.
  if (starts("\x00\x00\xFE\xFF"sv)) return from_utf32(b.substr(4), true);
  if (starts("\xFF\xFE\x00\x00"sv)) return from_utf32(b.substr(4), false);
  if (starts("\xFE\xFF"sv)) return from_utf16(b.substr(2), true);
  if (starts("\xFF\xFE"sv)) return from_utf16(b.substr(2), false);
  if (starts("\xEF\xBB\xBF"sv)) return from_utf8(b.substr(3));
  // Without a mark the zero bytes tell the encoding, since JSON text starts with an ASCII
  // character: 00 7B 00 22 is UTF-16 big-endian, 00 00 00 7B UTF-32 big-endian, 7B 00 22 00 UTF-16
  // little-endian and 7B 00 00 00 UTF-32 little-endian.
  if (b.size() >= 4) {
    if (b[0] == '\0') return b[1] != '\0' ? from_utf16(b, true) : from_utf32(b, true);
    if (b[1] == '\0') return b[2] != '\0' || b[3] != '\0' ? from_utf16(b, false) : from_utf32(b, false);
  } else if (b.size() == 2) {
    if (b[0] == '\0') return from_utf16(b, true);
    if (b[1] == '\0') return from_utf16(b, false);
  }
  return from_utf8(b);
}

}  // namespace

std::string percent_encoded(std::string_view key) {
  static const char* const digits = "0123456789ABCDEF";
  std::string out;
  for (char c : key) {
    // Unsigned, so that bytes from 0x80 up give table indexes from 8 to 15 and not negative ones.
    // "+" is 0x2B and becomes "%2B".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '_' ||
        byte == '.' || byte == '-' || byte == '~') {
      out.push_back(c);
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

std::string redact(std::string_view message, std::string_view key) {
  std::string out(message);
  // Network and provider texts may quote the key as sent or as part of a URL, so both forms are
  // replaced. With an empty key only the bearer rule below applies.
  if (!key.empty()) {
    out = text::replace_all(out, key, kHiddenKey);
    out = text::replace_all(out, percent_encoded(key), kHiddenKey);
  }
  // The token ends at white space, a quote, a comma or a closing brace, which leaves JSON around
  // it readable.
  static const rx::Regex bearer(R"(Bearer\s+[^\s"',}]+)", rx::IGNORECASE);
  return bearer.sub(out, "Bearer " + std::string(kHiddenKey));
}

std::string redact_value(const Json& message, std::string_view key) {
  return redact(message.is_string() ? message.get<std::string>() : py::str(message), key);
}

void NoRedirect::redirect_request() { throw ValueError("API 返回重定向，请填写最终服务地址"); }

// Builds a request without connecting. The order matters: the base URL is checked before the key
// is decrypted, and a key that cannot be a header value fails here. `stream` changes only the
// Accept header.
Prepared prepare(std::string_view path, const Json& data, const Credentials& credentials,
                 std::chrono::milliseconds timeout, bool stream) {
  const Json cfg = profile({.snapshot = credentials.snapshot, .profile_id = credentials.profile_id});
  const std::string base = json::text_or_empty(cfg, "base_url");
  if (base.empty()) throw ValueError(kNoProfile);
  // A migrated or hand-edited store is never trusted: the key goes only where the editor would
  // have let it go (https, or http to a loopback name).
  url(base);

  Prepared out;
  // A profile without a stored key is allowed; its request then carries no Authorization header.
  if (const Json& sealed = json::get(cfg, "encrypted_key"); py::truthy(sealed)) {
    try {
      out.key = secret_box::crypt(py::str_or_empty(sealed), true);
    } catch (const OSError&) {
      throw ValueError(kUndecryptable);
    } catch (const ValueError&) {
      throw ValueError(kUndecryptable);
    }
  }

  HttpRequest& http = out.http;
  http.url = base + std::string(path);
  // Scheme and host are taken from the joined URL, the one that will be requested, and not from
  // the base alone.
  const SplitUrl parts = split_url(http.url);
  http.scheme = parts.scheme;
  http.host = parts.hostname;
  // The request line carries the path as it is: only printable ASCII can stand there.
  for (char c : parts.path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) throw ValueError(kBadHeader);
  }
  http.headers = {"Content-Type: application/json", "User-Agent: RovuQX/0.6",
                  // An empty value keeps the client from adding an Accept header of its own.
                  stream ? "Accept: text/event-stream" : "Accept:"};
  if (!out.key.empty()) http.headers.push_back("Authorization: Bearer " + wire_value(out.key));
  if (!data.is_null()) {
    json::DumpOptions unescaped;
    unescaped.ensure_ascii = false;
    http.body = json::dumps(data, unescaped);
  }
  http.timeout = timeout;
  return out;
}

// Needs the headers to have arrived. A 2xx status returns with the body unread, so the caller can
// still take it whole; any other status throws.
void check_status(HttpExchange& exchange, std::string_view key) {
  const long status = exchange.status();
  if (status >= 200 && status <= 299) return;
  // Other 3xx codes, such as 304, are reported as ordinary failures, and so is a redirect without
  // a usable target.
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    std::optional<std::string> target = exchange.header("location");
    if (!target) target = exchange.header("uri");
    if (target) {
      // A relative target is joined to the request's own URL, so only an absolute one can name
      // another scheme.
      bool usable = true;
      std::string scheme;
      try {
        scheme = split_url(*target).scheme;
      } catch (const ValueError&) {
        usable = false;
      }
      if (usable && (scheme.empty() || scheme == "http" || scheme == "https" || scheme == "ftp")) {
        NoRedirect::redirect_request();
      }
    }
  }
  const std::string body = text::from_u32(text::to_u32(exchange.read_some(1600)));
  throw ValueError("API 请求失败（" + std::to_string(status) + "，" + explanation(status) + "）：" + redact(body, key));
}

Json parse_body(std::string_view bytes) { return json::parse(decode_body(bytes)); }

}  // namespace detail

using namespace detail;

Json request(std::string_view path, const Json& data, const Credentials& credentials,
             std::chrono::milliseconds timeout) {
  Prepared prepared = prepare(path, data, credentials, timeout, false);
  std::string body;
  try {
    // Only the http member is moved out; the key stays in `prepared` for the redaction below.
    HttpExchange exchange(std::move(prepared.http));
    exchange.wait_headers();
    check_status(exchange, prepared.key);
    body = exchange.read_all();
  } catch (const NetworkFailure& failure) {
    throw ValueError("无法连接 API：" + redact(std::string_view(failure.what()), prepared.key));
  }
  // Kept apart from the exchange above, so that a ValueError from check_status reaches the caller
  // with its own message instead of being reported as invalid JSON.
  try {
    return parse_body(body);
  } catch (const ValueError&) {
    throw ValueError(kNotJson);
  }
}

}  // namespace rovuqx::remote_models
