// A question asked in the chat view, in headless Chromium against the real worker server, answered
// by an online profile on a fake provider that streams its answer:
//   node chat_page_test.mjs <scenario> --worker <rovuqx-worker> --out <folder>
// Screenshots go into --out. Exit code 0 when the scenario passes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {launch, runScenario, scenarioArguments, startServer, tempFolder} from './browser.mjs';

const {args, scenario} = scenarioArguments();
const js = (value) => JSON.stringify(value);

// An OpenAI-compatible provider on 127.0.0.1 whose streamed answer stops after its first pieces
// until the test lets the rest go. (The turn writes a streamed piece only 0.04 s after the one
// before, so the pieces held back come after a pause.)
async function streamingProvider() {
  let letGo;
  const rest = new Promise((resolve) => { letGo = resolve; });
  const asked = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', async () => {
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.statusCode = 404;
        return res.end('{}');
      }
      asked.push(JSON.parse(body));
      res.setHeader('Content-Type', 'text/event-stream');
      const send = (delta, finish = null) =>
        res.write(`data: ${JSON.stringify({choices: [{delta, finish_reason: finish}]})}\n\n`);
      // Further apart than the turn's streaming writes, so that each piece reaches its status.
      const pause = () => new Promise((resolve) => setTimeout(resolve, 100));
      send({reasoning_content: '先看第二页。'});
      await pause();
      send({content: '第二页引用了第九行'});
      await pause();
      await rest;
      if (res.destroyed) return;
      send({content: ' [L1]。'}, 'stop');
      res.write(`data: ${JSON.stringify({choices: [], usage: {completion_tokens: 9}})}\n\ndata: [DONE]\n\n`);
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {base: `http://127.0.0.1:${server.address().port}/v1`, asked, letGo,
    close: () => { letGo(); server.closeAllConnections(); server.close(); }};
}

// The open paper: two source pages, the cited line on the second.
function writePaper(folder) {
  fs.mkdirSync(folder, {recursive: true});
  const english = path.join(folder, 'paper.en.md');
  fs.writeFileSync(english, ['<!-- source-page:1 -->', '', '# A Fixture Paper', '', 'The first page opens.', '',
    '<!-- source-page:2 -->', '', 'Second page text cites line nine.', ''].join('\n'));
  return english;
}

// The server, the browser and the page with the paper open in the chat view, the online profile
// chosen as the answer model.
async function withChat(run, {questions = 1} = {}) {
  const root = tempFolder('rovuqx-chat-page-');
  const provider = await streamingProvider();
  const server = await startServer(args.worker, root);
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(server.url);
    await page.waitFor('document.querySelectorAll("#tabs button").length === 4', 'the page to start');
    await page.evaluate(`fetch('/api/api-profiles', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: ${js(JSON.stringify({create: true, name: '本机模型', base_url: provider.base, model: 'm1', api_key: 'sk-test-key',
        make_default: true}))}}).then((r) => r.json())`);
    const english = writePaper(path.join(root, 'out'));
    await page.evaluate(`window.rovuOpenAssociated(${js(english)})`);
    await page.waitFor('document.querySelectorAll(".page-row").length === 2', 'the paper');
    await page.evaluate('document.querySelector("#tabs button[data-view=chat]").click()');
    const option = await page.waitFor(`Array.from(document.querySelectorAll('#chat-model option')).find((o) => o.value)?.value`,
        'the online profile among the answer models');
    await page.evaluate(`(() => {
      document.getElementById('chat-model').value = ${js(option)};
      document.getElementById('chat-question').value = '第二页说了什么？';
      document.getElementById('chat-send').click();
    })()`);
    // The first pieces are on the page while the provider holds the rest back.
    const streamed = await page.waitFor(
        'document.querySelector("#chat-log .streaming .content")?.textContent === "第二页引用了第九行" && document.getElementById("chat-cancel").hidden === false',
        'the streamed part of the answer');
    assert.equal(streamed, true);
    assert.equal(await page.evaluate('document.querySelector("#chat-log .streaming .thinking pre").textContent'), '先看第二页。');
    await run({page, provider, english, server});
    assert.deepEqual(page.errors, [], 'the page raised errors');
  } finally {
    provider.close();
    await browser.close();
    server.stop();
    fs.rmSync(root, {recursive: true, force: true});
  }
  assert.equal(provider.asked.length, questions);
  assert.equal(provider.asked[0].model, 'm1');
  assert.ok(JSON.stringify(provider.asked[0].messages).includes('Second page text cites line nine.'));
}

const conversation = (page, english) =>
  page.evaluate(`fetch('/api/conversation?' + new URLSearchParams({document: ${js(english)}})).then((r) => r.json())`);

const scenarios = {
  // The answer streams in, then stands in the conversation with its citation, and is saved.
  async ask() {
    await withChat(async ({page, provider, english}) => {
      await page.screenshot(path.join(args.out, 'chat-streaming.png'));
      provider.letGo();
      await page.waitFor('!document.querySelector("#chat-log .streaming") && document.querySelector("#chat-log .message.assistant a.citation")',
          'the answer with its citation');
      const shown = await page.evaluate(`({
        answer: document.querySelector('#chat-log .message.assistant .content').textContent.trim(),
        state: document.getElementById('chat-state').textContent,
        stop: document.getElementById('chat-cancel').hidden,
      })`);
      assert.deepEqual(shown, {answer: '第二页引用了第九行 [L1]。', state: '回答完成，共输出 9 个 token', stop: true});
      await page.screenshot(path.join(args.out, 'chat-answer.png'));
      const saved = await conversation(page, english);
      assert.deepEqual(saved.messages.map((m) => [m.role, m.content]),
          [['user', '第二页说了什么？'], ['assistant', '第二页引用了第九行 [L1]。']]);
    });
  },

  // Stopped while it streams: the page says so, and the question with the part of the answer that
  // came is kept, marked as partial.
  async stop() {
    await withChat(async ({page, english}) => {
      await page.evaluate('document.getElementById("chat-cancel").click()');
      await page.waitFor('document.getElementById("chat-state").textContent === "回答已停止" && !document.querySelector("#chat-log .streaming")',
          'the stopped answer');
      const shown = await page.evaluate(`({
        messages: Array.from(document.querySelectorAll('#chat-log .message'), (m) => m.querySelector('.content').textContent.trim()),
        partial: document.querySelector('#chat-log .message.assistant .partial')?.textContent ?? null,
        stop: document.getElementById('chat-cancel').hidden,
      })`);
      assert.deepEqual(shown, {messages: ['第二页说了什么？', '第二页引用了第九行'], partial: '回答已停止', stop: true});
      await page.screenshot(path.join(args.out, 'chat-stopped.png'));
      assert.deepEqual((await conversation(page, english)).messages.map((m) => [m.role, m.content, m.partial ?? false]),
          [['user', '第二页说了什么？', false], ['assistant', '第二页引用了第九行', true]]);
    });
  },

  // A turn that fails gives its question back to the box.
  async failed() {
    await withChat(async ({page, provider}) => {
      provider.close();  // the provider goes away mid-answer
      await page.waitFor('!document.querySelector("#chat-log .streaming")', 'the failed turn');
      const shown = await page.evaluate(`({
        box: document.getElementById('chat-question').value,
        messages: document.querySelectorAll('#chat-log .message').length,
      })`);
      assert.deepEqual(shown, {box: '第二页说了什么？', messages: 0});
      await page.screenshot(path.join(args.out, 'chat-failed.png'));
    });
  },
};

// The open conversation deleted from the history, after a confirmation, gives way to a new one:
// the next question and its answer are saved and come back after a reload.
scenarios.deleted = async () => {
  await withChat(async ({page, provider, english, server}) => {
    const answered = 'document.querySelector("#chat-log .message.assistant") && !document.querySelector("#chat-log .streaming")';
    provider.letGo();
    await page.waitFor(answered, 'the first answer');
    await page.evaluate('document.getElementById("history-scope").dispatchEvent(new Event("change"))');
    const open = '#history-list .history-item[data-kind=active]';
    await page.waitFor(`document.querySelector(${js(open)})`, 'the open conversation in the history');
    await page.evaluate(`Array.from(document.querySelectorAll(${js(open + ' button')})).find((b) => b.textContent === '删除').click()`);
    await page.waitFor('document.getElementById("confirm-dialog")?.open', 'the confirmation');
    await page.screenshot(path.join(args.out, 'chat-delete-open.png'));
    await page.evaluate('document.querySelector("#confirm-dialog button.confirm").click()');
    await page.waitFor(`!document.querySelector(${js(open)}) && !document.querySelector("#chat-log .message")`, 'a new conversation');

    await page.evaluate(`document.getElementById('chat-question').value = '第一页呢？'; document.getElementById('chat-send').click();`);
    await page.waitFor(answered, 'the second answer');
    assert.notEqual(await page.evaluate('document.getElementById("notice").dataset.kind'), 'error');
    const kept = [['user', '第一页呢？'], ['assistant', '第二页引用了第九行 [L1]。']];
    assert.deepEqual((await conversation(page, english)).messages.map((m) => [m.role, m.content]), kept);

    await page.goto(server.url);
    await page.waitFor('document.querySelectorAll("#tabs button").length === 4', 'the page to start again');
    await page.evaluate(`window.rovuOpenAssociated(${js(english)})`);
    await page.evaluate('document.querySelector("#tabs button[data-view=chat]").click()');
    await page.waitFor('document.querySelectorAll("#chat-log .message").length === 2', 'the conversation after a reload');
    await page.screenshot(path.join(args.out, 'chat-after-delete.png'));
  }, {questions: 2});
};

runScenario(scenarios, scenario);
