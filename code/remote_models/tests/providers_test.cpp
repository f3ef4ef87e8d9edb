/*
 * Checks how a chat request is shaped for the provider behind its host, and how the policy retries
 * a refused request in a weaker form. The first two tests call the host lookup and the body
 * builder directly. The Policy tests put a scripted transport under the retry policy, so the
 * attempts land in sent_ and can be compared in order; a profile must be saved first, because the
 * policy takes the host and default model from it. The Online tests drive the client over HTTP
 * against a fake provider.
 */
#include <algorithm>
#include <variant>

#include "code/remote_models/client_internal.h"
#include "code/remote_models/tests/fake_provider.h"

namespace rovuqx::remote_models::testing {
namespace {

using detail::Provider;

// The near misses rule out plain text matching: a bare suffix test would accept "xdeepseek.com",
// and a prefix test would accept "deepseek.com.evil.net". An address or an empty host falls to
// other and is no error.
TEST(Providers, AreToldByWholeDomainLabels) {
  const std::vector<std::pair<std::string, Provider>> cases = {
      {"api.deepseek.com", Provider::deepseek},   {"deepseek.com", Provider::deepseek},
      {"xdeepseek.com", Provider::other},         {"deepseek.com.evil.net", Provider::other},
      {"dashscope.aliyuncs.com", Provider::alibaba}, {"notaliyuncs.com", Provider::other},
      {"open.bigmodel.cn", Provider::zhipu},      {"xbigmodel.cn", Provider::other},
      {"127.0.0.1", Provider::other},             {"", Provider::other},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(detail::provider_of(host), expected) << host;
}

// A null strength means that nothing was asked and adds no member, which differs from "off", where
// the declared providers get an explicit switch.
TEST(Providers, EachGetsItsOwnThinkingMembers) {
  struct Case {
    Provider provider;
    Json strength;
    Json members;  // what follows "stream"
  };
  const Json off = {{"type", "disabled"}};
  const Json on = {{"type", "enabled"}};
  // The same strength takes a different form per provider. "low" becomes a reasoning_effort for
  // deepseek and a thinking_budget of 512 for alibaba, while zhipu only learns that thinking is
  // on. An undeclared provider gets no member even for "high", since it might refuse a name it
  // doesn't know.
  const std::vector<Case> cases = {
      {Provider::deepseek, nullptr, Json::object()},
      {Provider::deepseek, "off", {{"thinking", off}}},
      {Provider::deepseek, "low", {{"thinking", on}, {"reasoning_effort", "low"}}},
      {Provider::deepseek, "high", {{"thinking", on}, {"reasoning_effort", "high"}}},
      {Provider::alibaba, "off", {{"enable_thinking", false}}},
      {Provider::alibaba, "low", {{"enable_thinking", true}, {"thinking_budget", 512}}},
      {Provider::alibaba, "max", {{"enable_thinking", true}, {"thinking_budget", 2048}}},
      {Provider::zhipu, "off", {{"thinking", off}}},
      {Provider::zhipu, "low", {{"thinking", on}}},
      {Provider::other, "high", Json::object()},
  };
  const Json messages = Json::array({{{"role", "user"}, {"content", "q"}}});
  for (const Case& c : cases) {
    Json expected = {{"model", "m"}, {"messages", messages}, {"max_tokens", 77}, {"stream", true}};
    for (const auto& [key, value] : c.members.items()) expected[key] = value;
    const Json body = detail::payload("m", messages, 77, true, c.strength, c.provider);
    // Comparing the dumped text also fixes the member order, so the thinking members must come
    // after "stream".
    EXPECT_EQ(body.dump(), expected.dump()) << static_cast<int>(c.provider) << " " << c.strength;
  }
}

// The policy over a scripted transport: each request's body is recorded, and the answers (a
// response, or the text of a ValueError) are given in turn.
class Policy : public Store {
 protected:
  struct Sent {
    bool streamed;
    Json body;
  };
  using Step = std::variant<Json, std::string>;

  // The model saved here is what a request uses when the options name none. Calling this again
  // within a test switches the provider that the policy sees.
  void base_url(const std::string& url) { save({{"base_url", url}, {"model", "m-default"}}); }

  Json run(std::vector<Step> steps, CompletionOptions options = {}) {
    // The steps are captured by value because this lambda is copied into both transport functions.
    // A null stream pointer marks a plain request.
    auto answer = [this, steps](bool streamed, const Json& body, const StreamOptions* stream) -> Json {
      // The request is recorded before the answer is chosen, so failed attempts are counted too
      // and the size already includes the current one.
      sent_.push_back({streamed, body});
      // The index is clamped to the last step: with two steps, a third request gets min(3, 2) - 1
      // = 1, the last answer again. An unexpected extra attempt therefore shows up in the size of
      // sent_. The script must hold at least one step, or at() throws.
      const Step& step = steps.at(std::min(sent_.size(), steps.size()) - 1);
      if (const auto* failure = std::get_if<std::string>(&step)) throw ValueError(*failure);
      if (stream != nullptr) {
        // A streaming transport hands the texts over as they grow.
        const Json& message = std::get<Json>(step)["choices"][0]["message"];
        // Reasoning is handed over before the text, and only if the caller listens for it.
        if (message.contains("reasoning_content") && stream->on_reasoning) stream->on_reasoning(message["reasoning_content"]);
        stream->on_text(message["content"]);
      }
      return std::get<Json>(step);
    };
    // The plain function comes first and the streaming one second. Credentials are ignored, as a
    // scripted answer depends only on its position.
    const detail::Transport transport{
        [answer](const Json& body, const Credentials&) { return answer(false, body, nullptr); },
        [answer](const Json& body, const StreamOptions& stream) { return answer(true, body, &stream); },
    };
    return detail::complete_with_policy(messages_, options, transport);
  }

  // Keys come back in body order, so comparing them with kPlainKeys checks the order as well as
  // the set. at() throws if that attempt was not made.
  std::vector<std::string> bodies_keys(std::size_t at) const {
    std::vector<std::string> keys;
    for (const auto& [key, value] : sent_.at(at).body.items()) keys.push_back(key);
    return keys;
  }

  const Json messages_ = Json::array({{{"role", "user"}, {"content", "问题"}}});
  // Not cleared by run(). Since its size also selects the step, a test that runs several scripts
  // of more than one step must clear it between them.
  std::vector<Sent> sent_;
};

using Keys = std::vector<std::string>;
// Serves both as the expected key order of a request without thinking and as the filter in
// thinking_members().
const Keys kPlainKeys = {"model", "messages", "max_tokens", "stream"};
// What follows the colon steers the retry. This text names enable_thinking, yet it also triggers
// the downgrade for DeepSeek and zhipu, whose bodies carry "thinking" instead.
const std::string kRefusedThinking = "API 请求失败（400，服务返回错误）：unknown parameter enable_thinking";
const std::string kRefusedStream = "API 请求失败（400，服务返回错误）：stream is not supported";

// Without on_text the request is plain, and 1200 is the token limit when the options give none.
// thinking_effective stays null here, not "off", because nothing was asked. The answer is trimmed:
// "  答  " comes back as "答".
TEST_F(Policy, SendsTheModelAndNoThinkingMembersWhenNoneIsAsked) {
  base_url("https://api.deepseek.com/v1");
  const Json result = run({reply("  答  ", "stop", "想")});
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_FALSE(sent_[0].streamed);
  EXPECT_EQ(bodies_keys(0), kPlainKeys);
  EXPECT_EQ(sent_[0].body["model"], "m-default");
  EXPECT_EQ(sent_[0].body["max_tokens"], 1200);
  EXPECT_EQ(sent_[0].body["messages"], messages_);
  EXPECT_EQ(result.dump(), Json({{"text", "答"}, {"reasoning_text", "想"}, {"usage", {{"completion_tokens", 3}}},
                                 {"thinking_effective", nullptr}, {"thinking_notice", ""}, {"finish_reason", "stop"}})
                               .dump());
}

// "high" is given up before the first request, not after a refusal, so the body has only the plain
// keys and the notice has its own wording. The model in the options wins over the saved one.
TEST_F(Policy, AnUndeclaredProviderIsAskedNotToThink) {
  base_url("https://api.example.com/v1");
  const Json result = run({reply("ok")}, {.model = "chosen", .thinking = "high"});
  EXPECT_EQ(bodies_keys(0), kPlainKeys);
  EXPECT_EQ(sent_[0].body["model"], "chosen");
  EXPECT_EQ(result["thinking_effective"], "off");
  EXPECT_EQ(result["thinking_notice"], "当前在线模型未声明思考参数，已自动改为不思考并继续。");
}

// Two independent downgrades in a row. The first refusal turns enable_thinking to false and drops
// the budget but keeps streaming; the second drops streaming but keeps enable_thinking false. Only
// the thinking downgrade leaves a notice.
TEST_F(Policy, FallsBackWithoutThinkingThenWithoutStreaming) {
  base_url("https://dashscope.aliyuncs.com/compatible-mode/v1");
  std::vector<std::string> text, reasoning;
  const Json result = run({kRefusedThinking, kRefusedStream, reply("全文", "stop", "思考")},
                          {.thinking = "high",
                           .on_text = [&](const std::string& t) { text.push_back(t); },
                           .on_reasoning = [&](const std::string& t) { reasoning.push_back(t); }});
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_TRUE(sent_[0].streamed);
  EXPECT_EQ(sent_[0].body["enable_thinking"], true);
  EXPECT_EQ(sent_[0].body["thinking_budget"], 2048);
  EXPECT_TRUE(sent_[1].streamed);
  EXPECT_EQ(sent_[1].body["enable_thinking"], false);
  EXPECT_FALSE(sent_[1].body.contains("thinking_budget"));
  EXPECT_FALSE(sent_[2].streamed);
  EXPECT_EQ(sent_[2].body["stream"], false);
  EXPECT_EQ(sent_[2].body["enable_thinking"], false);
  EXPECT_EQ(result["thinking_effective"], "off");
  EXPECT_EQ(result["thinking_notice"], "在线服务拒绝了思考参数，已自动改为不思考并继续。");
  // The plain answer reaches the callbacks once, whole.
  EXPECT_EQ(text, std::vector<std::string>({"全文"}));
  EXPECT_EQ(reasoning, std::vector<std::string>({"思考"}));
}

// Losing the stream costs the caller no thinking: effort "low" is sent again, reported as
// effective, and the notice stays empty.
TEST_F(Policy, AStreamRefusalKeepsTheThinkingMembers) {
  base_url("https://api.deepseek.com");
  const Json result = run({kRefusedStream, reply("ok")}, {.thinking = "low", .on_text = [](const std::string&) {}});
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_FALSE(sent_[1].streamed);
  EXPECT_EQ(sent_[1].body["thinking"], Json({{"type", "enabled"}}));
  EXPECT_EQ(sent_[1].body["reasoning_effort"], "low");
  EXPECT_EQ(result["thinking_effective"], "low");
  EXPECT_EQ(result["thinking_notice"], "");
}

// The request counts carry the proof. A one-step script repeats its failure, so a wrongful retry
// would end with the same error text and could be told only by sent_ holding two requests.
TEST_F(Policy, RetriesOnlyWhatTheRefusalNames) {
  base_url("https://open.bigmodel.cn/api/paas/v4");
  const std::string thinking_off = "API 请求失败（400，服务返回错误）：thinking is not supported";
  // An explicit "off" is never retried without thinking members.
  EXPECT_EQ(refusal([&] { run({thinking_off}, {.thinking = "off", .on_text = [](const std::string&) {}}); }), thinking_off);
  EXPECT_EQ(sent_.size(), 1u);
  // A stream refusal of a plain request is no reason to retry.
  sent_.clear();
  const std::string stream_422 = "API 请求失败（422，服务返回错误）：stream";
  EXPECT_EQ(refusal([&] { run({stream_422}); }), stream_422);
  EXPECT_EQ(sent_.size(), 1u);
  // The plain retry after a stream refusal is the last attempt, whatever its error says.
  sent_.clear();
  // The second request is plain but still has thinking members, so its error would name something
  // left to give up. The policy stops there all the same.
  EXPECT_EQ(refusal([&] { run({kRefusedStream, kRefusedThinking}, {.thinking = "low", .on_text = [](const std::string&) {}}); }),
            kRefusedThinking);
  EXPECT_EQ(sent_.size(), 2u);
  // Thinking refused, then the same request fails for another reason: that failure stands.
  sent_.clear();
  // The explicit std::string selects the failure alternative of Step; a bare literal would convert
  // to Json just as well and be ambiguous.
  EXPECT_EQ(refusal([&] { run({kRefusedThinking, std::string("无法连接 API：timed out")}, {.thinking = "high"}); }),
            "无法连接 API：timed out");
  EXPECT_EQ(sent_.size(), 2u);
}

// The thinking members of a request body: everything after the four plain keys.
Json thinking_members(const Json& body) {
  Json members = Json::object();
  for (const auto& [key, value] : body.items()) {
    // Any key outside the plain four is kept, so a member nobody expected makes the comparison
    // fail instead of passing unseen.
    if (std::find(kPlainKeys.begin(), kPlainKeys.end(), key) == kPlainKeys.end()) members[key] = value;
  }
  return members;
}

// Walks the whole ladder: thinking on, then the provider's own way of saying off, then no thinking
// member. Streaming must not change on the way, as no step before the last one refuses it.
TEST_F(Policy, ARefusedOffIsRetriedOnceWithNoThinkingMember) {
  const Json disabled = {{"thinking", {{"type", "disabled"}}}};
  const Json none = Json::object();
  const std::string refused_again = "API 请求失败（400，服务返回错误）：Unrecognized request argument: thinking";
  struct Case {
    std::string url;
    bool streamed;
    std::vector<Step> steps;
    std::vector<Json> members;  // the thinking members of each request, in order
    std::string error;          // empty: the answer comes back with the downgrade notice
  };
  // The middle request differs by provider: deepseek and zhipu send a disabled "thinking" object,
  // alibaba sends enable_thinking false. In the last case a stream refusal arrives on the third
  // request and is passed on, with no plain attempt after it.
  const std::vector<Case> cases = {
      {"https://api.deepseek.com",
       false,
       {kRefusedThinking, refused_again, reply("答")},
       {{{"thinking", {{"type", "enabled"}}}, {"reasoning_effort", "high"}}, disabled, none},
       ""},
      {"https://open.bigmodel.cn/api/paas/v4",
       true,
       {kRefusedThinking, refused_again, reply("答")},
       {{{"thinking", {{"type", "enabled"}}}}, disabled, none},
       ""},
      {"https://dashscope.aliyuncs.com/compatible-mode/v1",
       false,
       {kRefusedThinking, refused_again, reply("答")},
       {{{"enable_thinking", true}, {"thinking_budget", 2048}}, {{"enable_thinking", false}}, none},
       ""},
      // The request without members is the last one, whatever its error says.
      {"https://api.deepseek.com",
       false,
       {kRefusedThinking, refused_again, refused_again},
       {{{"thinking", {{"type", "enabled"}}}, {"reasoning_effort", "high"}}, disabled, none},
       refused_again},
      {"https://api.deepseek.com",
       true,
       {kRefusedThinking, refused_again, kRefusedStream},
       {{{"thinking", {{"type", "enabled"}}}, {"reasoning_effort", "high"}}, disabled, none},
       kRefusedStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.streamed ? " streamed" : " plain") + " " + c.error);
    base_url(c.url);
    // Needed to restart the script. With three requests left over, the next case would begin at
    // min(4, 3) - 1 = 2, its last step.
    sent_.clear();
    std::string streamed_text;
    CompletionOptions options{.thinking = "high"};
    // Assigned, not appended, because the callback receives the whole text so far.
    if (c.streamed) options.on_text = [&](const std::string& t) { streamed_text = t; };
    if (c.error.empty()) {
      const Json result = run(c.steps, options);
      EXPECT_EQ(result["text"], "答");
      EXPECT_EQ(result["thinking_effective"], "off");
      EXPECT_EQ(result["thinking_notice"], "在线服务拒绝了思考参数，已自动改为不思考并继续。");
      EXPECT_EQ(streamed_text, c.streamed ? "答" : "");
    } else {
      EXPECT_EQ(refusal([&] { run(c.steps, options); }), c.error);
    }
    // Must stop the test on a mismatch, since the loop below indexes members by the request
    // number.
    ASSERT_EQ(sent_.size(), c.members.size());
    for (std::size_t i = 0; i < sent_.size(); ++i) {
      EXPECT_EQ(sent_[i].streamed, c.streamed) << i;
      EXPECT_EQ(thinking_members(sent_[i].body), c.members[i]) << i;
    }
  }
}

TEST_F(Policy, ChecksTheFinishReasonAndTheAnswer) {
  base_url("https://api.example.com");
  struct Case {
    Json response;
    bool allow_truncated;
    std::string error;  // empty: success
    Json finish;
  };
  // Content of white space alone counts as no answer. The empty reasoning_content must not hide
  // the text in "reasoning", or the error would be the general one for a missing answer.
  Json reasoning_only = reply(" \n", "stop");
  reasoning_only["choices"][0]["message"]["reasoning"] = "想";
  reasoning_only["choices"][0]["message"]["reasoning_content"] = "";
  // With allow_truncated a "length" finish is accepted even with empty text. A null finish reason
  // is reported as "stop", "end_turn" passes unchanged, and content_filter fails although there is
  // text. Empty choices, a missing message and a response that is an array share one error.
  const std::vector<Case> cases = {
      {reply("ok", "length"), false, "在线模型输出达到长度上限，请缩小问题或段落范围", nullptr},
      {reply("", "length"), true, "", "length"},
      {reply("ok", "end_turn"), false, "", "end_turn"},
      {reply("ok", nullptr), false, "", "stop"},
      {reply("ok", "content_filter"), false, "在线服务中止生成，结束原因：content_filter", nullptr},
      {reasoning_only, false, "在线模型只返回了思考内容，未返回回答正文", nullptr},
      {reply("", "stop"), false, "在线模型未返回回答正文", nullptr},
      {{{"choices", Json::array()}}, false, "API 没有返回兼容的 choices.message", nullptr},
      {{{"choices", {{{"finish_reason", "stop"}}}}}, false, "API 没有返回兼容的 choices.message", nullptr},
      {Json::array(), false, "API 没有返回兼容的 choices.message", nullptr},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      // sent_ may keep growing here, because a one-step script is clamped to index 0 whatever the
      // count.
      EXPECT_EQ(run({c.response}, {.allow_truncated = c.allow_truncated})["finish_reason"], c.finish) << c.response;
    } else {
      EXPECT_EQ(refusal([&] { run({c.response}, {.allow_truncated = c.allow_truncated}); }), c.error) << c.response;
    }
  }
}

// Saves the profile directly, as base_url() would fill in a model.
TEST_F(Policy, NeedsAModelBeforeAnythingIsSent) {
  save({{"base_url", "https://api.example.com"}});
  EXPECT_EQ(refusal([&] { run({reply("ok")}); }), "请填写在线模型 ID");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(Online, CompletesStreamedAndFallsBackToAPlainRequestOverHttp) {
  // Three answers for two calls: the first call uses the stream, the second uses the 400 and then
  // the plain reply.
  provider_.chat({stream({delta({{"reasoning_content", "先想"}}), delta({{"content", "答"}}), delta({{"content", "案"}}, "stop"),
                          "data: [DONE]\n"}),
                  answer("{\"error\": \"stream not supported\"}", 400), answer(reply("纯文本", "stop"))});
  profile_for("sk-test-key", "m-profile");
  std::vector<std::string> text, reasoning;
  const Json streamed = complete_with_policy(
      Json::array({{{"role", "user"}, {"content", "q"}}}),
      {.on_text = [&](const std::string& t) { text.push_back(t); },
       .on_reasoning = [&](const std::string& t) { reasoning.push_back(t); }});
  EXPECT_EQ(streamed["text"], "答案");
  EXPECT_EQ(streamed["reasoning_text"], "先想");
  // The callback gets the accumulated text, so the second value is "答案" and not the new piece "案".
  EXPECT_EQ(text, std::vector<std::string>({"答", "答案"}));
  EXPECT_EQ(reasoning, std::vector<std::string>({"先想"}));

  text.clear();
  const Json fallback = complete_with_policy(Json::array(), {.on_text = [&](const std::string& t) { text.push_back(t); }});
  EXPECT_EQ(fallback["text"], "纯文本");
  EXPECT_EQ(text, std::vector<std::string>({"纯文本"}));
  const auto seen = provider_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].json()["model"], "m-profile");
  EXPECT_EQ(seen[1].json()["stream"], true);
  EXPECT_EQ(seen[2].json()["stream"], false);
  // The retry must be a true plain request, without the Accept header as well as with "stream"
  // false.
  EXPECT_FALSE(seen[2].has("Accept"));
}

// A provider that refuses every thinking member, over HTTP: the policy decides by the profile of
// a DeepSeek address, and its requests reach the fake provider through the real client.
TEST_F(Online, AProviderRefusingEveryThinkingMemberAnswersTheRequestWithoutAny) {
  // Two profiles are needed. This one leads to the fake server, while the one saved next becomes
  // the default and decides the provider and model.
  const std::string fake = profile_for("sk-test-key", "m-fake");
  save({{"create", true},
        {"base_url", "https://api.deepseek.com"},
        {"model", "deepseek-reasoner"},
        {"make_default", true}});
  provider_.chat({[](const httplib::Request& req, httplib::Response& res) {
    const Json body = json::parse(req.body);
    // Even a disabled "thinking" is refused, so only a body with none of these keys gets an
    // answer.
    for (const char* key : {"thinking", "reasoning_effort", "enable_thinking", "thinking_budget"}) {
      if (body.contains(key)) {
        res.status = 400;
        res.set_content(
            R"({"error": {"message": "Unrecognized request argument supplied: )" + std::string(key) + "\"}}",
            "application/json");
        return;
      }
    }
    stream({delta({{"content", "不思考的回答"}}, "stop"), "data: [DONE]\n"})(req, res);
  }});
  const detail::Transport to_fake{
      [&](const Json& body, const Credentials&) { return request("/chat/completions", body, {.profile_id = fake}); },
      [&](const Json& body, const StreamOptions& options) {
        // A copy keeps the policy's callbacks and changes only the profile used for the
        // connection.
        StreamOptions redirected = options;
        redirected.credentials = {.profile_id = fake};
        return request_stream("/chat/completions", body, redirected);
      },
  };
  std::vector<std::string> texts;
  const Json result = detail::complete_with_policy(
      Json::array({{{"role", "user"}, {"content", "q"}}}),
      {.thinking = "high", .on_text = [&](const std::string& t) { texts.push_back(t); }}, to_fake);
  EXPECT_EQ(result["text"], "不思考的回答");
  EXPECT_EQ(result["thinking_effective"], "off");
  EXPECT_EQ(result["thinking_notice"], "在线服务拒绝了思考参数，已自动改为不思考并继续。");
  EXPECT_EQ(texts, std::vector<std::string>({"不思考的回答"}));
  const auto seen = provider_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].json()["thinking"], Json({{"type", "enabled"}}));
  EXPECT_EQ(seen[1].json()["thinking"], Json({{"type", "disabled"}}));
  // The whole body is compared: the model comes from the default DeepSeek profile, not "m-fake",
  // and streaming survives both downgrades.
  EXPECT_EQ(seen[2].json(), Json({{"model", "deepseek-reasoner"},
                                  {"messages", Json::array({{{"role", "user"}, {"content", "q"}}})},
                                  {"max_tokens", 1200},
                                  {"stream", true}}));
}

// complete() ignores two options: on_text doesn't turn on streaming, and allow_truncated doesn't
// let a "length" answer through.
TEST_F(Online, CompleteReturnsTheTextOfAPlainRequest) {
  provider_.chat({answer(reply(" 好 ")), answer(reply("半", "length"))});
  profile_for();
  const Json messages = Json::array({{{"role", "user"}, {"content", "q"}}});
  EXPECT_EQ(complete(messages, {.on_text = [](const std::string&) { FAIL() << "no stream"; }}), "好");
  EXPECT_EQ(refusal([&] { complete(messages, {.allow_truncated = true}); }), "在线模型输出达到长度上限，请缩小问题或段落范围");
  EXPECT_FALSE(provider_.seen()[0].has("Accept"));
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
