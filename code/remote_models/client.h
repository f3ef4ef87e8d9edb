// Online chat-completion client: provider requests, streamed answers, the completion policy, online
// OCR of one image, the profile self-test and model-list refreshes.
//
// Every request reads its credentials anew, from a credential snapshot, a stored profile chosen by
// id, or the active profile (profile(), remote_models.h), decrypts the stored key for the one call
// and sends it only as "Authorization: Bearer <key>". Before any connection the base URL is checked
// again with the editor's rules (https, or http to a loopback name only; no user information, query
// or fragment), the host must pass settings::check_host_allowed, and the URL the HTTP client will
// connect to must have the checked scheme and host. Only http and https are spoken; a redirect is
// never followed ("API 返回重定向，请填写最终服务地址"). `timeout` bounds the connection and every
// single wait for data, never the whole answer.
//
// Threads: no shared state and no locks except the store's lock taken by a model-list refresh;
// calls may run at the same time in any threads or processes. Callbacks run on the calling thread,
// between two reads, and the time-out does not count while they run.
//
// Stop requests: every wait for data looks at the process's stop request (base/interrupts.h) at
// least every 100 ms and raises interrupts::Interrupted once one has come, so that a worker
// stopped during a model call ends through its own clean-up.
//
// Errors: every failure raised here is a ValueError whose what() is a complete Chinese sentence;
// failures of the profile lookup, of check_host_allowed (RuntimeError) and whatever a callback
// raises pass through (a file-system error raised by a streaming callback reads as a broken stream,
// "流式连接中断：..."). In every message built from a provider's or the network's text the key, its
// percent-encoded form and every bearer token read "[密钥已隐藏]". Results are new records owned by
// the caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/progress.h"

namespace rovuqx::remote_models {

// Receives the whole text received so far (never only the newest piece).
using TextCallback = std::function<void(const std::string&)>;

// Whose credentials a request uses. A null, empty or otherwise false value means none.
struct Credentials {
  Json snapshot = nullptr;    // a credential snapshot id: the snapshot decides
  Json profile_id = nullptr;  // else a stored profile's id; none: the active profile
};

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(90);

// One exchange with the service: GET <base URL><path> when `data` is null, else a POST of `data` as
// JSON. Returns the parsed JSON body of a 2xx answer, whatever its type. A status outside 2xx fails
// with "API 请求失败（<status>，<explanation>）：<first 1600 bytes of the body>".
Json request(std::string_view path, const Json& data = nullptr, const Credentials& credentials = {},
             std::chrono::milliseconds timeout = kDefaultTimeout);

struct StreamOptions {
  Credentials credentials{};
  std::chrono::milliseconds timeout = kDefaultTimeout;  // per wait, not for the whole stream
  TextCallback on_text{};     // required: the answer text so far
  TextCallback on_reasoning{};  // optional: the reasoning ("thinking") text so far
  progress::Cancel check_cancel{};  // optional: called while waiting for data
};
// A POST of `data` asking for server-sent events. Returns {"choices": [{"message": {"content",
// "reasoning_content"}, "finish_reason"}], "usage"} built from the stream, or, when the service
// answered with plain JSON instead, that answer unchanged (its texts handed to the callbacks once).
Json request_stream(std::string_view path, const Json& data, const StreamOptions& options);

struct CompletionOptions {
  Json model = nullptr;         // a model id; none or empty: the profile's "model"
  Json max_tokens = 1200;       // the output limit, sent as it is
  Json snapshot = nullptr;      // a credential snapshot id; none: the active profile
  Json thinking = nullptr;      // none, "off", "low" or "high" (any other value counts as "high")
  TextCallback on_text{};       // given: the request is streamed, this receives the answer so far
  bool allow_truncated = false; // accept an answer that ended by length, even an empty one
  TextCallback on_reasoning{};  // the thinking text so far (does not select streaming by itself)
  progress::Cancel check_cancel{};  // optional, for streamed requests
  std::chrono::milliseconds timeout = kDefaultTimeout;  // per wait, as request() takes it
};
// The one way to an online answer: chooses the model, adds each provider's thinking members, falls
// back without thinking or without streaming when the provider refuses them, checks the finish
// reason and returns {"text" (trimmed), "reasoning_text", "usage", "thinking_effective",
// "thinking_notice", "finish_reason"}. At most three requests per call, in one of these orders:
// with thinking, then the same mode with the "off" members, then either a plain request with the
// "off" members (streaming refused) or the same mode with no thinking member at all (thinking
// refused again); or streamed, then plain with the same members. After a thinking refusal
// "thinking_effective" is "off" and the notice says so once, however many retries it took.
Json complete_with_policy(const Json& messages, const CompletionOptions& options = {});
// The answer text alone, from a plain request: callbacks and allow_truncated are not used, so a
// finish by length is an error.
std::string complete(const Json& messages, const CompletionOptions& options = {});

struct RecognizeOptions {
  Json model = nullptr;     // the recognition model id; none or empty: the profile's "model"
  Json snapshot = nullptr;  // a credential snapshot id; none: the active profile
  Json max_tokens = 2000;   // the output limit, sent as it is
  std::chrono::milliseconds timeout = kDefaultTimeout;  // per wait, as request() takes it
};
// Online OCR of one image: ocr_remote's recognition messages for `image` (PNG or JPEG bytes) and
// `prompt`, sent by complete() as one plain request without thinking members. Returns the
// recognised text, trimmed; an answer cut by the output limit or without text is an error.
std::string recognize(std::string_view image, std::string_view prompt, const RecognizeOptions& options = {});

struct SelfTestOptions {
  Json profile_id = nullptr;   // none: the active profile
  Json kind = "connection";    // "connection" or "chat"
  Json model = nullptr;        // "chat": the model to try; none or empty: the profile's "model"
};
// Tests a profile on a credential snapshot that is deleted again in every case. "connection"
// refreshes the model list (returned as "models"); "chat" sends a one-line message that carries no
// document text, or, for a recognition model of ocr_remote, has it read 2 + 3 = 5 from a test image.
// Returns {"ok": true, "kind", "message", ["models" | "answer", ["usage"]], "elapsed_ms",
// "profile_id"}; a failed test raises.
Json test_profile(const SelfTestOptions& options = {});

// Refreshes a stored profile's model list from GET /models and stores the ids and the limits the
// provider publishes into that profile (only when it still has the base URL and key the request
// was made with). Returns the ids in code point order.
Json models(const Json& profile_id = nullptr);

}  // namespace rovuqx::remote_models
