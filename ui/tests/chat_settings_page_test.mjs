// The chat's own settings, files added to a question, the keyboard paths, the reader beside the
// chat, and the desktop program's update client, in headless Chromium against the real worker
// server; answers come from an online profile on a fake provider, public lookups from fakes of
// the lookup services, both on 127.0.0.1:
//   node chat_settings_page_test.mjs <scenario> --worker <rovuqx-worker> --out <folder>
// Screenshots go into --out at 1440×900 and 1280×720. Exit code 0 when the scenario passes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {launch, runScenario, scenarioArguments, startServer, tempFolder} from './browser.mjs';

const {args, scenario} = scenarioArguments();
const js = (value) => JSON.stringify(value);
const sizes = [[1440, 900], [1280, 720]];

// A loopback HTTP server answering `handle(req, url, body)` with JSON; what it was asked is kept.
async function fakeServer(handle) {
  const asked = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', async () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      asked.push({method: req.method, path: url.pathname, query: url.searchParams, body: body ? JSON.parse(body) : null});
      await handle(req, url, res, body ? JSON.parse(body) : null);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {origin: `http://127.0.0.1:${server.address().port}`, asked,
    close: () => { server.closeAllConnections(); server.close(); }};
}

// An OpenAI-compatible provider that streams its thinking, then `answer`; while `hold` is set
// the last piece waits until the test lets it go.
async function provider() {
  const script = {thinking: '', answer: '', hold: false};
  let letGo = () => {};
  const fake = await fakeServer(async (req, url, res) => {
    if (req.method !== 'POST' || url.pathname !== '/v1/chat/completions') {
      res.statusCode = 404;
      return res.end('{}');
    }
    res.setHeader('Content-Type', 'text/event-stream');
    const send = (delta, finish = null) => res.write(`data: ${JSON.stringify({choices: [{delta, finish_reason: finish}]})}\n\n`);
    const pause = () => new Promise((resolve) => setTimeout(resolve, 100));
    if (script.thinking) {
      send({reasoning_content: script.thinking});
      await pause();
    }
    if (script.hold) await new Promise((resolve) => { letGo = resolve; });
    if (res.destroyed) return;
    send({content: script.answer}, 'stop');
    res.write(`data: ${JSON.stringify({choices: [], usage: {completion_tokens: 12}})}\n\ndata: [DONE]\n\n`);
    res.end();
  });
  return {...fake, base: fake.origin + '/v1', script, letGo: () => letGo(),
    prompts: () => fake.asked.filter((a) => a.path === '/v1/chat/completions').map((a) => JSON.stringify(a.body.messages))};
}

// Crossref and OpenAlex as the lookup asks them, under /crossref and /openalex.
async function lookupServices() {
  return fakeServer((req, url, res) => {
    res.setHeader('Content-Type', 'application/json');
    if (url.pathname === '/crossref/works') {
      return res.end(JSON.stringify({status: 'ok', message: {items: [
        {DOI: '10.1000/gnn-review', title: ['Graph Neural Networks: A Review of Methods and Applications']},
        {DOI: '10.1000/gcn', title: ['Semi-Supervised Classification with Graph Convolutional Networks']}]}}));
    }
    if (url.pathname === '/openalex/works') return res.end(JSON.stringify({results: []}));
    res.statusCode = 404;
    res.end('{}');
  });
}

// The open paper: a long first page, so that a cited line on the second lies far below the top.
function writePaper(folder) {
  fs.mkdirSync(folder, {recursive: true});
  const english = path.join(folder, 'paper.en.md');
  const lines = ['<!-- source-page:1 -->', '', '# Message Passing on Graphs', '',
    ...Array.from({length: 60}, (_, i) => [`Paragraph ${i} explains how nodes exchange messages with their neighbours.`, '']).flat(),
    '<!-- source-page:2 -->', '', 'Second page text cites line nine.', ''];
  fs.writeFileSync(english, lines.join('\n'));
  fs.writeFileSync(path.join(folder, 'paper.zh.md'), ['<!-- source-page:1 -->', '', '# 图上的消息传递', '',
    ...Array.from({length: 60}, (_, i) => [`第 ${i} 段说明节点如何与邻居交换消息。`, '']).flat(),
    '<!-- source-page:2 -->', '', '第二页正文引用了第九行。', ''].join('\n'));
  return {english, line: lines.indexOf('Second page text cites line nine.')};
}

// The stand-in for the desktop program's web view: messages the page posts are recorded, and the
// test delivers the program's JSON messages.
const webviewStub = `
  window.__posted = [];
  window.chrome = {webview: {
    postMessage(m) { window.__posted.push(m); },
    addEventListener(type, listener) { if (type === 'message') (window.__listeners ||= []).push(listener); },
  }};
  window.__deliver = (data) => (window.__listeners || []).forEach((listener) => listener({data}));`;

// A key as the keyboard gives it (keyDown, the character it types, keyUp); modifiers: 2 is Ctrl.
async function press(page, key, modifiers = 0) {
  const codes = {Enter: 13, ArrowRight: 39, ArrowLeft: 37, Home: 36, End: 35};
  const base = {key, code: key, windowsVirtualKeyCode: codes[key], modifiers};
  await page.call('Input.dispatchKeyEvent', {...base, type: 'keyDown'});
  if (key === 'Enter' && !modifiers) await page.call('Input.dispatchKeyEvent', {...base, type: 'char', text: '\r'});
  await page.call('Input.dispatchKeyEvent', {...base, type: 'keyUp'});
}

async function resize(page, [width, height]) {
  await page.call('Emulation.setDeviceMetricsOverride', {width, height, deviceScaleFactor: 1, mobile: false});
  await page.waitFor(`innerWidth === ${width}`, `the window at ${width}`);
}

// A screenshot of what is in the window at each size, the larger size left in place.
async function shots(page, name) {
  for (const size of [...sizes].reverse()) {
    await resize(page, size);
    await page.screenshot(path.join(args.out, `${name}-${size[0]}.png`), {whole: false});
  }
}

// The server, the browser and the page with the paper open, an online profile saved on the
// provider and chosen as the chat's answer model.
async function withChat(run, {desktop = false, size = sizes[0], env = {}} = {}) {
  const root = tempFolder('rovuqx-chat-settings-');
  const answers = await provider();
  const lookups = await lookupServices();
  Object.assign(process.env, {ROVUQX_LOOKUP_ORIGIN: lookups.origin}, env);
  const server = await startServer(args.worker, root);
  const browser = await launch();
  try {
    const page = await browser.newPage();
    if (desktop) await page.beforeEachDocument(webviewStub);
    await resize(page, size);
    const open = async () => {
      await page.goto(server.url);
      await page.waitFor('document.querySelectorAll("#tabs button").length === 4', 'the page to start');
    };
    await open();
    await page.evaluate(`fetch('/api/api-profiles', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: ${js(JSON.stringify({create: true, name: '本机模型', base_url: answers.base, model: 'm1', api_key: 'sk-test-key',
        make_default: true}))}}).then((r) => r.json())`);
    const paper = writePaper(path.join(root, 'out'));
    const openChat = async () => {
      await page.evaluate(`window.rovuOpenAssociated(${js(paper.english)})`);
      await page.waitFor('document.querySelectorAll(".page-row").length === 2', 'the paper');
      await page.evaluate('document.querySelector("#tabs button[data-view=chat]").click()');
      const option = await page.waitFor(`Array.from(document.querySelectorAll('#chat-model option')).find((o) => o.value)?.value`,
          'the online profile among the answer models');
      await page.evaluate(`document.getElementById('chat-model').value = ${js(option)}`);
    };
    await run({page, server, root, answers, lookups, paper, open, openChat});
    assert.deepEqual(page.errors, [], 'the page raised errors');
  } finally {
    answers.close();
    lookups.close();
    await browser.close();
    server.stop();
    fs.rmSync(root, {recursive: true, force: true});
  }
}

const ask = (page, text) => page.evaluate(`document.getElementById('chat-question').value = ${js(text)};
  document.getElementById('chat-send').click(); true`);
const answered = 'document.querySelectorAll("#chat-log .message.assistant").length > 0 && !document.querySelector("#chat-log .streaming")';
const conversation = (page, english) =>
  page.evaluate(`fetch('/api/conversation?' + new URLSearchParams({document: ${js(english)}})).then((r) => r.json())`);
const choose = (page, id, value) => page.evaluate(`(() => {
  const control = document.getElementById(${js(id)});
  if (control.type === 'checkbox') control.checked = ${js(value)}; else control.value = ${js(value)};
  control.dispatchEvent(new Event('change', {bubbles: true}));
})()`);
const savedNotice = 'document.getElementById("notice").textContent === "对话设置已保存"';

const scenarios = {
  // The chat's settings are the user's: saved on each change, there after a reload, and a limit
  // the server refuses is said so and not kept.
  async settings() {
    await withChat(async ({page, open}) => {
      await page.evaluate('document.querySelector("#tabs button[data-view=chat]").click()');
      for (const [id, value] of [['chat-lookup', 'both'], ['chat-thinking', 'low'], ['chat-citations', false], ['chat-context-limit', '16384']]) {
        await page.evaluate('document.getElementById("notice").textContent = ""');
        await choose(page, id, value);
        await page.waitFor(savedNotice, `the setting ${id} saved`);
      }
      await open();
      await page.evaluate('document.querySelector("#tabs button[data-view=chat]").click()');
      const shown = `({lookup: document.getElementById('chat-lookup').value, thinking: document.getElementById('chat-thinking').value,
        citations: document.getElementById('chat-citations').checked, limit: document.getElementById('chat-context-limit').value})`;
      const kept = {lookup: 'both', thinking: 'low', citations: false, limit: '16384'};
      await page.waitFor(`${shown}.lookup === 'both'`, 'the saved settings after a reload');
      assert.deepEqual(await page.evaluate(shown), kept);
      await choose(page, 'chat-context-limit', '10');
      await page.waitFor('document.getElementById("notice").dataset.kind === "error"', 'the refused limit');
      assert.equal(await page.evaluate('document.getElementById("notice").textContent'), '上下文上限须为 1024 到 1048576 之间的整数（token）');
      assert.deepEqual(await page.evaluate(shown), kept);
      await shots(page, 'chat-settings');
    });
  },

  // Lookup mode "literature": the natural question is looked up by its topic, the found works
  // join the evidence, and the answer's [W1] opens the work.
  async literature() {
    await withChat(async ({page, answers, lookups, paper, openChat}) => {
      await openChat();
      await choose(page, 'chat-lookup', 'literature');
      await page.waitFor(savedNotice, 'the lookup mode saved');
      answers.script.answer = '与本文最相关的是一篇图神经网络综述 [W1]，它系统整理了消息传递方法。';
      await ask(page, '我在读一篇关于图神经网络的论文。请帮我找相关文献');
      await page.waitFor(`${answered} && document.querySelector("#chat-log .message.assistant a.citation.source")`, 'the answer with its source');
      const crossref = lookups.asked.find((a) => a.path === '/crossref/works');
      assert.equal(crossref.query.get('query'), '我在读 图神经网络');
      assert.ok(answers.prompts()[0].includes('Graph Neural Networks: A Review of Methods and Applications'));
      const shown = await page.evaluate(`({
        summary: document.querySelector('#chat-log .message.assistant .lookup summary').textContent,
        link: document.querySelector('#chat-log .message.assistant .content a.citation.source').href,
        sources: Array.from(document.querySelectorAll('#chat-log .lookup li a'), (a) => a.textContent),
      })`);
      assert.deepEqual(shown, {summary: '公开检索“我在读 图神经网络”：找到 2 条来源', link: 'https://doi.org/10.1000/gnn-review',
        sources: ['Graph Neural Networks: A Review of Methods and Applications', 'Semi-Supervised Classification with Graph Convolutional Networks']});
      await page.evaluate('document.querySelector("#chat-log .message.assistant .lookup").open = true');
      await shots(page, 'chat-literature');
      const saved = await conversation(page, paper.english);
      assert.equal(saved.messages[1].search_query, '我在读 图神经网络');
      assert.equal(saved.messages[1].search_sources.length, 2);
    });
  },

  // A text file added to the question: shown on it, read into the evidence, and still shown after
  // a reload; a file the server cannot take is said so.
  async attachment() {
    await withChat(async ({page, root, answers, paper, open, openChat}) => {
      await openChat();
      const notes = path.join(root, '读书笔记.txt');
      fs.writeFileSync(notes, '笔记：消息传递的层数不宜超过三层，否则会过度平滑。\n');
      const other = path.join(root, 'other', 'paper.en.md');
      fs.mkdirSync(path.dirname(other));
      fs.writeFileSync(other, '<!-- source-page:1 -->\n\nThe other paper studies oversmoothing in deep graph networks.\n');
      await page.evaluate(`document.getElementById('chat-add-path').value = ${js(path.join(root, 'missing.txt'))};
        document.getElementById('chat-add').click()`);
      await page.waitFor('document.getElementById("notice").textContent.startsWith("找不到附件文件：")', 'the missing file refused');
      for (const file of [notes, other]) {
        await page.evaluate(`document.getElementById('chat-add-path').value = ${js(file)}; document.getElementById('chat-add').click()`);
      }
      await page.waitFor('document.querySelectorAll("#chat-added .chip").length === 2', 'the two files on the question');
      await shots(page, 'chat-attachment-added');
      answers.script.answer = '笔记提醒层数不宜过多 [L1]，另一篇论文也讨论了过度平滑。';
      await ask(page, '结合附件和另一篇论文，消息传递应该用几层？');
      await page.waitFor(answered, 'the answer');
      assert.ok(answers.prompts()[0].includes('消息传递的层数不宜超过三层'));
      assert.ok(answers.prompts()[0].includes('The other paper studies oversmoothing'));
      const chips = 'Array.from(document.querySelectorAll("#chat-log .message.user .chip"), (c) => c.textContent)';
      assert.deepEqual(await page.evaluate(chips), ['文献：other/paper.en.md', '附件：读书笔记.txt']);
      assert.equal(await page.evaluate('document.querySelectorAll("#chat-added .chip").length'), 0);
      await shots(page, 'chat-attachment');
      await open();
      await openChat();
      await page.waitFor('document.querySelectorAll("#chat-log .message").length === 2', 'the conversation after a reload');
      assert.deepEqual(await page.evaluate(chips), ['文献：other/paper.en.md', '附件：读书笔记.txt']);
    });
  },

  // Thinking "深入思考": the turn asks for it, the thinking streams open above the answer and is
  // kept with it.
  async thinking() {
    await withChat(async ({page, answers, paper, openChat}) => {
      await openChat();
      await choose(page, 'chat-thinking', 'high');
      await page.waitFor(savedNotice, 'the thinking level saved');
      Object.assign(answers.script, {thinking: '先找第二页的引用，再核对行号。', answer: '第二页引用了第九行 [L1]。', hold: true});
      await ask(page, '第二页说了什么？');
      await page.waitFor('document.querySelector("#chat-log .streaming details.thinking[open] pre")?.textContent === "先找第二页的引用，再核对行号。"',
          'the thinking as it streams');
      await shots(page, 'chat-thinking-streaming');
      answers.letGo();
      await page.waitFor(answered, 'the answer');
      const id = page.requests.map((r) => new URL(r.url).searchParams.get('id')).find((value) => value && value.startsWith('chat-'));
      const status = await page.evaluate(`fetch('/api/chat/status?id=${id}').then((r) => r.json())`);
      assert.equal(status.thinking_requested, 'high');
      assert.equal(await page.evaluate('document.querySelector("#chat-log .message.assistant details.thinking pre").textContent'),
          '先找第二页的引用，再核对行号。');
      await page.evaluate('document.querySelector("#chat-log .message.assistant details.thinking").open = true');
      await shots(page, 'chat-thinking');
      assert.equal((await conversation(page, paper.english)).messages[1].thinking_text, '先找第二页的引用，再核对行号。');
    });
  },

  // On a wide screen the reader stands beside the chat and a citation scrolls it there; on a
  // narrower one the citation opens the reader.
  async beside() {
    await withChat(async ({page, paper, openChat}) => {
      const messages = [{role: 'user', content: '第二页说了什么？'},
        {role: 'assistant', content: '它引用了第九行 [L1]。',
          contexts: [{label: 'L1', excerpt: 'Second page text cites line nine.', line: paper.line, page: 2, document: paper.english}]}];
      await page.evaluate(`fetch('/api/conversation', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: ${js(JSON.stringify({document: paper.english, messages, expected: null}))}}).then((r) => r.json())`);
      await openChat();
      await page.waitFor('document.querySelector("#chat-log a.citation")', 'the saved answer');
      const layout = `(() => {
        const reader = document.getElementById('reader-view').getBoundingClientRect();
        const chat = document.getElementById('chat-view').getBoundingClientRect();
        return {beside: document.body.classList.contains('side-by-side'), readerShown: !document.getElementById('reader-view').hidden,
          leftOf: reader.right <= chat.left, sameRow: Math.abs(reader.top - chat.top) < 2, fits: chat.right <= innerWidth};
      })()`;
      assert.deepEqual(await page.evaluate(layout), {beside: true, readerShown: true, leftOf: true, sameRow: true, fits: true});
      await page.evaluate('document.querySelector("#chat-log a.citation").click()');
      const cited = await page.waitFor('document.querySelector("#reader-view .cited")?.textContent', 'the cited line');
      assert.equal(cited, 'Second page text cites line nine.');
      const inView = await page.evaluate(`(() => {
        const box = document.querySelector('.cited').getBoundingClientRect();
        const reader = document.getElementById('reader-view').getBoundingClientRect();
        return {view: document.body.dataset.view, inReader: box.top >= reader.top && box.bottom <= reader.bottom,
          scrolled: document.getElementById('reader-view').scrollTop > 1000, chatShown: !document.getElementById('chat-view').hidden};
      })()`);
      assert.deepEqual(inView, {view: 'chat', inReader: true, scrolled: true, chatShown: true});
      await page.screenshot(path.join(args.out, 'chat-beside-1440.png'), {whole: false});
      await resize(page, sizes[1]);
      assert.deepEqual(await page.evaluate('[document.body.classList.contains("side-by-side"), document.getElementById("reader-view").hidden]'),
          [false, true]);
      await page.evaluate('document.querySelector("#chat-log a.citation").click()');
      await page.waitFor('document.body.dataset.view === "reader"', 'the reader shown for the citation');
      await page.screenshot(path.join(args.out, 'chat-beside-1280.png'), {whole: false});
    });
  },

  // A selected passage: its translate button stands at the selection's end, and its result right
  // under the passage, in the passage's column.
  async passage() {
    await withChat(async ({page, paper}) => {
      await page.evaluate(`window.rovuOpenAssociated(${js(paper.english)})`);
      await page.waitFor('document.querySelectorAll(".page-row").length === 2', 'the paper');
      for (const size of sizes) {
        await resize(page, size);
        await page.evaluate(`(() => {
          const p = document.querySelector('.col.en [data-line="12"]');
          p.scrollIntoView({block: 'center'});
          const range = document.createRange();
          range.selectNodeContents(p);
          getSelection().removeAllRanges();
          getSelection().addRange(range);
        })()`);
        await page.waitFor('!document.getElementById("passage-translate").hidden', 'the passage button');
        const placed = await page.evaluate(`(() => {
          const rects = getSelection().getRangeAt(0).getClientRects();
          const text = rects[rects.length - 1];
          const button = document.getElementById('passage-translate').getBoundingClientRect();
          return {below: button.top >= text.bottom && button.top - text.bottom < 12, atEnd: Math.abs(button.left - Math.min(text.right, innerWidth - 120)) < 2,
            inWindow: button.right <= innerWidth && button.bottom <= innerHeight};
        })()`);
        assert.deepEqual(placed, {below: true, atEnd: true, inWindow: true}, String(size));
        await page.screenshot(path.join(args.out, `reader-passage-button-${size[0]}.png`), {whole: false});
      }
      await page.evaluate('document.getElementById("passage-translate").click()');
      await page.waitFor('!document.getElementById("passage-result").hidden', 'the passage result');
      const where = await page.evaluate(`(() => {
        const result = document.getElementById('passage-result');
        return {after: result.previousElementSibling.dataset.line, column: result.closest('.col').dataset.lang,
          source: result.querySelector('.source').textContent};
      })()`);
      assert.deepEqual(where, {after: '12', column: 'en', source: 'Paragraph 4 explains how nodes exchange messages with their neighbours.'});
      // No translation model here: the refusal stands beside the passage too.
      await page.waitFor('document.querySelector("#passage-result .state.error")?.textContent', 'the refusal beside the passage');
      await page.screenshot(path.join(args.out, 'reader-passage-result-1280.png'), {whole: false});
    });
  },

  // The keyboard: tabs are a tab list moved through with the arrow keys, Enter in a path field
  // starts its job, Ctrl+Enter sends the question (Enter alone breaks the line); every field is
  // labelled, and deleting a profile asks first.
  async keyboard() {
    await withChat(async ({page, root, answers, openChat}) => {
      const selected = `Array.from(document.querySelectorAll('#tabs [role=tab]'))
        .filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => [t.dataset.view, document.activeElement === t,
          document.getElementById(t.getAttribute('aria-controls')).hidden])`;
      assert.equal(await page.evaluate('document.getElementById("tabs").getAttribute("role")'), 'tablist');
      await page.evaluate('document.getElementById("tab-convert").focus()');
      for (const [key, view] of [['ArrowRight', 'reader'], ['ArrowRight', 'chat'], ['End', 'settings'], ['ArrowRight', 'convert'],
        ['ArrowLeft', 'settings'], ['Home', 'convert']]) {
        await press(page, key);
        assert.deepEqual(await page.evaluate(selected), [[view, true, false]], key);
        assert.equal(await page.evaluate('document.querySelectorAll("[role=tabpanel]:not([hidden])").length'), 1, key);
      }
      await shots(page, 'keyboard-tabs');

      // Enter in the path fields starts the conversion and the Markdown translation (each refused
      // by the server here: the files do not exist).
      const asked = (method, route) => page.requests.filter((r) => r.method === method && new URL(r.url).pathname === route);
      const missingPdf = path.join(root, '没有.pdf');
      await page.evaluate(`const f = document.getElementById('convert-source'); f.value = ${js(missingPdf)}; f.focus()`);
      await press(page, 'Enter');
      await page.waitFor('document.getElementById("notice").dataset.kind === "error"', 'the conversion refused');
      assert.equal(asked('POST', '/api/conversions').length, 1);
      const missingMd = path.join(root, '没有.md');
      await page.evaluate(`document.getElementById('notice').textContent = '';
        const m = document.getElementById('markdown-source'); m.value = ${js(missingMd)}; m.focus()`);
      await press(page, 'Enter');
      await page.waitFor('document.getElementById("notice").textContent !== ""', 'the Markdown translation refused');
      assert.deepEqual(asked('GET', '/api/paper').map((r) => new URL(r.url).searchParams.get('path')), [missingMd]);

      // Enter alone breaks the line; Ctrl+Enter sends.
      await openChat();
      answers.script.answer = '第二页引用了第九行 [L1]。';
      await page.evaluate(`const q = document.getElementById('chat-question'); q.value = '第二页'; q.focus();
        q.setSelectionRange(q.value.length, q.value.length)`);
      await press(page, 'Enter');
      assert.equal(await page.evaluate('document.getElementById("chat-question").value'), '第二页\n');
      assert.equal(asked('POST', '/api/chat').length, 0);
      await page.evaluate(`document.getElementById('chat-question').value += '说了什么？'`);
      await press(page, 'Enter', 2);
      await page.waitFor(answered, 'the answer to the question sent with Ctrl+Enter');
      assert.equal(asked('POST', '/api/chat').length, 1);
      assert.equal(await page.evaluate('document.querySelector("#chat-log .message.user .content").textContent'), '第二页\n说了什么？');

      // Every field of every view has a name.
      await page.evaluate('document.querySelector("#tabs button[data-view=settings]").click()');
      await page.waitFor('document.querySelector("#model-steps .stage") && document.querySelector("#api-profiles .profile")', 'the settings');
      const unnamed = await page.evaluate(`Array.from(document.querySelectorAll('input, select, textarea'))
        .filter((f) => f.type !== 'hidden' && !f.labels.length && !f.getAttribute('aria-label') && !f.getAttribute('aria-labelledby'))
        .map((f) => f.id || f.className || f.outerHTML.slice(0, 80))`);
      assert.deepEqual(unnamed, []);

      // A profile no step uses is deleted only once the user says so.
      const remove = `Array.from(document.querySelectorAll('#api-profiles .profile button')).find((b) => b.textContent === '删除').click()`;
      await page.evaluate(remove);
      await page.waitFor('document.getElementById("confirm-dialog")?.open', 'the question before deleting the profile');
      assert.equal(await page.evaluate('document.querySelector("#confirm-dialog p").textContent'), '删除在线 API 配置“本机模型”？保存的密钥也将一并删除。');
      await shots(page, 'keyboard-confirm-profile');
      await page.evaluate(`Array.from(document.querySelectorAll('#confirm-dialog button')).find((b) => b.textContent === '取消').click()`);
      assert.equal(await page.evaluate('document.querySelectorAll("#api-profiles .profile").length'), 1);
      await page.evaluate(remove);
      await page.waitFor('document.getElementById("confirm-dialog")?.open', 'the question again');
      await page.evaluate('document.querySelector("#confirm-dialog button.confirm").click()');
      await page.waitFor('!document.querySelector("#api-profiles .profile")', 'the profile deleted');
    }, {size: sizes[1]});
  },

  // The update client driven by a stand-in for the desktop program through each state; the
  // install waits for the preflight while a chat turn runs, and says what it waits for.
  async updates() {
    await withChat(async ({page, answers}) => {
      const base = {type: 'rovu-update-state', current: '1.2.0', latest: '', available: false, release_notes: '',
        website: 'https://rovuqx.example/', download_url: '', bytes: 0, received: 0, can_download: false, can_install: false,
        message: '', automatic: false};
      const deliver = (state) => page.evaluate(`window.__deliver(${js({...base, ...state})})`);
      const commands = () => page.evaluate('window.__posted.filter((m) => m.startsWith("update\\t") || m === "system-task-manager")');
      const waitCommand = (command) => page.waitFor(`window.__posted.includes(${js(command)})`, command);
      await waitCommand('update\tcheck-auto');
      assert.deepEqual(await commands(), ['update\tstate', 'update\tcheck-auto']);
      await deliver({state: 'idle'});
      await deliver({state: 'checking', message: '正在检查官方更新…', automatic: true});
      await deliver({state: 'current', message: '已是最新版本。', automatic: true});
      // A quiet check that found nothing says nothing.
      assert.equal(await page.evaluate('document.getElementById("notice").textContent'), '');
      await page.evaluate('document.querySelector("#tabs button[data-view=settings]").click()');
      await page.waitFor('document.getElementById("update-message").textContent === "已是最新版本。"', 'the current state');
      const panel = `({message: document.getElementById('update-message').textContent,
        current: document.getElementById('update-current').textContent, latest: document.getElementById('update-latest').textContent,
        buttons: Array.from(document.querySelectorAll('#update-panel button, #update-panel a')).filter((b) => !b.hidden).map((b) => b.textContent),
        progress: getComputedStyle(document.getElementById('update-progress')).display === 'none' ? null
          : document.getElementById('update-amount').textContent,
        notes: document.getElementById('update-notes-box').hidden ? null : document.getElementById('update-notes').textContent,
        preflight: document.getElementById('update-preflight').hidden ? null : document.getElementById('update-preflight').textContent})`;
      assert.deepEqual(await page.evaluate(panel), {message: '已是最新版本。', current: '1.2.0', latest: '—', buttons: ['检查更新'],
        progress: null, notes: null, preflight: null});

      await page.evaluate('document.getElementById("update-check").click()');
      await waitCommand('update\tcheck');
      await deliver({state: 'checking', message: '正在检查官方更新…'});
      assert.equal(await page.evaluate('document.getElementById("update-check").disabled'), true);
      const release = {latest: '1.3.0', available: true, bytes: 52428800, can_download: true,
        release_notes: '修复：长公式在阅读页的换行。\n新增：对话可附加文件和其他文献。'};
      await deliver({...release, state: 'available', message: '发现新版本。'});
      assert.equal(await page.evaluate('document.getElementById("notice").textContent'), '发现新版本。');
      assert.deepEqual(await page.evaluate(panel), {message: '发现新版本。', current: '1.2.0', latest: '1.3.0', buttons: ['检查更新', '下载更新'],
        progress: null, notes: release.release_notes, preflight: null});
      await shots(page, 'update-available');

      await page.evaluate('document.getElementById("update-download").click()');
      await waitCommand('update\tdownload');
      await deliver({...release, state: 'downloading', received: 15728640, message: '正在后台下载更新包…'});
      assert.deepEqual(await page.evaluate(panel), {message: '正在后台下载更新包…', current: '1.2.0', latest: '1.3.0', buttons: ['检查更新', '取消'],
        progress: '15.0 / 50.0 MB（30%）', notes: release.release_notes, preflight: null});
      await shots(page, 'update-downloading');
      await deliver({...release, state: 'verified', received: release.bytes, can_install: true, message: '补丁已校验，正在准备安装。'});

      // A chat turn still runs: the install waits and says what for.
      Object.assign(answers.script, {answer: '好的。', hold: true});
      await page.evaluate(`fetch('/api/chat', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({question: '你好', provider: 'online', online_model: 'm1'})}).then((r) => r.json())`);
      await page.waitFor(`fetch('/api/update/preflight').then((r) => r.json()).then((a) => !a.idle)`, 'the turn running');
      await page.evaluate('document.getElementById("update-install").click()');
      await page.waitFor('!document.getElementById("update-preflight").hidden', 'the preflight answer');
      assert.equal(await page.evaluate('document.getElementById("update-preflight").textContent'), '请等待以下任务结束后再安装：AI 对话。');
      assert.ok(!(await commands()).includes('update\tinstall'));
      await shots(page, 'update-preflight');
      await page.evaluate('document.getElementById("update-task-manager").click()');
      await waitCommand('system-task-manager');

      answers.letGo();
      const idle = await page.evaluate(`(async () => {
        for (let i = 0; i < 600; i++) {
          const answer = await fetch('/api/update/preflight').then((r) => r.json());
          if (answer.idle) return true;
          await new Promise((r) => setTimeout(r, 50));
        }
        return false;
      })()`);
      assert.equal(idle, true);
      await page.evaluate('document.getElementById("update-install").click()');
      await waitCommand('update\tinstall');
      assert.equal(await page.evaluate('document.getElementById("update-preflight").hidden'), true);
      await deliver({...release, state: 'preparing', received: release.bytes, message: '正在再次校验安装包并准备安全交接…'});
      await deliver({...release, state: 'installation_ready', received: release.bytes, message: '已校验，等待当前窗口安全退出后安装。'});
      assert.deepEqual((await page.evaluate(panel)).buttons, ['检查更新', '取消安装']);
      assert.equal(await page.evaluate('document.getElementById("update-check").disabled'), true);
      await shots(page, 'update-ready');
      await page.evaluate('document.getElementById("update-cancel").click()');
      await waitCommand('update\tcancel');
      await deliver({...release, state: 'verified', received: release.bytes, can_install: true, message: '已取消安装，可以继续编辑。'});
      assert.deepEqual((await page.evaluate(panel)).buttons, ['检查更新', '安装更新']);
      // A development run downloads and verifies, then installs from the website by hand.
      await deliver({...release, state: 'verified', received: release.bytes, message: '下载与 SHA-256 校验完成；开发运行模式请从官网手动安装。'});
      assert.deepEqual((await page.evaluate(panel)).buttons, ['检查更新', '打开官网']);
      await deliver({state: 'error', message: '更新服务器没有响应'});
      assert.deepEqual(await page.evaluate(panel), {message: '更新服务器没有响应', current: '1.2.0', latest: '—', buttons: ['检查更新'],
        progress: null, notes: null, preflight: null});
      await shots(page, 'update-error');
    }, {desktop: true});
  },
};

runScenario(scenarios, scenario);
