#!/usr/bin/env python3
"""Golden table of the chat-template interpreter, rendered by Jinja2 itself.

  /usr/bin/python3 tools/make_jinja_golden.py
      Writes platform/transformers/tests/jinja_golden.json: {"base_context": {...}, "templates":
      {name: source}, "cases": [{"name", "template" | "uses", "context"?, "expected" | "error"
      (+ "message")}]}; a case without "context" renders with "base_context", one with "uses"
      renders the named real template.

Templates are rendered the way Hugging Face tokenizers render chat templates: an
ImmutableSandboxedEnvironment with trim_blocks and lstrip_blocks, the loop controls, a
`generation` block that renders its body, `tojson` as json.dumps(x, ensure_ascii=False, indent,
separators, sort_keys), and the globals raise_exception and strftime_now. A case whose render
raises records the exception's class name (and for raise_exception its message) instead of text.

The real templates are those the tests already use: the Qwen3 structure in
chat_template_test.cpp, the Qwen3-VL (and Qwen3.5) and PaddleOCR-VL templates of the committed
reference tables.

Needs Debian's python3-jinja2. The tests read the committed table and need none of it.
"""
import datetime
import json
import os
import re

import jinja2
from jinja2 import nodes
from jinja2.ext import Extension
from jinja2.sandbox import ImmutableSandboxedEnvironment

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "platform", "transformers", "tests")
OUT = os.path.join(TESTS, "jinja_golden.json")


# ---- the environment ----------------------------------------------------------------------------


class GenerationBlock(Extension):
    """{% generation %}...{% endgeneration %}: marks an assistant's part; renders its body."""

    tags = {"generation"}

    def parse(self, parser):
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(["name:endgeneration"], drop_needle=True)
        return nodes.CallBlock(self.call_method("_render", []), [], [], body).set_lineno(lineno)

    def _render(self, caller):
        return caller()


class TemplateRefusal(Exception):
    pass


def raise_exception(message):
    raise TemplateRefusal(message)


def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def strftime_now(fmt):
    return datetime.datetime.now().strftime(fmt)


def environment():
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                        extensions=[GenerationBlock, "jinja2.ext.loopcontrols"])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


# ---- the real templates -------------------------------------------------------------------------


def qwen3_template():
    with open(os.path.join(TESTS, "chat_template_test.cpp"), encoding="utf-8") as f:
        source = f.read()
    return re.search(r'R"TPL\((.*?)\)TPL"', source, re.S).group(1)


def reference_template(model, key):
    with open(os.path.join(TESTS, "data", model, "reference.json"), encoding="utf-8") as f:
        return json.load(f)["folder"][key]


def chat(messages, add_generation_prompt=False, tools=None, **variables):
    """The context a tokenizer renders with (chat_context in chat_template.h)."""
    context = {"messages": messages, "tools": tools, "documents": None,
               "add_generation_prompt": add_generation_prompt,
               "eos_token": "<|im_end|>", "pad_token": "<|endoftext|>"}
    context.update(variables)
    return context


def msg(role, content, **extra):
    m = {"role": role, "content": content}
    m.update(extra)
    return m


# ---- the cases ----------------------------------------------------------------------------------

# Shared by the language cases: a conversation, a dict, a nested value, a few scalars.
BASE = {
    "flag": True,
    "name": "ann",
    "n": 3,
    "x": 2.5,
    "empty": "",
    "nothing": None,
    "msgs": [msg("user", "a"), msg("system", "b"), msg("user", "c")],
    "d": {"y": 1, "b": 2, "A": 3},
    "people": [{"name": "Bo", "age": 30, "tags": ["x"]}, {"name": "al", "age": 25, "tags": []},
               {"name": "Cy", "age": 35}],
    "obj": {"b": [1, 2.5, "中"], "a": None, "t": True, "s": "q\"\n\t<&>\u0001é"},
    "words": ["b", "A", "a", "c", "B"],
    "nums": [4, 9, 2, 7],
    "text": "  Hello, wörld! 中文  ",
}

LANGUAGE = [
    # Whitespace: trim_blocks, lstrip_blocks, - and +, comments, the template's last newline.
    ("trim after a block tag", "{% if true %}\nyes\n{% endif %}\nafter\n"),
    ("trim only a newline right after the tag", "{% if true %}  \nx{% endif %}"),
    ("lstrip before a block tag", "  {% if true %}x{% endif %}\n\t{% if true %}y{% endif %}"),
    ("no lstrip after text on the line", "a  {% if true %}x{% endif %}"),
    ("no lstrip before a variable tag", "  {{ 'v' }}\n  {% if true %}w{% endif %}"),
    ("plus disables lstrip", "  {%+ if true %}x{% endif %}"),
    ("plus at the end keeps the newline", "{% if true +%}\nx{% endif %}"),
    ("minus strips every space and newline", "a \n {%- if true -%} \n b {%- endif %}\n\n c"),
    ("minus on variable tags", "a  {{- 'b' -}}  \n c"),
    ("comments", "a{# note #}b\n{# whole line #}\nc\n  {#- left #} d {# right -#}  e"),
    ("comment on an indented line", "x\n    {# indented #}\ny"),
    ("one trailing newline dropped", "a\n\n"),
    ("carriage returns become newlines", "a\r\nb\rc\r\n{% if true %}\r\nd{% endif %}"),
    ("raw", "{% raw %}{{ not parsed }}{% if %}{% endraw %}|{%- raw -%}  \n {{ x }} \n {%- endraw %}|"),
    ("closing braces inside strings", "{{ {'a': {'b': '}}'}}['a']['b'] }}{{ '%}' }}"),
    ("blank lines between indented blocks",
     "<ul>\n{% for p in people %}\n    {% if p.age > 26 %}\n    <li>{{ p.name }}</li>\n    {% endif %}\n"
     "{% endfor %}\n</ul>\n"),
    ("tabs and spaces before a nested block", "{% for i in [1, 2] %}\n\t  {% if i == 2 %}\n\t two\n\t  {% endif %}\n{% endfor %}"),
    ("block tag after a variable tag on its line", "{{ 'a' }}  {% if true %}b{% endif %}\n{{ 'c' }}\n  {% if true %}d{% endif %}"),
    ("block tag after a comment on its line", "{# c #}  {% if true %}x{% endif %}\n  {# c #}  {% if true %}y{% endif %}"),
    ("raw on an indented line", "a\n  {% raw %}{{ r }}{% endraw %}\n  b"),
    ("variable tags at line ends", "{% for i in [1, 2] %}\n  {{ i }}\n{% endfor %}\n{{- 'end' }}"),
    ("minus next to plus", "a\n  {%+ if true -%}\n  b\n  {%- endif +%}\n"),
    ("empty template", ""),
    ("only a newline", "\n"),
    # Loops.
    ("loop variables",
     "{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}"
     "{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.depth }}{{ x }};{% endfor %}"),
    ("previtem, nextitem and cycle",
     "{% for x in [1, 2, 3] %}[{{ loop.previtem }}|{{ loop.nextitem }}|{{ loop.previtem is defined }}|"
     "{{ loop.cycle('a', 'b') }}]{% endfor %}"),
    ("filtered loop with else",
     "{% for x in nums if x is odd %}{{ x }}/{{ loop.length }}/{{ loop.last }} {% else %}none{% endfor %}|"
     "{% for x in [] %}{{ x }}{% else %}empty{% endfor %}|{% for x in nothing_here %}{{ x }}{% else %}undef{% endfor %}"),
    ("break and continue",
     "{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x > 4 %}{% break %}{% endif %}"
     "{{ x }}{% endfor %}"),
    ("unpacking items and dictsort",
     "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}|{% for k, v in d|dictsort %}{{ k }}{{ v }}{% endfor %}|"
     "{% for k, v in d|dictsort(by='value', reverse=true) %}{{ k }}{% endfor %}|"
     "{% for k, v in d|dictsort(true) %}{{ k }}{% endfor %}|{% for (a, b) in [[1, 2], [3, 4]] %}{{ a + b }}{% endfor %}"),
    ("loops over dicts, strings and ranges",
     "{% for k in d %}{{ k }}{% endfor %}|{% for c in '中文a' %}[{{ c }}]{% endfor %}|"
     "{% for i in range(3) %}{{ i }}{% endfor %}|{% for i in range(2, 9, 3) %}{{ i }}{% endfor %}|"
     "{% for i in range(5, 0, -2) %}{{ i }}{% endfor %}|{% for i in range(0) %}x{% endfor %}"),
    ("nested loops keep their own loop",
     "{% for a in [1, 2] %}{% set outer = loop %}{% for b in 'xy' %}{{ outer.index }}{{ loop.index }}{{ b }} "
     "{% endfor %}{% endfor %}"),
    ("loop over messages in reverse",
     "{% for m in msgs[::-1] %}{{ (msgs|length - 1) - loop.index0 }}:{{ m.role }} {% endfor %}"),
    # Scopes.
    ("a set in a loop stays in the loop", "{% set n = 0 %}{% for x in [1, 2] %}{% set n = n + x %}{{ n }}{% endfor %}{{ n }}"),
    ("a set in an if leaks out", "{% if true %}{% set z = 5 %}{% endif %}{{ z }}"),
    ("the loop variable does not outlive the loop", "{% set x = 'outer' %}{% for x in [1] %}{{ x }}{% endfor %}{{ x }}"),
    ("namespace carries values out",
     "{% set ns = namespace(total=0, seen=[]) %}{% for x in [1, 2, 3] %}{% set ns.total = ns.total + x %}"
     "{% set ns.seen = ns.seen + [x] %}{% endfor %}{{ ns.total }} {{ ns.seen }} {{ ns.missing is defined }}"),
    ("namespace from a dict", "{% set ns = namespace({'a': 1}, b=2) %}{{ ns.a }}{{ ns.b }}{% set ns.a = 'z' %}{{ ns.a }}"),
    ("tuple and list assignment", "{% set a, b = [1, 2] %}{{ b }}{{ a }}{% set c, e = 3, 4 %}{{ c * e }}"),
    ("block set", "{% set greeting %}hello {{ name }}{% endset %}[{{ greeting }}]"
                  "{% set shout | upper | replace('L', '1') %}hello {{ name }}{% endset %}[{{ shout }}]"),
    ("filter block", "{% filter trim %}  padded  {% endfilter %}|{% filter upper | trim %} x y {% endfilter %}|"),
    ("macros with defaults and keywords",
     "{% macro tag(name, cls='x') %}<{{ name }} class={{ cls }}>{% endmacro %}{{ tag('a') }}{{ tag('b', cls='y') }}"
     "{{ tag(name='c') }}"),
    ("macro varargs and kwargs",
     "{% macro m(a) %}{{ a }}|{{ varargs|length }}|{{ varargs|join(',') }}|{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, k='v') }}"),
    ("recursive macro", "{% macro f(k) %}{% if k > 0 %}{{ k }}{{ f(k - 1) }}{% endif %}{% endmacro %}{{ f(3) }}"),
    ("macro sees the template's variables", "{% set top = 'T' %}{% macro g() %}{{ top }}{{ name }}{% endmacro %}{{ g() }}"),
    ("macro output in expressions", "{% macro two() %}2{% endmacro %}{{ two() ~ two() }}{{ two()|int + 1 }}"),
    ("generation block", "{% generation %}kept {{ name }}{% endgeneration %}"),
    ("if, elif, else",
     "{% for v in [0, 1, 2, 3] %}{% if v == 0 %}zero{% elif v == 1 %}one{% elif v is even %}even{% else %}odd"
     "{% endif %} {% endfor %}"),
    # Expressions and printing.
    ("conditional expressions",
     "{{ 'yes' if flag else 'no' }}|{{ 'x' if false }}|{{ 'a' if false else 'b' if flag else 'c' }}|"
     "{{ ('p' if n > 2 else 'q')|upper }}"),
    ("and, or and not return operands",
     "{{ 0 or 'x' }}|{{ 1 and 2 }}|{{ '' and 'x' }}|{{ none or [] }}|{{ not 0 }}|{{ not 'a' }}|"
     "{{ missing or 'fallback' }}|{{ flag and name }}"),
    ("arithmetic",
     "{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 4 / 2 }} {{ 2 ** 10 }} {{ 2 ** 3 ** 2 }} "
     "{{ -2 ** 2 }} {{ 2 ** -1 }} {{ 1 + 2.0 }} {{ 7.5 // 2 }} {{ -7.5 % 2 }} {{ 0.1 + 0.2 }} {{ 1 / 3 }} "
     "{{ 10 - 2 * 3 }} {{ (10 - 2) * 3 }} {{ true + 1 }} {{ 1_000 + 1 }}"),
    ("concatenation and repetition",
     "{{ 'ab' * 2 }} {{ 3 * 'c' }} {{ [1] * 2 }} {{ 'a' + 'b' }} {{ [1] + [2] }} {{ 1 ~ 2 }} {{ 1 ~ 2 * 3 }} "
     "{{ 'a' ~ none ~ true ~ missing }} {{ 'x' 'y' }}"),
    ("comparisons",
     "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 'b' in 'abc' }} {{ 3 not in [1, 2] }} {{ 'k' in {'k': 1} }} "
     "{{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ none == none }} {{ 1 != 'a' }} {{ true == 1 }} "
     "{{ missing == missing2 }} {{ 'ab' in ['ab'] }} {{ not 1 in [1] }}"),
    ("printing values",
     "{{ [1, 'a', none, true, 2.0] }} {{ {'k': 'v', 'n': [1]} }} {{ none }} {{ true }} {{ 1.5e3 }} {{ 1e100 }} "
     "{{ 2.5e-5 }} {{ 123456789012345678 }} {{ 0.1 }} {{ 1.0 }} {{ -0.0 }} {{ [\"it's\", 'a\"b', 'a\\nb', '中'] }}"),
    ("string escapes", "{{ 'a\\tb\\u4e2d\\x41\\\\\\'\"' }}|{{ \"q\\\"q\" }}|{{ 'keep\\d' }}"),
    ("attribute and item access",
     "{{ d.y }}{{ d['y'] }}{{ msgs[0].role }}{{ msgs.0.content }}{{ msgs[-1]['content'] }}{{ 'abc'[1] }}"
     "{{ 'abc'[-1] }}|{{ d.nope }}|{{ msgs[9] }}|{{ d['no'] is defined }}|{{ msgs[5] is undefined }}|{{ 'abc'.nope }}"),
    ("slicing",
     "{{ [1, 2, 3, 4][::-1] }} {{ 'h\u00e9llo'[1:3] }} {{ 'abc'[::2] }} {{ [1, 2, 3][1:] }} {{ [1, 2, 3][:-1] }} "
     "{{ [1, 2, 3, 4, 5][3:0:-1] }} {{ '中文字'[-2:] }} {{ [1, 2][5:] }} {{ 'abcdef'[-1:-4:-2] }}"),
    ("dict literals and methods",
     "{{ {'a': 1, 'b': 2}.get('a') }} {{ d.get('x', 'none') }} {{ d.get('x') }} {{ d.keys()|list }} "
     "{{ d.values()|list }} {{ d.items()|list|length }} {{ dict(a=1, b='2') }}"),
    ("list methods", "{{ [1, 2, 1].count(1) }} {{ ['a', 'b'].index('b') }}"),
    ("globals", "{{ range(3)|list }} {{ namespace(a=1) }} {{ strftime_now('%Y')|length }} {{ strftime_now('%%') }}"),
    ("precedence of filters, tests and not",
     "{{ 'a' ~ 'b'|upper }}|{{ not missing is defined }}|{{ (name is defined)|string }}|{{ [1, 2, 3]|length > 2 }}|"
     "{{ 6 is divisibleby(3) }}|{{ 'x' if 'a' in 'abc' }}|{{ missing is defined and missing.x }}|"
     "{{ -n|abs + 1 }}|{{ n * 2|string }}"),
    ("trailing commas and tuples", "{{ [1, 2, ]|length }}{{ {'a': 1, }|length }}{{ (1,)|length }}{{ ()|length }}"),
    ("chained method calls", "{{ 'A,B'.lower().split(',')|join('+') }}|{{ msgs[1:]|map(attribute='role')|join }}|{{ '中文'|upper }}"),
    ("set from its own default", "{% set acc = acc|default(0) + 1 %}{{ acc }}{% set acc = acc + 1 %}{{ acc }}"),
    # Tests.
    ("type tests",
     "{{ 3 is odd }}{{ 4 is even }}{{ 4 is divisibleby 2 }}{{ 'x' is string }}{{ 1 is number }}{{ 1.5 is number }}"
     "{{ true is number }}{{ 1 is integer }}{{ true is integer }}{{ 1.0 is float }}{{ [1] is iterable }}"
     "{{ 'ab' is iterable }}{{ 3 is iterable }}{{ {} is mapping }}{{ [] is mapping }}{{ 'a' is sequence }}"
     "{{ [] is sequence }}{{ {} is sequence }}{{ 3 is sequence }}{{ true is boolean }}{{ 1 is boolean }}"
     "{{ true is true }}{{ 1 is true }}{{ false is false }}{{ none is none }}{{ nothing is none }}"
     "{{ range is callable }}{{ 'a'.upper is callable }}{{ 'a' is callable }}{{ namespace() is mapping }}"
     "{{ missing is iterable }}{{ missing is sequence }}{{ missing is mapping }}{{ missing is string }}"
     "{{ missing is callable }}"),
    ("defined tests",
     "{{ missing is defined }}{{ missing is undefined }}{{ name is defined }}{{ x is not defined }}"
     "{{ nothing is defined }}{{ d.y is defined }}{{ d.q is defined }}{{ missing is not none }}"),
    ("comparison tests",
     "{{ 1 is eq 1 }}{{ 1 is equalto 2 }}{{ 1 is ne 2 }}{{ 1 is ne 1 }}{{ 1 is lt 2 }}"
     "{{ 1 is lessthan 1 }}{{ 2 is le 2 }}{{ 2 is gt 1 }}{{ 2 is greaterthan 3 }}{{ 2 is ge 3 }}{{ 'a' is in 'abc' }}"
     "{{ 3 is in [1, 2] }}{{ none is sameas none }}{{ true is sameas true }}{{ 1 is sameas true }}"),
    ("case tests",
     "{{ 'abc' is lower }}{{ 'Abc' is lower }}{{ 'ABC' is upper }}{{ 'abc1' is lower }}{{ '123' is lower }}"
     "{{ '123' is upper }}{{ '' is lower }}{{ 'ÉCOLE' is upper }}"),
    # String methods count characters, not bytes.
    ("strip and split",
     "{{ '  a b  '.strip() }}|{{ 'xxaxx'.strip('x') }}|{{ 'xxaxx'.lstrip('x') }}|{{ 'xxaxx'.rstrip('x') }}|"
     "{{ '\\n\\ta\\n'.strip() }}|{{ 'a,b,,c'.split(',') }}|{{ 'a b  c'.split() }}|{{ ' a b c '.split(none, 1) }}|"
     "{{ 'a,b,c'.split(',', 1) }}|{{ 'a,b,c'.rsplit(',', 1) }}|{{ 'a b  c '.rsplit(none, 1) }}|{{ 'abc'.rsplit() }}|"
     "{{ ''.split() }}|{{ ''.split(',') }}|{{ text.split() }}"),
    ("lines and affixes",
     "{{ 'a\\nb\\r\\nc\\n'.splitlines() }}|{{ 'a\\nb\\n'.splitlines(true) }}|{{ 'Hello'.startswith('He') }}|"
     "{{ 'Hello'.endswith(('x', 'lo')) }}|{{ 'Hello'.startswith(('x', 'y')) }}|{{ 'prefix-x'.removeprefix('prefix-') }}|"
     "{{ 'x.txt'.removesuffix('.txt') }}|{{ 'x'.removesuffix('') }}"),
    ("replace, find and count",
     "{{ 'a-b-c'.replace('-', '+') }}|{{ 'a-b-c'.replace('-', '+', 1) }}|{{ 'ab'.replace('', '.') }}|"
     "{{ 'ab'.replace('', '.', 2) }}|{{ '中文abc'.find('a') }}|{{ 'abcabc'.rfind('b') }}|{{ 'abc'.find('z') }}|"
     "{{ 'abcabc'.index('c') }}|{{ 'aaa'.count('a') }}|{{ 'aaaa'.count('aa') }}|{{ 'abc'.count('') }}"),
    ("case methods",
     "{{ 'abc'.upper() }}|{{ 'ABC'.lower() }}|{{ 'hello world'.title() }}|{{ \"they're 1st\".title() }}|"
     "{{ 'hELLO wORLD'.capitalize() }}|{{ 'straße'.upper() }}|{{ 'ÀÉ'.lower() }}"),
    ("format and join",
     "{{ '{} and {name}'.format(1, name='x') }}|{{ '{0}{1}{0}'.format('a', 'b') }}|{{ '{{}}{}'.format(5) }}|"
     "{{ 'x'.join(['1', '2', '3']) }}|{{ ', '.join(words) }}|{{ ''.join([]) }}"),
    ("character classes",
     "{{ '123'.isdigit() }}{{ '12a'.isdigit() }}{{ ''.isdigit() }}{{ '١٢'.isdigit() }}{{ 'abc'.isalpha() }}"
     "{{ '中文'.isalpha() }}{{ 'a1'.isalpha() }}{{ 'a1'.isalnum() }}{{ 'a_1'.isalnum() }}{{ ' \\t\\n'.isspace() }}"
     "{{ ''.isspace() }}{{ 'abc'.islower() }}{{ 'aBc'.islower() }}{{ 'ABC1'.isupper() }}{{ '1'.isupper() }}"
     "{{ '42'.isdecimal() }}{{ '42'.isnumeric() }}"),
    # Filters.
    ("text filters",
     "{{ 'Ab'|lower }} {{ 'ab'|upper }} {{ text|trim }} {{ 'xxaxx'|trim('x') }} {{ 'hELLO wORLD'|capitalize }} "
     "{{ 'hello big-world (x) [y]'|title }} {{ \"it's\"|title }} {{ '<a href=\"x\">&\\'</a>'|e }} {{ '<b>'|escape }} "
     "{{ '<i>'|safe }} {{ 5|string ~ 'x' }} {{ [1, 'a']|string }} {{ none|string }} {{ 'one two, three'|wordcount }}"),
    ("lengths and ends",
     "{{ 'abc'|length }} {{ '中文'|length }} {{ nums|length }} {{ d|length }} {{ nums|count }} {{ missing|length }} "
     "{{ nums|first }} {{ nums|last }} {{ 'xyz'|first }} {{ 'xyz'|last }} {{ d|first }} {{ d|last }} "
     "{{ []|first is defined }} {{ 'ab'|list }} {{ d|list }} {{ missing|list }}"),
    ("default",
     "{{ 'x'|default('d') }} {{ nothing|default('d') }} {{ missing|default('d') }} {{ ''|default('e', true) }} "
     "{{ ''|default('e') }} {{ 0|d('z', boolean=true) }} {{ missing|default }}|{{ d.no|default(d.y) }}"),
    ("join and replace",
     "{{ nums|join('-') }} {{ nums|join }} {{ people|join(', ', attribute='name') }} {{ 'a-b-c'|replace('-', '') }} "
     "{{ 'a-b-c'|replace('-', '+', 1) }} {{ 123|replace('2', 'x') }}"),
    ("numbers",
     "{{ -3|abs }} {{ -2.5|abs }} {{ 2.567|round(2) }} {{ 2.5|round }} {{ 3.5|round }} {{ 5|round }} {{ 7|round(1) }} "
     "{{ 2.1|round(0, 'ceil') }} {{ 2.9|round(method='floor') }} {{ -2.5|round(0, 'ceil') }} {{ 1.25|round(1) }} "
     "{{ 1250|round(-2) }} {{ 1350|round(-2) }} {{ -1250|round(-2) }} {{ 5|round(1, 'floor') }} {{ true|round }}"),
    ("int and float",
     "{{ '42'|int + 1 }} {{ 'x'|int }} {{ 'x'|int(7) }} {{ '3.9'|int }} {{ '-3.9'|int }} {{ 3.99|int }} {{ true|int }} "
     "{{ ' 12 '|int }} {{ '1_000'|int }} {{ '0x1A'|int }} {{ none|int }} {{ '1e3'|int }} {{ '1.5'|float }} "
     "{{ 'x'|float }} {{ 'x'|float(1.5) }} {{ 3|float }} {{ true|float }} {{ ' 2.5 '|float }} {{ '1_0'|float }} "
     "{{ 'nan'|int }}"),
    ("sorting",
     "{{ nums|sort }} {{ nums|sort(reverse=true) }} {{ words|sort }} {{ words|sort(case_sensitive=true) }} "
     "{{ people|sort(attribute='age')|map(attribute='name')|join }} {{ people|sort(attribute='name')|map(attribute='name')|join }} "
     "{{ words|unique|list }} {{ words|unique(case_sensitive=true)|list }} {{ nums|reverse|list }} {{ 'abc'|reverse }}"),
    ("min, max and sum",
     "{{ nums|max }} {{ nums|min }} {{ words|max }} {{ words|min }} {{ words|max(case_sensitive=true) }} "
     "{{ (people|max(attribute='age')).name }} {{ (people|min(attribute='age')).name }} {{ nums|sum }} "
     "{{ people|sum(attribute='age') }} {{ nums|sum(start=10) }} {{ [1.5, 2]|sum }} {{ []|max is defined }}"),
    ("map, select and reject",
     "{{ msgs|selectattr('role', 'equalto', 'user')|map(attribute='content')|join(',') }}|"
     "{{ msgs|rejectattr('role', 'eq', 'user')|list|length }}|{{ nums|select('odd')|list }}|{{ nums|reject('odd')|list }}|"
     "{{ [0, 1, '', 'a', none]|select|list }}|{{ [0, 1, '', 'a', none]|reject|list }}|{{ nums|select('gt', 5)|list }}|"
     "{{ nums|select('in', [2, 7])|list }}|{{ ['a', 'b']|map('upper')|list }}|{{ ['a-b']|map('replace', '-', '+')|list }}|"
     "{{ people|map(attribute='tags.0', default='none')|list }}|{{ people|selectattr('tags')|map(attribute='name')|list }}|"
     "{{ people|selectattr('tags', 'defined')|list|length }}|{{ people|rejectattr('age', 'lt', 30)|map(attribute='name')|join }}|"
     "{{ ['1', '2']|map('int')|sum }}"),
    ("items and batch",
     "{% for k, v in d|items %}{{ k }}{{ v }}{% endfor %}|{% for row in nums|batch(3) %}{{ row }}{% endfor %}|"
     "{% for row in nums|batch(3, 0) %}{{ row|sum }};{% endfor %}|{{ missing|items|list }}"),
    ("indent",
     "{{ 'a\\nb\\n\\nc'|indent(2) }}|{{ 'a\\nb'|indent(2, true) }}|{{ 'a\\n\\nb'|indent(2, blank=true) }}|"
     "{{ 'a\\nb'|indent('> ') }}|{{ 'one'|indent }}|{{ 'a\\nb\\n'|indent(1) }}"),
    ("percent formatting",
     "{{ '%s-%d'|format('a', 3) }}|{{ '%s!' % 'hi' }}|{{ '%s and %s' % ('a', 'b') }}|{{ '%d%%' % 7.9 }}|"
     "{{ '%r' % 'q' }}|{{ '%s' % none }}"),
    ("tojson",
     "{{ obj|tojson }}|{{ obj|tojson(indent=2) }}|{{ obj|tojson(sort_keys=true) }}|{{ obj|tojson(separators=(',', ':')) }}|"
     "{{ 'é'|tojson(ensure_ascii=true) }}|{{ [1.0, 1e20, 0.1, -0.0, 123456789012345678]|tojson }}|{{ {}|tojson(indent=2) }}|"
     "{{ [[], {}]|tojson(indent=1) }}|{{ none|tojson }}|{{ (1, 'a')|tojson }}|{{ d|dictsort|tojson }}|{{ {'a': [1]}|tojson(indent=0) }}|"
     "{{ {'k': [1, {'z': []}]}|tojson(indent=4) }}"),
    ("tojson of messages", "{% for m in msgs %}{{ m|tojson }}\n{% endfor %}"),
    # Undefined values.
    ("undefined values",
     "[{{ missing }}][{{ missing|string }}][{{ missing ~ 'x' }}][{{ missing|default('z') }}][{% if missing %}t{% else %}f{% endif %}]"
     "[{% for x in missing %}{{ x }}{% endfor %}][{{ missing|length }}][{{ d.missing is defined }}]"),
]

ERRORS = [
    ("attribute of an undefined value", "{{ missing.attr }}"),
    ("item of an undefined value", "{{ missing['k'] }}"),
    ("attribute of a missing key", "{{ d.missing.x }}"),
    ("adding a string and a number", "{{ 'a' + 1 }}"),
    ("arithmetic on undefined", "{{ missing + 1 }}"),
    ("division by zero", "{{ 1 / 0 }}"),
    ("integer division by zero", "{{ 1 // 0 }}"),
    ("unknown filter", "line one\n{{ x|nosuch }}"),
    ("unknown tag", "{% while x %}{% endwhile %}"),
    ("unclosed for", "{% for x in y %}"),
    ("stray endif", "a\n{% endif %}"),
    ("unfinished expression", "{{ 1 + }}"),
    ("unterminated string", "{{ 'unterminated }}"),
    ("calling an undefined value", "{{ nosuch() }}"),
    ("setting an attribute of a non-namespace", "{% set x = 1 %}{% set x.a = 2 %}"),
    ("tojson of undefined", "{{ missing|tojson }}"),
    ("comparing a string and a number", "{{ 'a' < 1 }}"),
    ("raise_exception", "{{ raise_exception('Only user and assistant roles are supported!') }}"),
    ("raise_exception in a loop",
     "{% for m in msgs %}{% if m.role == 'system' %}{{ raise_exception('System role at ' ~ loop.index0) }}"
     "{% endif %}{% endfor %}"),
]


def real_templates():
    return {"qwen3": qwen3_template(), "qwen3_vl": reference_template("qwen3_vl", "chat_template"),
            "qwen3_5": reference_template("qwen3_5", "chat_template"),
            "paddle_ocr_vl": reference_template("paddle_ocr_vl", "chat_template.jinja")}


def real_cases():
    qwen3, vl, qwen3_5, paddle = "qwen3", "qwen3_vl", "qwen3_5", "paddle_ocr_vl"
    call = {"function": {"name": "get_weather", "arguments": {"city": "Paris", "unit": "°C"}}}
    text_call = {"name": "lookup", "arguments": "{\"q\": \"x\"}"}
    tools = [{"type": "function", "function": {"name": "get_weather", "description": "Weather of a city",
                                               "parameters": {"type": "object",
                                                              "properties": {"city": {"type": "string"}},
                                                              "required": ["city"]}}}]
    image = {"type": "image", "image": "page.png"}
    cases = [
        ("qwen3 generation prompt", qwen3,
         chat([msg("system", "You are helpful."), msg("user", "Hi")], add_generation_prompt=True)),
        ("qwen3 thinking off", qwen3,
         chat([msg("system", "You are helpful."), msg("user", "Hi")], add_generation_prompt=True,
              enable_thinking=False)),
        ("qwen3 thinking on", qwen3, chat([msg("user", "Hi")], add_generation_prompt=True, enable_thinking=True)),
        ("qwen3 reasoning only after the last query", qwen3,
         chat([msg("user", "Q1"), msg("assistant", "<think>\nR1\n</think>\n\nA1"), msg("user", "Q2"),
               msg("assistant", "<think>R2</think>A2")])),
        ("qwen3 tool calls and grouped responses", qwen3,
         chat([msg("user", "Weather?"), msg("assistant", "", tool_calls=[call, text_call]), msg("tool", "18C"),
               msg("tool", "sunny"), msg("assistant", "It is 18C.", reasoning_content="\nuse tool\n"),
               msg("user", "<tool_response>late</tool_response>")], add_generation_prompt=True)),
        ("qwen3 with tools", qwen3,
         chat([msg("system", "S"), msg("user", "u")], tools=tools, add_generation_prompt=True)),
        ("qwen3 with tools and no system", qwen3, chat([msg("user", "u")], tools=tools)),
        ("qwen3 system after the first turn", qwen3,
         chat([msg("user", "a"), msg("system", "late system"), msg("assistant", "b", tool_calls=[call])])),
        ("qwen3 content not a string", qwen3,
         chat([msg("user", [{"type": "text", "text": "x"}]), msg("assistant", None)])),
        ("qwen3-vl text and image", vl,
         chat([msg("user", [image, {"type": "text", "text": "Read the page."}])], add_generation_prompt=True)),
        ("qwen3-vl vision ids and plain strings", vl,
         chat([msg("system", "OCR"), msg("user", [image, {"type": "text", "text": "a"}, {"image_url": "x"}]),
               msg("assistant", "ok")], add_vision_id=True)),
        ("qwen3-vl unexpected item", vl, chat([msg("user", [{"type": "video", "video": "v.mp4"}])])),
        ("qwen3.5 text and image", qwen3_5,
         chat([msg("user", [{"type": "text", "text": "Before"}, image, image])], add_generation_prompt=True,
              add_vision_id=True)),
        ("paddleocr-vl prompt", paddle,
         chat([msg("user", [image, {"type": "text", "text": "OCR:"}])], add_generation_prompt=True)),
        ("paddleocr-vl conversation", paddle,
         chat([msg("user", [{"type": "text", "text": "Table:"}, image]),
               msg("assistant", [{"type": "text", "text": "| a |"}])])),
        ("paddleocr-vl without a generation switch", paddle,
         {"messages": [msg("user", [image, {"type": "text", "text": "x"}])]}),
    ]
    return cases


def render(env, name, template, context=None, uses=None):
    entry = {"name": name}
    entry.update({"template": template} if uses is None else {"uses": uses})
    if context is not None:
        entry["context"] = context
    try:
        entry["expected"] = env.from_string(template).render(**(BASE if context is None else context))
    except TemplateRefusal as e:
        entry["error"] = "raise_exception"
        entry["message"] = str(e)
    except (jinja2.TemplateError, TypeError, ValueError, ZeroDivisionError, OverflowError) as e:
        entry["error"] = type(e).__name__
    return entry


def main():
    env = environment()
    table = []
    for name, template in LANGUAGE + ERRORS:
        table.append(render(env, name, template))
    templates = real_templates()
    for name, uses, context in real_cases():
        table.append(render(env, name, templates[uses], context, uses))
    names = [e["name"] for e in table]
    assert len(names) == len(set(names)), "case names are unique"
    for e in table[:len(LANGUAGE)]:
        assert "expected" in e, "language case fails in Jinja: %s (%s)" % (e["name"], e.get("error"))
    with open(OUT, "w", encoding="utf-8") as f:
        f.write("{\"generator\": \"tools/make_jinja_golden.py\",\n\"base_context\": " +
                json.dumps(BASE, ensure_ascii=False) + ",\n\"templates\": " +
                json.dumps(templates, ensure_ascii=False, indent=1) + ",\n\"cases\": [\n" +
                ",\n".join(json.dumps(e, ensure_ascii=False) for e in table) + "\n]}\n")
    print("wrote %d cases to %s (jinja2 %s)" % (len(table), os.path.normpath(OUT), jinja2.__version__))


if __name__ == "__main__":
    main()
