/*
 * Checks the chat template engine at three levels: a real Qwen3 template fed through chat_context,
 * small snippets that each exercise one language feature, and a golden table of Jinja2 results.
 * Nearly all checks compare whole strings, so a changed space or newline fails them. The snippet
 * tables and the golden table run as loops that name the current case in a trace, and a wrong
 * result does not stop the cases after it. Error tests expect ValueError, whether the template
 * fails while being built or while being rendered. The last test shares one const template among
 * threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/errors.h"
#include "base/testing/testing.h"
#include "platform/transformers/chat_template.h"
#include "platform/transformers/tests/tiny_models.h"

namespace rovuqx::transformers {
namespace {

Json msg(const char* role, const char* content) { return {{"role", role}, {"content", content}}; }

std::string render_qwen(const Json& messages, const ChatOptions& options) {
  static const ChatTemplate tpl(testing::kQwen3ChatTemplate);
  return tpl.render(chat_context(messages, options, {{"eos_token", "<|im_end|>"}, {"pad_token", "<|endoftext|>"}}));
}

// The switch has three states: unset and true give the same prompt, while false appends an already
// closed, empty think block after the assistant header, so that the reply starts past the
// reasoning.
TEST(ChatTemplate, RendersTheGenerationPromptWithTheThinkingSwitch) {
  const Json messages = {msg("system", "You are helpful."), msg("user", "Hi")};
  // Ends with an open assistant turn: its header and newline are there but no end marker, which is
  // what add_generation_prompt adds.
  const std::string base =
      "<|im_start|>system\nYou are helpful.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";
  ChatOptions options;
  options.add_generation_prompt = true;
  EXPECT_EQ(render_qwen(messages, options), base);
  options.variables = {{"enable_thinking", true}};
  EXPECT_EQ(render_qwen(messages, options), base);
  options.variables = {{"enable_thinking", false}};
  EXPECT_EQ(render_qwen(messages, options), base + "<think>\n\n</think>\n\n");
  // Extra variables override the tokenizer's; tools are none, not undefined, when not given.
  options.variables = {{"eos_token", "<E>"}};
  // Prints four lookups: eos_token comes from the variables (<E> beats <|im_end|>), pad_token
  // falls back to the tokenizer's <P>, tools exists as none although no tools were given, and
  // bos_token, given by nobody, stays undefined.
  EXPECT_EQ(ChatTemplate("{{ eos_token }}|{{ pad_token }}|{{ tools is none }}|{{ bos_token is defined }}")
                .render(chat_context(messages, options, {{"eos_token", "<|im_end|>"}, {"pad_token", "<P>"}})),
            "<E>|<P>|True|False");
  // The eos_token override is still in options here, yet the turns must still close with
  // <|im_end|>, and the open assistant turn must be gone.
  options.add_generation_prompt = false;
  EXPECT_EQ(render_qwen(messages, options),
            "<|im_start|>system\nYou are helpful.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n");
}

// Q2 is the last user message, so R1 in the reply before it is dropped with its tags and only A1
// remains, while R2 after it is kept.
TEST(ChatTemplate, KeepsReasoningOnlyAfterTheLastUserQuery) {
  // The two replies space their think blocks differently. R2 has no newlines around it in the
  // input but gets the standard layout in the output, so the reasoning is taken apart and written
  // anew rather than copied.
  const Json messages = {msg("user", "Q1"), msg("assistant", "<think>\nR1\n</think>\n\nA1"), msg("user", "Q2"),
                         msg("assistant", "<think>R2</think>A2")};
  EXPECT_EQ(render_qwen(messages, {}),
            "<|im_start|>user\nQ1<|im_end|>\n"
            "<|im_start|>assistant\nA1<|im_end|>\n"
            "<|im_start|>user\nQ2<|im_end|>\n"
            "<|im_start|>assistant\n<think>\nR2\n</think>\n\nA2<|im_end|>\n");
}

// Tool results are rendered inside a user turn, but they must not count as a user query: the last
// query stays "Weather?", so the final reply keeps its reasoning.
TEST(ChatTemplate, RendersToolCallsAndGroupsToolResponses) {
  Json call = {{"function", {{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}}}};
  // The two neighbouring tool messages must share one user turn. The last reply passes its
  // reasoning in its own field instead of think tags, and the newlines around "use tool" are
  // trimmed before the block is laid out. The reply with the tool call carries no reasoning and
  // gets no think block.
  Json messages = {msg("user", "Weather?"),
                   {{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({call})}},
                   msg("tool", "18C"),
                   msg("tool", "sunny"),
                   {{"role", "assistant"}, {"content", "It is 18C."}, {"reasoning_content", "\nuse tool\n"}}};
  // The call is printed with name before arguments, the order in which the keys were inserted, so
  // the JSON type and the tojson filter must both keep that order.
  EXPECT_EQ(render_qwen(messages, {}),
            "<|im_start|>user\nWeather?<|im_end|>\n"
            "<|im_start|>assistant\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n"
            "</tool_call><|im_end|>\n"
            "<|im_start|>user\n<tool_response>\n18C\n</tool_response>\n<tool_response>\nsunny\n</tool_response>"
            "<|im_end|>\n"
            "<|im_start|>assistant\n<think>\nuse tool\n</think>\n\nIt is 18C.<|im_end|>\n");

  ChatOptions with_tools;
  // The outer Json::array keeps the single tool a one-element list, and parameters is an explicit
  // empty object because the text checked below prints it as {}.
  with_tools.tools = Json::array({{{"type", "function"}, {"function", {{"name", "f"}, {"parameters", Json::object()}}}}});
  // The tools section joins the caller's system message, after its text and a blank line, instead
  // of opening a second system turn.
  EXPECT_THAT(render_qwen({msg("system", "S"), msg("user", "u")}, with_tools),
              ::testing::StartsWith("<|im_start|>system\nS\n\n# Tools\n\n"));
  // Each tool is one line of JSON with a space after every comma and colon, the spacing of
  // Python's json.dumps.
  EXPECT_THAT(render_qwen({msg("system", "S"), msg("user", "u")}, with_tools),
              ::testing::HasSubstr("<tools>\n{\"type\": \"function\", \"function\": {\"name\": \"f\", \"parameters\": "
                                   "{}}}\n</tools>"));
}

TEST(ChatTemplate, EvaluatesTheLanguage) {
  // One template source and the exact text it must give with the shared context below.
  struct Case {
    const char* source;
    const char* expected;
  };
  // Some results worth tracing. Division floors: -7 // 2 is -4 and -7 % 3 is 2. Multiplication
  // binds tighter than ~, so 1 ~ 2 * 3 gives 16. With n set to 0 outside a loop over 1 and 2, each
  // pass computes from the outer value, printing 1 and 2, and 0 follows after the loop: "120". A
  // loop's if filter runs before counting, so loop.length is 2 for the even numbers of four. A
  // doubled backslash reaches the template as an escape that its own string parser must decode; a
  // single \n is a real newline.
  const Case cases[] = {
      // Whitespace: trim_blocks, lstrip_blocks, - and +, the template's last newline.
      {"{% if true %}\n  yes\n{% endif %}\n", "  yes\n"},
      {"  {% if true %}x{% endif %}", "x"},
      {"a  {% if true %}x{% endif %}", "a  x"},
      {"{{ 'a' }}  {% if true %}b{% endif %}", "a  b"},
      {"  {%+ if true %}x{% endif %}", "  x"},
      {"a \n {%- if true -%} \n b {%- endif %}", "ab"},
      {"a{# note #}b\n{# whole line #}\nc", "ab\nc"},
      {"{% raw %}{{ not parsed }}{% endraw %}", "{{ not parsed }}"},
      {"{{ {'a': {'b': '}}'}}['a']['b'] }}", "}}"},
      // Loops.
      {"{% for i in [1,2,3] %}{{ i }}{% if not loop.last %}, {% endif %}{% endfor %}", "1, 2, 3"},
      {"{% for x in 'abc' %}{{ loop.index }}{{ loop.revindex0 }}{{ loop.first }}{{ x }}{% endfor %}",
       "12Truea21Falseb30Falsec"},
      {"{% for x in [1,2,3] %}{{ loop.previtem|default('-') }}{{ loop.cycle('a','b') }}{% endfor %}", "-a1b2a"},
      {"{% for x in [1,2,3,4] if x is even %}{{ x }}/{{ loop.length }} {% else %}none{% endfor %}|"
       "{% for x in [] %}{{ x }}{% else %}empty{% endfor %}",
       "2/2 4/2 |empty"},
      {"{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x > 4 %}{% break %}{% endif %}"
       "{{ x }}{% endfor %}",
       "0134"},
      {"{% for k, v in {'b': 1, 'a': 2}.items() %}{{ k }}={{ v }};{% endfor %}|"
       "{% for k, v in {'b': 1, 'a': 2}|dictsort %}{{ k }}{% endfor %}",
       "b=1;a=2;|ab"},
      // Scopes: a set inside a loop stays there; a namespace carries values out.
      {"{% set n = 0 %}{% for x in [1,2] %}{% set n = n + x %}{{ n }}{% endfor %}{{ n }}", "120"},
      {"{% set ns = namespace(total=0) %}{% for x in [1,2,3] %}{% set ns.total = ns.total + x %}{% endfor %}"
       "{{ ns.total }}",
       "6"},
      {"{% set a, b = [1, 2] %}{{ b }}{{ a }}", "21"},
      {"{% set greeting | upper %}hello {{ name }}{% endset %}[{{ greeting }}]", "[HELLO ANN]"},
      {"{% filter trim %}  padded  {% endfilter %}|", "padded|"},
      {"{% macro tag(name, cls='x') %}<{{ name }} class={{ cls }}>{% endmacro %}{{ tag('a') }}{{ tag('b', cls='y') }}",
       "<a class=x><b class=y>"},
      {"{% generation %}kept{% endgeneration %}", "kept"},
      // Expressions and printing.
      {"{{ 'yes' if flag else 'no' }}{{ missing }}|{{ missing is defined }}|{{ none is none }}|{{ 'x' if false }}|",
       "yes|False|True||"},
      {"{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 2 ** 10 }} {{ 1 + 2.0 }} {{ 'ab' * 2 }} "
       "{{ 1 ~ 2 }} {{ 1 ~ 2 * 3 }}",
       "3 -4 1 2 3.5 1024 3.0 abab 12 16"},
      {"{{ 1 < 2 < 3 }} {{ 'b' in 'abc' }} {{ 3 not in [1, 2] }} {{ 'k' in {'k': 1} }} {{ 1 == 1.0 }} {{ not 0 }}",
       "True True True True True True"},
      {"{{ [1, 'a', none, true] }} {{ {'k': 'v'} }} {{ none }} {{ 1.5e3 }} {{ 'a\\tb\\u4e2d' }}",
       "[1, 'a', None, True] {'k': 'v'} None 1500.0 a\tb中"},
      {"{{ [1,2,3,4][::-1] }} {{ 'h\u00e9llo'[1:3] }} {{ [1,2,3][-1] }} {{ 'abc'[::2] }} {{ [1,2,3][5] is undefined }}",
       "[4, 3, 2, 1] \u00e9l 3 ac True"},
      {"{{ 3 is odd }}{{ 4 is divisibleby 2 }}{{ 'x' is string }}{{ 1 is number }}{{ [1] is iterable }}"
       "{{ {} is mapping }}{{ x is not defined }}{{ true is boolean }}",
       "TrueTrueTrueTrueTrueTrueTrueTrue"},
      // String methods count characters, not bytes.
      {"{{ '  a b  '.strip() }}|{{ 'xxaxx'.strip('x') }}|{{ 'a,b,,c'.split(',') }}|{{ 'a b  c'.split() }}|"
       "{{ 'Hello'.startswith('He') }}|{{ 'Hello'.endswith(('x', 'lo')) }}|{{ 'a-b-c'.replace('-', '+', 1) }}|"
       "{{ 'abc'.upper() }}|{{ 'hello world'.title() }}|{{ '中文abc'.find('a') }}|{{ 'a\\nb'.splitlines() }}|"
       "{{ 'x'.join(['1','2']) }}|{{ 'a,b,c'.rsplit(',', 1) }}|{{ '{} and {name}'.format(1, name='x') }}",
       "a b|a|['a', 'b', '', 'c']|['a', 'b', 'c']|True|True|a+b-c|ABC|Hello World|2|['a', 'b']|1x2|['a,b', 'c']|"
       "1 and x"},
      // Filters.
      {"{{ 'Ab'|lower }} {{ [3,1,2]|sort }} {{ ['b','A','a']|unique|list }} {{ [1,2,3]|join('-') }} {{ 'abc'|length }} "
       "{{ '中文'|length }} {{ [1,2]|first }} {{ [1,2]|last }} {{ 'x'|default('d') }} {{ nothing|default('d') }} "
       "{{ ''|default('e', true) }} {{ -3|abs }} {{ 2.567|round(2) }} {{ '42'|int + 1 }} {{ 'x'|int }} "
       "{{ '1.5'|float }} {{ [1,2,3]|sum }} {{ [4,9,2]|max }} {{ [4,9,2]|min }} {{ 'ab'|reverse }} {{ 'ab'|upper }}",
       "ab [1, 2, 3] ['b', 'A'] 1-2-3 3 2 1 2 x d e 3 2.57 43 0 1.5 6 9 2 ba AB"},
      {"{{ msgs|selectattr('role', 'equalto', 'user')|map(attribute='content')|join(',') }}|"
       "{{ msgs|rejectattr('role', 'eq', 'user')|list|length }}|{{ [1,2,3,4]|select('odd')|list }}|"
       "{{ ['a','b']|map('upper')|list }}|{{ d.get('x', 'none') }}|{{ d.keys()|list }}|{{ d.y }}{{ d['y'] }}",
       "a,c|1|[1, 3]|['A', 'B']|none|['y']|11"},
      {"{{ obj|tojson }}|{{ obj|tojson(indent=2) }}",
       "{\"b\": [1, 2.5, \"中\"], \"a\": null}|{\n  \"b\": [\n    1,\n    2.5,\n    \"中\"\n  ],\n  \"a\": null\n}"},
      {"{{ 'a\\nb\\n\\nc'|indent(2) }}|{{ '%s-%d'|format('a', 3) }}|{{ '%s!' % 'hi' }}|{{ 'one two'|wordcount }}",
       "a\n  b\n\n  c|a-3|hi!|2"},
  };
  // Shared by all cases. Names such as missing, nothing and x are left out on purpose of the
  // undefined-value cases, so adding them here would break those. In obj, b stands before a
  // because the expected tojson text has that order.
  const Json context = {{"flag", true},
                        {"name", "ann"},
                        {"msgs", {msg("user", "a"), msg("system", "b"), msg("user", "c")}},
                        {"d", {{"y", 1}}},
                        {"obj", {{"b", {1, 2.5, "中"}}, {"a", nullptr}}}};
  for (const Case& c : cases) {
    // Prints the template source with any failure inside this pass, since the assertion's own line
    // is the same for every case.
    SCOPED_TRACE(c.source);
    try {
      EXPECT_EQ(ChatTemplate(c.source).render(context), c.expected);
    } catch (const std::exception& e) {
      // Catching std::exception turns an unexpected throw into a failure of this one case, and the
      // loop goes on to the next.
      ADD_FAILURE() << e.what();
    }
  }
}

// Syntax errors and rendering errors have different prefixes, and both give the line of the tag at
// fault, counted from 1.
TEST(ChatTemplate, ReportsErrorsWithTheirLine) {
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"{% for x in y %}", "聊天模板语法错误（第 1 行）：模板结束时缺少“endfor”"},
      {"a\n{% endif %}", "聊天模板语法错误（第 2 行）：意外的标签“endif”"},
      {"{{ 1 + }}", "聊天模板语法错误（第 1 行）：这里需要一个表达式（在标签末尾）"},
      {"{{ 'unterminated }}", "聊天模板语法错误（第 1 行）：“{{”没有对应的“}}”"},
      {"{% while x %}{% endwhile %}", "聊天模板语法错误（第 1 行）：不支持的标签“while”"},
      {"{{ 'a' + 1 }}", "聊天模板渲染失败（第 1 行）：不支持的运算：str + int"},
      {"{{ missing.attr }}", "聊天模板渲染失败（第 1 行）：“missing”未定义，不能取属性“attr”"},
      {"line one\n{{ x|nosuch }}", "聊天模板渲染失败（第 2 行）：不支持的过滤器“nosuch”"},
      {"{% for x in range(200000) %}{% endfor %}", "聊天模板渲染失败（第 1 行）：range 太大"},
      {"{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}", "聊天模板渲染失败（第 1 行）：宏调用层数过深"},
      {"{% set x = 1 %}{% set x.a = 2 %}", "聊天模板渲染失败（第 1 行）：只能给 namespace 设置属性，“x”不是 namespace"},
      {"{{ raise_exception('Only user and assistant roles are supported!') }}",
       "聊天模板拒绝了这组消息：Only user and assistant roles are supported!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      // Building and rendering stand in one statement, so a case passes whichever of them throws.
      // The context is empty: names like x and y are undefined here.
      ChatTemplate(c.source).render(Json::object());
      // Reached only when nothing was thrown. An exception other than ValueError is not caught and
      // ends the whole test as failed.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Every case of the table tools/make_jinja_golden.py rendered with Jinja2 in the environment chat
// templates are written for: the same text byte for byte, or an error where Jinja raised one.
TEST(ChatTemplate, RendersAsJinjaDoes) {
  const Json table = rovuqx::testing::golden("platform/transformers/tests/jinja_golden.json");
  // Stops an empty or cut-down table from passing because the loop has nothing to compare.
  ASSERT_GT(table["cases"].size(), 100u);
  for (const Json& c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // A case either names a template shared by several cases through "uses" or carries its own
    // source in "template".
    const std::string source = c.contains("uses") ? table["templates"][c["uses"].get<std::string>()] : c["template"];
    // Both branches are elements of the const table, so the reference binds without a copy and
    // stays valid as long as the table does.
    const Json& context = c.contains("context") ? c["context"] : table["base_context"];
    try {
      const std::string got = ChatTemplate(source).render(context);
      // Rendering succeeded, so a case that records an error fails here; otherwise the text must
      // match exactly.
      if (c.contains("error")) {
        ADD_FAILURE() << "rendered \"" << got << "\" where Jinja raised " << c["error"].get<std::string>();
      } else {
        EXPECT_EQ(got, c["expected"].get<std::string>()) << source;
      }
    } catch (const ValueError& e) {
      // The mirror case: an error is right only where Jinja raised one too.
      if (!c.contains("error")) {
        // Only raise_exception has its message compared, because that text comes from the template
        // itself. For other errors any ValueError is enough, as the wording differs from Jinja's.
        ADD_FAILURE() << e.what() << "\n" << source;
      } else if (c["error"] == "raise_exception") {
        EXPECT_EQ(std::string(e.what()), "聊天模板拒绝了这组消息：" + c["message"].get<std::string>());
      }
    }
  }
}

// Rendering must keep its state per call, since all threads use the same template object without a
// lock.
TEST(ChatTemplate, RendersFromSeveralThreadsAtOnce) {
  const ChatTemplate tpl("{% for m in messages %}{{ m.role }}:{{ m.content|trim }};{% endfor %}");
  Json messages = Json::array();
  std::string expected;
  // Even messages are from the user and odd ones from the assistant. The content is padded with
  // spaces that the trim filter removes: message 3 becomes "assistant:text 3;".
  for (int i = 0; i < 200; ++i) {
    messages.push_back(msg(i % 2 ? "assistant" : "user", (" text " + std::to_string(i) + " ").c_str()));
    expected += std::string(i % 2 ? "assistant" : "user") + ":text " + std::to_string(i) + ";";
  }
  // Sized before the threads start, so the elements never move while threads hold references to
  // them.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own string and only reads messages and tpl.
  for (auto& r : results) threads.emplace_back([&] { r = tpl.render({{"messages", messages}}); });
  // Joining comes before the comparison, which would otherwise race with the writes.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace rovuqx::transformers
