/*
 * Tests the reader that turns a chat event stream into one complete reply record, first on byte
 * strings and then over HTTP against a fake provider, along with the helpers that classify
 * provider errors. Bytes go in through feed(), callbacks receive the whole text so far and not
 * just the new part, and finish() returns the record or throws if the stream ended early. Each
 * HTTP test queues its answers before it sends requests, and the requests take them in order.
 */
#include "code/remote_models/client_internal.h"
#include "code/remote_models/tests/fake_provider.h"

namespace rovuqx::remote_models::testing {
namespace {

// What the callbacks of one stream received.
struct Calls {
  std::vector<std::string> text;
  std::vector<std::string> reasoning;
  TextCallback on_text() {
    return [this](const std::string& t) { text.push_back(t); };
  }
  TextCallback on_reasoning() {
    return [this](const std::string& t) { reasoning.push_back(t); };
  }
};

using Strings = std::vector<std::string>;

// Builds the expected result in the shape of a reply that was not streamed: one choice with a
// message and finish reason, plus usage, which is an empty object when the stream reported none.
Json record(const std::string& content, const std::string& reasoning, Json finish, Json usage = Json::object()) {
  return {{"choices", Json::array({{{"message", {{"content", content}, {"reasoning_content", reasoning}}},
                                    {"finish_reason", finish}}})},
          {"usage", usage}};
}

// Feeds the stream in pieces of `piece` bytes (0: all at once) and returns the record.
Json read_stream(const std::string& body, std::size_t piece, Calls& calls, const std::string& key = "") {
  detail::EventStream events(key, calls.on_text(), calls.on_reasoning());
  // One step larger than the body covers it in a single piece and is never zero, even for an empty
  // body.
  if (piece == 0) piece = body.size() + 1;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // A false return means the reader wants no more input, as after the end marker; whether the
    // stream was complete is settled by finish().
    if (!events.feed(std::string_view(body).substr(at, piece))) break;
  }
  return events.finish();
}

TEST(EventStream, ReadsTheSameWhateverPiecesTheBytesArriveIn) {
  struct Case {
    std::string name;
    std::string body;
    Json expected;
    Strings text;
    Strings reasoning;
  };
  // The text and reasoning lists hold growing prefixes: "He" then "llo" gives "He", "Hello".
  // Upper-case "DATA" is not a data field, so its bad JSON is ignored, while an indented "data:"
  // line is read. The "reasoning" field counts only where reasoning_content is empty, giving "r"
  // then "rc". A later null does not erase a finish reason or usage already seen. A finish reason
  // also completes a stream without [DONE], and bytes after [DONE] are not parsed, even invalid
  // ones.
  const std::vector<Case> cases = {
      {"pieces", delta({{"content", "He"}}) + delta({{"content", "llo"}}, "stop") + "data: [DONE]\n\n",
       record("Hello", "", "stop"), {"He", "Hello"}, {}},
      {"reasoning first", delta({{"reasoning_content", "A"}}) + delta({{"reasoning_content", "B"}}) +
                              delta({{"content", "C"}}) + "data:[DONE]\n",
       record("C", "AB", nullptr), {"C"}, {"A", "AB"}},
      {"utf-8 and crlf", "data: " + json::dumps(Json{{"choices", {{{"delta", {{"content", "中文"}}}}}}}) +
                             "\r\n\r\ndata: [DONE]\r\n",
       record("中文", "", nullptr), {"中文"}, {}},
      {"noise is ignored", ": comment\nevent: message\nid: 7\nretry: 10\n\nDATA: {bad\n   data: " +
                               json::dumps(Json{{"choices", {{{"delta", {{"content", "x"}}}, {"finish_reason", "stop"}}}}}) +
                               "\ndata:\n",
       record("x", "", "stop"), {"x"}, {}},
      {"reasoning field and parts",
       delta({{"reasoning_content", ""}, {"reasoning", "r"}}) +
           delta({{"reasoning_content", "c"}, {"reasoning", "ignored"}}) +
           event({{"choices", {{{"message", {{"content", Json::array({{{"text", "a"}}, {{"type", "x"}}, {{"text", "b"}}})}}}}}}}) +
           "data: [DONE]\n",
       record("ab", "rc", nullptr), {"ab"}, {"r", "rc"}},
      {"usage and finish kept", delta({{"content", "y"}}, "stop") + delta({{"content", "z"}}, nullptr) +
                                    event({{"choices", Json::array()}, {"usage", {{"completion_tokens", 2}}}}) +
                                    event({{"usage", nullptr}}) + "data: [DONE]\n",
       record("yz", "", "stop", {{"completion_tokens", 2}}), {"y", "yz"}, {}},
      {"length without end marker", delta({{"content", "cut"}}, "length"), record("cut", "", "length"), {"cut"}, {}},
      {"nothing after the end marker", delta({{"content", "k"}}) + "data: [DONE]\ndata: {broken\n\xFF\n",
       record("k", "", nullptr), {"k"}, {}},
      {"last line without line feed", delta({{"content", "k"}}) + "data: [DONE]", record("k", "", nullptr), {"k"}, {}},
  };
  for (const Case& c : cases) {
    // Pieces of one byte cut through every multi-byte character, line ending and field name; three
    // bytes put the cuts elsewhere. The callbacks must fire the same way too, not only the final
    // record.
    for (std::size_t piece : {0, 1, 3}) {
      Calls calls;
      EXPECT_EQ(read_stream(c.body, piece, calls), c.expected) << c.name << " / " << piece;
      EXPECT_EQ(calls.text, c.text) << c.name << " / " << piece;
      EXPECT_EQ(calls.reasoning, c.reasoning) << c.name << " / " << piece;
    }
  }
  // Without a reasoning callback the reasoning is still collected.
  detail::EventStream events("", [](const std::string&) {}, nullptr);
  events.feed(delta({{"reasoning_content", "t"}}) + delta({{"content", "u"}}, "stop"));
  EXPECT_EQ(events.finish(), record("u", "t", "stop"));
}

TEST(EventStream, RefusesWhatItCannotRead) {
  const std::string unparsable = "API 返回了无法解析的流式数据";
  const std::string early = "在线连接提前结束，服务未发送回答结束标记";
  // The marker is case-sensitive: "[done]" is parsed as JSON and fails. "[1, 2]" is valid JSON but
  // not an object. An error object is printed with its key hidden, an error string as it stands.
  // The last three end with neither [DONE] nor a finish reason, so they count as cut off, even
  // where some text had arrived.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data: {\"choices\": [\n", unparsable},
      {"data: \xFF\xFE\n", unparsable},
      {delta({{"content", "a"}}) + "data: [done]\n", unparsable},
      {"data: [1, 2]\n", unparsable},
      {event({{"error", {{"message", "bad key sk-stream-key"}, {"type", "invalid_request"}}}}),
       "API 流式响应错误：{'message': 'bad key [密钥已隐藏]', 'type': 'invalid_request'}"},
      {event({{"error", "quota"}}), "API 流式响应错误：quota"},
      {delta({{"content", "a"}}), early},
      {": only comments\n\n", early},
      {"", early},
  };
  for (const auto& [body, expected] : cases) {
    for (std::size_t piece : {0, 1}) {
      Calls calls;
      // The key is passed in so that the reader can hide it when a provider's error message
      // repeats it.
      EXPECT_EQ(refusal([&] { read_stream(body, piece, calls, "sk-stream-key"); }), expected) << body;
    }
  }
  // An event whose error is null is read normally.
  Calls calls;
  EXPECT_EQ(read_stream(event({{"error", nullptr}, {"choices", {{{"delta", {{"content", "ok"}}}}}}}) + "data: [DONE]\n",
                        0, calls),
            record("ok", "", nullptr));
}

TEST_F(Online, StreamsOverHttpWithLinesAndCharactersSplitAcrossWrites) {
  const std::string first = delta({{"reasoning_content", "想"}});
  const std::string second = delta({{"content", "你好"}}, "stop");
  // "你" is cut after its first byte, and each event line in the middle.
  const std::size_t cut = second.find("你") + 1;
  provider_.chat({stream({first.substr(0, 10), first.substr(10), second.substr(0, cut), second.substr(cut),
                          event({{"usage", {{"completion_tokens", 5}}}}), "data: [DONE]\n\n", "data: never read\n"})});
  profile_for();
  Calls calls;
  const Json result = request_stream("/chat/completions", {{"model", "m1"}, {"stream", true}},
                                     {.on_text = calls.on_text(), .on_reasoning = calls.on_reasoning()});
  EXPECT_EQ(result, record("你好", "想", "stop", {{"completion_tokens", 5}}));
  // One call with the whole text: nothing is reported while the character is still incomplete.
  EXPECT_EQ(calls.text, Strings({"你好"}));
  EXPECT_EQ(calls.reasoning, Strings({"想"}));
  const Seen seen = provider_.seen().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("Accept"), "text/event-stream");
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-test-key");
  // The body must go out exactly as the caller gave it, with no fields added.
  EXPECT_EQ(seen.json(), Json({{"model", "m1"}, {"stream", true}}));
}

TEST_F(Online, AServiceThatDoesNotStreamIsReadWhole) {
  const Json whole = reply("答案", "stop", "思路");
  provider_.chat({answer(whole, 200, "application/json; charset=utf-8")});
  profile_for();
  Calls calls;
  // The answer comes as plain JSON instead of events. It is returned unchanged, and each callback
  // fires once with the full text, so a caller needs no second path for such services.
  EXPECT_EQ(request_stream("/chat/completions", Json::object(), {.on_text = calls.on_text(), .on_reasoning = calls.on_reasoning()}),
            whole);
  EXPECT_EQ(calls.text, Strings({"答案"}));
  EXPECT_EQ(calls.reasoning, Strings({"思路"}));
}

TEST_F(Online, AStallMidStreamEndsWithTheTimeOut) {
  // The provider stalls after the first piece, so the end marker does not arrive within the 500 ms
  // limit. The message reports that limit as 0.5 seconds.
  provider_.chat({stream({delta({{"content", "部分"}}), "data: [DONE]\n\n"}, [this] { provider_.hold(); })});
  profile_for();
  Calls calls;
  EXPECT_EQ(refusal([&] {
              request_stream("/chat/completions", Json::object(), {.timeout = 500ms, .on_text = calls.on_text()});
            }),
            "流式连接中断：等待超时（0.5 秒内没有收到数据）");
  // Text delivered before the stall has already reached the callback and is not taken back.
  EXPECT_EQ(calls.text, Strings({"部分"}));
}

TEST_F(Online, StreamFailuresKeepTheirOwnWords) {
  // One answer for each of the three calls below: a refused status, a JSON reply that does not
  // parse, and a success with an empty body, which reads as a stream that ended early.
  provider_.chat({answer("{\"error\": \"bad key sk-test-key\"}", 401), answer("{broken", 200, "application/json"),
                  answer("", 204, "text/plain")});
  profile_for();
  auto call = [](TextCallback on_text) { request_stream("/chat/completions", Json::object(), {.on_text = on_text}); };
  const TextCallback ignore = [](const std::string&) {};
  EXPECT_EQ(refusal([&] { call(ignore); }), "API 请求失败（401，密钥无效或认证失败）：{\"error\": \"bad key [密钥已隐藏]\"}");
  EXPECT_EQ(refusal([&] { call(ignore); }), "API 返回了无法解析的流式数据");
  EXPECT_EQ(refusal([&] { call(ignore); }), "在线连接提前结束，服务未发送回答结束标记");

  // Without a text callback nothing is read or sent: not even the store is created.
  fs::remove(store());
  EXPECT_EQ(refusal([] { request_stream("/chat/completions", Json::object(), {}); }), "流式请求缺少文本回调");
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(Online, WhatACallbackRaisesReachesTheCallerOrReadsAsABrokenStream) {
  const auto whole = stream({delta({{"content", "a"}}, "stop"), "data: [DONE]\n"});
  provider_.chat({whole, whole, stream({delta({{"content", "a"}}), "data: [DONE]\n"}, [this] { provider_.hold(); })});
  profile_for();
  auto run = [](TextCallback on_text) { request_stream("/chat/completions", Json::object(), {.on_text = on_text}); };
  // A ValueError from the callback reaches the caller with its own text, which suits a deliberate
  // stop; an OSError is worded as a broken connection instead.
  EXPECT_EQ(refusal([&] { run([](const std::string&) { throw ValueError("回答已停止"); }); }), "回答已停止");
  EXPECT_EQ(refusal([&] { run([](const std::string&) { throw OSError("磁盘已满"); }); }), "流式连接中断：磁盘已满");

  // A cancel check stops a stream that waits.
  struct Cancelled {};
  int checks = 0;
  EXPECT_THROW(request_stream("/chat/completions", Json::object(),
                              {.on_text = [](const std::string&) {}, .check_cancel = [&] {
                                 // The provider holds the stream after its first piece, so the
                                 // third check can come only if the check is repeated while
                                 // waiting for data. The thrown type is not a standard exception
                                 // and must still arrive unchanged.
                                 if (++checks == 3) throw Cancelled{};
                               }}),
               Cancelled);
}

TEST(ProviderErrors, AreToldByStatusAndWord) {
  struct Case {
    std::string text;
    bool thinking;
    bool stream;
  };
  // An error counts only when it has both a fitting status and a telling word: 400, 404 and 422
  // fit here, 500 does not. Case is ignored. Both are matched as plain substrings, so "code 4000:
  // the assessment" is a stream error: "4000" contains "400" and "assessment" contains "sse". The
  // time-out text has neither and matches nothing.
  const std::vector<Case> cases = {
      {"API 请求失败（400，服务返回错误）：unknown parameter: enable_thinking", true, false},
      {"API 请求失败（500，服务返回错误）：unknown parameter: enable_thinking", false, false},
      {"API 请求失败（422，服务返回错误）：STREAM mode unsupported", false, true},
      {"API 请求失败（404，服务返回错误）：Reasoning and SSE are off", true, true},
      {"code 4000: the assessment", false, true},
      {"流式连接中断：等待超时（90 秒内没有收到数据）", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::thinking_error(c.text), c.thinking) << c.text;
    EXPECT_EQ(detail::stream_error(c.text), c.stream) << c.text;
  }
  // The same test also takes a caught exception and uses its message.
  EXPECT_TRUE(detail::thinking_error(ValueError("400 thinking")));

  EXPECT_EQ(detail::message_text("plain"), "plain");
  EXPECT_EQ(detail::message_text(Json::array()), "");
  EXPECT_EQ(detail::message_text(Json::object()), "");
  EXPECT_EQ(detail::message_text(nullptr), "");
  // Only parts that are objects with a string under "text" contribute; the number 5 and the loose
  // string are skipped without an error.
  EXPECT_EQ(detail::message_text(Json::array({{{"text", 5}}, {{"text", "t"}}, "loose"})), "t");
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
