// Pieces shared by the request, streaming, policy, model-list and self-test sources of
// remote_models; no other module includes this header.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "code/remote_models/client.h"
#include "code/remote_models/http_internal.h"

namespace rovuqx::remote_models::detail {

// Marks that stand where a key or a bearer token was.
inline constexpr std::string_view kHiddenKey = "[密钥已隐藏]";

// The message as text with every occurrence of `key`, of its percent-encoded form, and every
// bearer token hidden.
std::string redact(std::string_view message, std::string_view key = "");
// The same for any value: a string as it is, anything else in its printed form (py::str).
std::string redact_value(const Json& message, std::string_view key = "");
// The key's UTF-8 bytes with everything except ASCII letters, digits and "_.-~" written %XX.
std::string percent_encoded(std::string_view key);

// The refusal of every redirect that names a usable target.
struct NoRedirect {
  [[noreturn]] static void redirect_request();
};

// One request ready to go: the plain key (empty when none) and what the HTTP client sends.
struct Prepared {
  std::string key;
  HttpRequest http;
};
// Looks the credentials up, checks the base URL again, decrypts the key and builds the URL and the
// headers. `data` null: a GET; `stream`: asks for server-sent events.
Prepared prepare(std::string_view path, const Json& data, const Credentials& credentials,
                 std::chrono::milliseconds timeout, bool stream);
// After the headers of the final answer: a redirect with a usable target is refused, and a status
// outside 2xx fails with the status, its explanation and the start of the body, the key hidden.
void check_status(HttpExchange& exchange, std::string_view key);
// A JSON body as json.loads reads bytes: UTF-8 with or without a byte-order mark, UTF-16 and
// UTF-32 told by their first bytes. Raises ValueError when it is not decodable or not JSON.
Json parse_body(std::string_view bytes);

// A message's content as plain text: a string as it is, the "text" strings of a list of parts
// joined, the empty text for anything else.
std::string message_text(const Json& value);
// Whether a failure's text reads as a provider refusing the thinking parameters / streaming.
bool thinking_error(std::string_view text);
bool stream_error(std::string_view text);
inline bool thinking_error(const std::exception& error) { return thinking_error(std::string_view(error.what())); }
inline bool stream_error(const std::exception& error) { return stream_error(std::string_view(error.what())); }

// Reads a stream of server-sent events as the bytes arrive, in pieces of any size.
class EventStream {
 public:
  EventStream(std::string key, TextCallback on_text, TextCallback on_reasoning);
  // Handles every complete line in `bytes`; false once the end marker was read (nothing after
  // it is looked at).
  bool feed(std::string_view bytes);
  // At the end of the body (or after the end marker): the last line without a line feed, then the
  // streamed response record, or the early-end failure.
  Json finish();

 private:
  bool line(std::string_view bytes);

  std::string key_;
  TextCallback on_text_;
  TextCallback on_reasoning_;
  std::string buffer_;
  std::string text_;
  std::string reasoning_;
  Json finish_ = nullptr;
  bool done_ = false;
  Json usage_ = Json::object();
};

// The services whose thinking parameters are known, by the host name of the base URL.
enum class Provider { deepseek, alibaba, zhipu, other };
Provider provider_of(std::string_view host);
// The chat-completion body for one strength: model, messages, max_tokens, stream and the
// provider's thinking members (none for a null strength or an unknown provider).
Json payload(const Json& model, const Json& messages, const Json& max_tokens, bool stream, const Json& strength,
             Provider provider);

// How the completion policy sends its requests: `plain` as request() does, `streamed` as
// request_stream() does, both to "/chat/completions".
struct Transport {
  std::function<Json(const Json& body, const Credentials& credentials)> plain;
  std::function<Json(const Json& body, const StreamOptions& options)> streamed;
};
// complete_with_policy over the given transport.
Json complete_with_policy(const Json& messages, const CompletionOptions& options, const Transport& transport);

// Parses a model-list answer, stores its ids and limits into the profile `cfg` was copied from
// (when that profile still has cfg's id, base URL and key) and returns the ids, sorted.
Json model_list(const Json& cfg, const Json& data);

}  // namespace rovuqx::remote_models::detail
