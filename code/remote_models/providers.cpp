// Chat completion with provider policy: the model, each provider's thinking members, the fallbacks
// when a provider refuses thinking or streaming, and the checks of the finish reason and answer.
#include <array>

#include "base/errors.h"
#include "base/py.h"
#include "base/text.h"
#include "code/remote_models/client_internal.h"
#include "code/remote_models/remote_models.h"
#include "code/remote_models/remote_models_internal.h"

namespace rovuqx::remote_models {

namespace detail {

namespace {

// Runs one chat completion against whichever service the profile's base URL points to and returns
// a flat record of text, reasoning, usage and notices. The host picks a Provider, the Provider
// decides which thinking members payload() adds, and a Transport sends the body, so the policy
// itself does no network work. When the service refuses thinking or streaming, the request is
// repeated in a reduced form before the answer is checked. The two public functions at the end
// bind the real HTTP calls and offer a text-only variant.
struct Domain {
  Provider provider;
  std::string_view domain;
};
// Tried in this order.
constexpr std::array<Domain, 3> kDomains = {{
    {Provider::deepseek, "deepseek.com"},
    {Provider::alibaba, "aliyuncs.com"},
    {Provider::zhipu, "bigmodel.cn"},
}};

// The host is the domain itself or lies below it: whole labels only, so "xdeepseek.com" is not
// DeepSeek's.
bool within(std::string_view host, std::string_view domain) {
  // The size test comes first so that the index cannot wrap below zero. For "api.deepseek.com"
  // (16) and "deepseek.com" (12) the character looked at is host[3], the dot.
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

Provider provider_of(std::string_view host) {
  for (const Domain& entry : kDomains) {
    if (within(host, entry.domain)) return entry.provider;
  }
  return Provider::other;
}

// A null strength adds no thinking member at all, which is different from "off", where the known
// providers are told explicitly not to think. Any other value than "off" or "low" counts as the
// high setting: for alibaba "low" gives a budget of 512, everything above it 2048.
Json payload(const Json& model, const Json& messages, const Json& max_tokens, bool stream, const Json& strength,
             Provider provider) {
  Json body = {{"model", model}, {"messages", messages}, {"max_tokens", max_tokens}, {"stream", stream}};
  if (strength.is_null()) return body;
  const bool off = strength == "off";
  const bool low = strength == "low";
  switch (provider) {
    case Provider::deepseek:
      body["thinking"] = {{"type", off ? "disabled" : "enabled"}};
      if (!off) body["reasoning_effort"] = low ? "low" : "high";
      break;
    case Provider::alibaba:
      body["enable_thinking"] = !off;
      if (!off) body["thinking_budget"] = low ? 512 : 2048;
      break;
    // This provider gets only the switch, so "low" and "high" produce the same body.
    case Provider::zhipu:
      body["thinking"] = {{"type", off ? "disabled" : "enabled"}};
      break;
    case Provider::other:
      break;
  }
  return body;
}

namespace {

const char* const kIncompatible = "API 没有返回兼容的 choices.message";

// Null leaves the choice to the service, so it is not a wish to think and can never trigger the
// thinking fallback.
bool wants_thinking(const Json& strength) { return !strength.is_null() && strength != "off"; }

}  // namespace

Json complete_with_policy(const Json& messages, const CompletionOptions& options, const Transport& transport) {
  const Json record = profile({.snapshot = options.snapshot});
  // The caller's model wins over the one stored in the profile; the request is refused before
  // anything is sent when neither is set.
  const Json model = py::truthy(options.model) ? options.model : json::get(record, "model");
  if (!py::truthy(model)) throw ValueError("请填写在线模型 ID");
  const std::string base = json::text_or_empty(record, "base_url");
  // An empty base URL is not parsed and falls under the provider without thinking members.
  const Provider provider = base.empty() ? Provider::other : provider_of(split_url(base).hostname);
  const bool streamed = static_cast<bool>(options.on_text);

  Json effective = options.thinking;
  std::string notice;
  bool plain_fallback = false;
  // payload() would send no thinking member here anyway; switching to "off" makes the returned
  // thinking_effective and notice tell the user so.
  if (wants_thinking(options.thinking) && provider == Provider::other) {
    effective = "off";
    notice = "当前在线模型未声明思考参数，已自动改为不思考并继续。";
  }

  auto body = [&](const Json& strength, bool stream) {
    return payload(model, messages, options.max_tokens, stream, strength, provider);
  };
  const Credentials credentials{.snapshot = options.snapshot};
  auto plain = [&](const Json& strength) { return transport.plain(body(strength, false), credentials); };
  // The presence of on_text alone decides between streaming and a single answer. The retries below
  // go through here too, so they keep the mode unless they call plain directly.
  auto invoke = [&](const Json& strength) {
    if (!streamed) return plain(strength);
    return transport.streamed(body(strength, true),
                              {.credentials = credentials, .timeout = options.timeout, .on_text = options.on_text,
                               .on_reasoning = options.on_reasoning, .check_cancel = options.check_cancel});
  };

  Json response;
  // At most three requests are sent: the one asked for, one with thinking off, and a last one that
  // drops either streaming or every thinking member. Only a ValueError recognised as such a
  // refusal leads to a retry; anything else reaches the caller unchanged.
  try {
    response = invoke(effective);
  } catch (const ValueError& first) {
    if (wants_thinking(effective) && thinking_error(first)) {
      effective = "off";
      notice = "在线服务拒绝了思考参数，已自动改为不思考并继续。";
      try {
        response = invoke("off");
      } catch (const ValueError& second) {
        // Thinking is already off at this point, so a refusal of streaming must keep it off in the
        // plain request.
        if (streamed && stream_error(second)) {
          plain_fallback = true;
          response = plain("off");
        } else if (thinking_error(second)) {
          // Some providers refuse every thinking member, the one that turns thinking off too: the
          // last try carries none, which is what the notice promises.
          response = invoke(nullptr);
        } else {
          throw;
        }
      }
    } else if (streamed && stream_error(first)) {
      plain_fallback = true;
      response = plain(effective);
    } else {
      throw;
    }
  }

  const Json& choices = json::get(response, "choices");
  // An empty list is not truthy, so choices[0] is read only when an element exists.
  const bool has_choice = py::truthy(choices) && choices.is_array();
  Json finish = has_choice ? json::get(choices[0], "finish_reason") : Json();
  // Missing, null and empty reasons all become null here, which the checks below let pass and the
  // result reports as "stop".
  if (!py::truthy(finish)) finish = nullptr;
  if (finish == "length" && !options.allow_truncated) throw ValueError("在线模型输出达到长度上限，请缩小问题或段落范围");
  // Any reason outside these known endings means the service cut the answer off, so partial text
  // is refused instead of being returned as complete.
  if (!finish.is_null() && finish != "length" && finish != "stop" && finish != "end_turn") {
    throw ValueError("在线服务中止生成，结束原因：" + py::str_or_empty(finish));
  }
  const Json& message = has_choice ? json::get(choices[0], "message") : Json();
  if (!message.is_object()) throw ValueError(kIncompatible);

  const std::string text = message_text(json::get(message, "content"));
  const Json& reasoning_content = json::get(message, "reasoning_content");
  const std::string reasoning =
      message_text(py::truthy(reasoning_content) ? reasoning_content : json::get(message, "reasoning"));
  const std::string trimmed = text::strip(text);
  // An empty answer is accepted only when the caller allows truncation and the length limit was
  // hit, for instance when reasoning used up all the tokens. Otherwise the error tells whether at
  // least reasoning arrived.
  if (trimmed.empty() && !(options.allow_truncated && finish == "length")) {
    throw ValueError(reasoning.empty() ? "在线模型未返回回答正文" : "在线模型只返回了思考内容，未返回回答正文");
  }
  // A streaming caller expects its callbacks to fire, but the plain request calls none, so the
  // whole texts are delivered once here, reasoning first. on_text is certainly set, since this
  // flag is raised only when streaming was asked for.
  if (plain_fallback) {
    if (!reasoning.empty() && options.on_reasoning) options.on_reasoning(reasoning);
    if (!text.empty()) options.on_text(text);
  }
  const Json& usage = json::get(response, "usage");
  return {
      {"text", trimmed},
      {"reasoning_text", reasoning},
      {"usage", py::truthy(usage) ? usage : Json::object()},
      {"thinking_effective", effective},
      {"thinking_notice", notice},
      {"finish_reason", finish.is_null() ? Json("stop") : finish},
  };
}

}  // namespace detail

using namespace detail;

Json complete_with_policy(const Json& messages, const CompletionOptions& options) {
  // The plain transport receives no timeout from the policy, so the lambda captures it; the
  // streamed one finds it in its StreamOptions.
  const Transport http{
      [timeout = options.timeout](const Json& body, const Credentials& credentials) {
        return request("/chat/completions", body, credentials, timeout);
      },
      [](const Json& body, const StreamOptions& stream) { return request_stream("/chat/completions", body, stream); },
  };
  return detail::complete_with_policy(messages, options, http);
}

// Copies only the listed options and leaves out the callbacks, so the request is never streamed.
// The thinking notice and usage are dropped with the rest of the record.
std::string complete(const Json& messages, const CompletionOptions& options) {
  const CompletionOptions plain{.model = options.model, .max_tokens = options.max_tokens,
                                .snapshot = options.snapshot, .thinking = options.thinking,
                                .timeout = options.timeout};
  return complete_with_policy(messages, plain)["text"].get<std::string>();
}

}  // namespace rovuqx::remote_models
