// Streamed chat completions: server-sent events read line by line as they arrive, the growing
// answer and reasoning texts handed to the callbacks, and the classification of provider refusals.
#include <system_error>

#include "base/errors.h"
#include "base/py.h"
#include "base/text.h"
#include "code/remote_models/client_internal.h"
#include "code/remote_models/remote_models_internal.h"

namespace rovuqx::remote_models {

namespace detail {

namespace {

// Turns a streamed HTTP answer into the same record a plain answer has, while reporting progress.
// request_stream opens the exchange, checks its status and passes each chunk to an EventStream,
// which cuts it into lines, gathers text, reasoning, usage and finish reason, and assembles them
// in finish(). Callbacks receive the whole text so far, not the new piece. The two error
// classifiers serve the fallbacks of complete_with_policy, which reads their verdict from the
// message text.
const char* const kUnparsable = "API 返回了无法解析的流式数据";
const char* const kEarlyEnd = "在线连接提前结束，服务未发送回答结束标记";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// A message's or delta's reasoning: "reasoning_content", else "reasoning".
std::string reasoning_of(const Json& message) {
  const Json& content = json::get(message, "reasoning_content");
  return message_text(py::truthy(content) ? content : json::get(message, "reasoning"));
}

}  // namespace

// Content may be a plain string or a list of parts; the string "text" members of a list are joined
// without a separator, so parts "a" and "b" give "ab". Null and other types give the empty text.
std::string message_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (value.is_array()) {
    for (const Json& part : value) {
      if (const Json& text = json::get(part, "text"); text.is_string()) out += text.get<std::string>();
    }
  }
  return out;
}

// Both a status and a topic word must occur, in any letter case: "HTTP 400: unknown Thinking"
// matches, "HTTP 500: thinking failed" does not. These are substring searches over the whole
// message.
bool thinking_error(std::string_view text) {
  const std::string lower = text::lower(text);
  return contains_any(lower, {"400", "404", "422"}) && contains_any(lower, {"thinking", "reasoning", "enable_thinking"});
}

// A message can match this and thinking_error at once, so the order in which the caller asks
// decides the fallback.
bool stream_error(std::string_view text) {
  const std::string lower = text::lower(text);
  return contains_any(lower, {"400", "404", "422"}) && contains_any(lower, {"stream", "sse"});
}

EventStream::EventStream(std::string key, TextCallback on_text, TextCallback on_reasoning)
    : key_(std::move(key)), on_text_(std::move(on_text)), on_reasoning_(std::move(on_reasoning)) {}

// Returns false once the end marker has been seen. Chunks may be cut anywhere, even inside a
// character, because only complete lines are decoded: "data: [DO" waits in the buffer until "NE]"
// and a line end arrive.
bool EventStream::feed(std::string_view bytes) {
  if (done_) return false;
  // Only the new bytes are searched for line ends, so a long line arriving in small pieces costs
  // no more than once over.
  std::size_t searched = buffer_.size();
  buffer_ += bytes;
  std::size_t start = 0;
  for (std::size_t end; (end = buffer_.find('\n', searched)) != std::string::npos; searched = start) {
    // The view points into buffer_, which must not change until line() returns.
    const bool more = line(std::string_view(buffer_).substr(start, end - start));
    start = end + 1;
    if (!more) {
      buffer_.clear();
      return false;
    }
  }
  // Handled lines are removed once per chunk, and the unfinished tail moves to the front for the
  // next call.
  buffer_.erase(0, start);
  return true;
}

// Handles one line as one event and returns false only for the end marker. Blank lines and fields
// other than "data:" are skipped, and stripping also removes the carriage return of a CRLF line
// end.
bool EventStream::line(std::string_view bytes) {
  if (!text::valid_utf8(bytes)) throw ValueError(kUnparsable);
  const std::string stripped = text::strip(bytes);
  if (!stripped.starts_with("data:")) return true;
  const std::string rest = text::strip(std::string_view(stripped).substr(5));
  if (rest.empty()) return true;
  if (rest == "[DONE]") {
    done_ = true;
    return false;
  }
  Json event;
  try {
    event = json::parse(rest);
  } catch (const ValueError&) {
    throw ValueError(kUnparsable);
  }
  if (!event.is_object()) throw ValueError(kUnparsable);
  // An error can arrive inside a stream whose status was fine. The key is redacted because the
  // service's text goes into the message.
  if (const Json& error = json::get(event, "error"); py::truthy(error)) {
    throw ValueError("API 流式响应错误：" + redact_value(error, key_));
  }
  // Usage is taken before the check of choices, since it may come in an event whose choices are
  // empty.
  if (const Json& usage = json::get(event, "usage"); usage.is_object()) usage_ = usage;
  const Json& choices = json::get(event, "choices");
  if (!py::truthy(choices)) return true;
  if (!choices.is_array() || !choices[0].is_object()) throw ValueError(kUnparsable);
  const Json& choice = choices[0];
  // Only a real reason is stored, so a later event with null does not erase it.
  if (const Json& reason = json::get(choice, "finish_reason"); py::truthy(reason)) finish_ = reason;
  // Some services send a full "message" where a delta is expected; with neither, an empty object
  // adds nothing.
  const Json& delta = py::truthy(json::get(choice, "delta"))     ? choice["delta"]
                      : py::truthy(json::get(choice, "message")) ? choice["message"]
                                                                 : Json::object();
  if (!delta.is_object()) throw ValueError(kUnparsable);
  if (const std::string thought = reasoning_of(delta); !thought.empty()) {
    reasoning_ += thought;
    // The pieces "He" and "llo" reach the callback as "He" and then "Hello".
    if (on_reasoning_) on_reasoning_(reasoning_);
  }
  if (const std::string content = message_text(json::get(delta, "content")); !content.empty()) {
    text_ += content;
    // Called without a check because request_stream refuses a request that has no text callback.
    on_text_(text_);
  }
  return true;
}

// Call it once the input has ended. A last line without a line end is still in the buffer and is
// handled first, as it may hold the end marker or the finish reason.
Json EventStream::finish() {
  if (!done_ && !buffer_.empty()) {
    const std::string last = std::move(buffer_);
    buffer_.clear();
    line(last);
  }
  // Either the end marker or a finish reason proves the answer complete; without both, the text
  // may be cut short and is refused.
  if (!done_ && finish_.is_null()) throw ValueError(kEarlyEnd);
  Json message = {{"content", text_}, {"reasoning_content", reasoning_}};
  return {{"choices", Json::array({{{"message", std::move(message)}, {"finish_reason", finish_}}})}, {"usage", usage_}};
}

}  // namespace detail

using namespace detail;

Json request_stream(std::string_view path, const Json& data, const StreamOptions& options) {
  if (!options.on_text) throw ValueError("流式请求缺少文本回调");
  Prepared prepared = prepare(path, data, options.credentials, options.timeout, true);
  // The body is always sent, so the request is always a POST.
  if (!prepared.http.body) prepared.http.body = "null";
  prepared.http.check_cancel = options.check_cancel;
  // Only prepared.http is moved away below, so this reference stays valid for the error handlers.
  const std::string& key = prepared.key;
  auto broken = [&](std::string_view reason) { return ValueError("流式连接中断：" + redact(reason, key)); };
  try {
    HttpExchange exchange(std::move(prepared.http));
    exchange.wait_headers();
    check_status(exchange, key);

    // A substring test, so a charset parameter after the type does no harm.
    if (exchange.header("content-type").value_or("").find("application/json") != std::string::npos) {
      // The service answered without streaming: the whole answer at once.
      Json result;
      try {
        result = parse_body(exchange.read_all());
      } catch (const ValueError&) {
        throw ValueError(kUnparsable);
      }
      if (!result.is_object()) throw ValueError(kUnparsable);
      const Json& choices = json::get(result, "choices");
      // Without choices the message stays empty, no callback fires, and the result is returned for
      // the caller to judge.
      Json message = Json::object();
      if (py::truthy(choices)) {
        if (!choices.is_array() || !choices[0].is_object()) throw ValueError(kUnparsable);
        if (const Json& found = json::get(choices[0], "message"); py::truthy(found)) message = found;
      }
      if (!message.is_object()) throw ValueError(kUnparsable);
      if (const std::string thought = reasoning_of(message); !thought.empty() && options.on_reasoning) {
        options.on_reasoning(thought);
      }
      if (const std::string content = message_text(json::get(message, "content")); !content.empty()) {
        options.on_text(content);
      }
      return result;
    }

    EventStream events(key, options.on_text, options.on_reasoning);
    std::string chunk;
    while (exchange.read(chunk)) {
      const bool more = events.feed(chunk);
      chunk.clear();
      // Leaving at the end marker avoids waiting for the server to close the connection.
      if (!more) break;
    }
    return events.finish();
  } catch (const NetworkFailure& failure) {
    throw broken(failure.what());
  } catch (const OSError& error) {
    // A file-system failure, a callback's included, reads as a broken stream.
    throw broken(error.what());
  } catch (const std::system_error& error) {
    throw broken(error_text(error.code()));
  }
}

}  // namespace rovuqx::remote_models
