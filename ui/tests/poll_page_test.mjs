// Every end of every job the page follows, in headless Chromium against the real worker server
// whose workers are fake_worker.mjs (each plays the end its job names):
//   node poll_page_test.mjs <trial|passage|conversion|chat> --worker <rovuqx-worker> --out <folder>
// For each end state of the kind: the page stops polling, shows the result or the reason, and
// takes the cancel button away. Screenshots go into --out.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {launch, runScenario, scenarioArguments, startServer, tempFolder} from './browser.mjs';

const {args, scenario} = scenarioArguments();
const js = (value) => JSON.stringify(value);
const fakeWorker = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fake_worker.mjs');

async function withPage(run) {
  const root = tempFolder('rovuqx-poll-page-');
  const server = await startServer(args.worker, root, {ROVUQX_WORKER: fakeWorker});
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(server.url);
    await page.waitFor('document.querySelectorAll("#tabs button").length === 4', 'the page to start');
    await run({page, root});
    assert.deepEqual(page.errors, [], 'the page raised errors');
  } finally {
    await browser.close();
    server.stop();
    fs.rmSync(root, {recursive: true, force: true});
  }
}

const post = (page, route, body) => page.evaluate(`fetch(${js(route)}, {method: 'POST',
  headers: {'Content-Type': 'application/json'}, body: ${js(JSON.stringify(body))}}).then((r) => r.json())`);

// An online profile: the trial and the chat choose it (its service is never asked: the workers are fake).
const addProfile = (page) => post(page, '/api/api-profiles',
    {create: true, name: '本机模型', base_url: 'http://127.0.0.1:9/v1', model: 'm1', api_key: 'sk-test-key', make_default: true});

// The translation step saved as online on that profile: the trial, a passage and a Markdown file
// need a translation model, and none is installed.
async function translateOnline(page) {
  await addProfile(page);
  const {profiles} = await page.evaluate('fetch("/api/api-profiles").then((r) => r.json())');
  const {revision} = await page.evaluate('fetch("/api/model-steps").then((r) => r.json())');
  const saved = await post(page, '/api/model-steps',
      {revision, stages: {translation: {mode: 'online', profile_id: profiles[0].id, online_model: 'm1'}}});
  assert.ok(saved.revision && saved.revision !== revision, JSON.stringify(saved));
}

const statusReads = (page, route) => page.requests.filter((r) => r.url.includes(`${route}/status?`)).length;

// Runs each case: `begin` starts the job, `settled` is the page expression that holds once the
// page shows the case's end, `shown` reads what the page shows, compared with `expected`. The
// poll must then be over: no status read follows in the time of several poll intervals.
// `focus` names the part of the page the screenshot shows in the window.
async function runCases(page, {route, cases, begin, settled, shown, before = () => {}, focus = 'main'}) {
  for (const c of cases) {
    await before(c);
    await begin(c);
    if (c.state === 'cancelled') await c.cancel();
    await page.waitFor(settled(c), `the end "${c.state}" of ${route}`);
    const reads = statusReads(page, route);
    assert.ok(reads > 0, `${c.state}: the page polled`);
    await page.evaluate(`document.querySelector(${js(focus)}).scrollIntoView({block: 'start'})`);
    await page.screenshot(path.join(args.out, `poll-${scenario}-${route.split('/').pop()}-${c.state}.png`), {whole: false});
    assert.deepEqual(await page.evaluate(shown), c.expected, c.state);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(statusReads(page, route), reads, `${c.state}: the poll has ended`);
  }
}

const scenarios = {
  // The trial on the settings page, for the online choice of the translation step.
  async trial() {
    await withPage(async ({page}) => {
      await translateOnline(page);
      await page.evaluate('document.querySelector("#tabs button[data-view=settings]").click()');
      await page.waitFor('document.querySelector(\'#model-steps .stage[data-stage="translation"] select.mode\')?.value === "online"',
          'the settings with the online step');
      const cancel = async () => {
        await page.waitFor('!document.getElementById("trial-cancel").hidden && document.querySelector(".trial .state").dataset.state === "running"',
            'the running trial');
        await page.evaluate('document.getElementById("trial-cancel").click()');
      };
      const outputs = (candidate, raw) => [['候选译文', candidate], ['模型原始输出', raw]];
      const cases = [
        {state: 'completed', expected: {state: '试译完成，已通过公式、数字与结构检查；术语与语义仍需对照原文判断',
          translation: '供应链的成本很低。', outputs: []}},
        {state: 'rejected', expected: {state: '试译未通过检查：译文缺少原文中的数字：3', translation: null,
          outputs: outputs('供应链的成本很低', '<think>\n</think>\n供应链的成本很低')}},
        {state: 'failed', expected: {state: '无法加载本地模型：权重文件不完整', translation: null, outputs: []}},
        {state: 'cancelled', cancel, expected: {state: '本次试译已取消，原有任务不受影响', translation: null, outputs: []}},
        {state: 'interrupted', expected: {state: '试译工作进程已停止，可重新试译', translation: null, outputs: []}},
      ];
      for (const c of cases) c.expected = {...c.expected, cancel: true, model: '试译模型：m1', end: c.state};
      await runCases(page, {
        route: '/api/translation-tests',
        cases,
        focus: '.trial',
        begin: (c) => page.evaluate(`document.getElementById('trial-text').value = ${js(c.state)};
          document.getElementById('trial-start').click();`),
        settled: (c) => `document.querySelector(".trial .state").dataset.state === ${js(c.state)} && document.getElementById("trial-cancel").hidden`,
        shown: `({
          state: document.querySelector('.trial .state').textContent,
          translation: document.querySelector('#trial-result pre.translation')?.textContent ?? null,
          outputs: Array.from(document.querySelectorAll('#trial-result .output'), (o) => [o.querySelector('h5').textContent, o.querySelector('pre').textContent]),
          cancel: document.getElementById('trial-cancel').hidden,
          model: document.getElementById('trial-model').textContent,
          end: document.querySelector('.trial .state').dataset.state,
        })`,
      });
    });
  },

  // A passage selected in the reader: each paragraph of the file names the end its job plays.
  async passage() {
    await withPage(async ({page, root}) => {
      await translateOnline(page);
      const file = path.join(root, 'passages.md');
      fs.writeFileSync(file, ['completed', 'failed', 'cancelled', 'interrupted'].join('\n\n') + '\n');
      await page.evaluate(`window.rovuOpenAssociated(${js(file)})`);
      await page.waitFor('document.querySelectorAll(".col.single p").length === 4', 'the passages');
      const cases = [
        {state: 'completed', expected: {state: '选区翻译完成，全部译段通过完整性检查', translation: '供应链的成本很低。'}},
        {state: 'failed', expected: {state: '选区翻译未完成，未返回混合译文：模型没有返回译文', translation: ''}},
        {state: 'cancelled', expected: {state: '选区翻译已取消', translation: ''},
          cancel: async () => {
            await page.waitFor('document.querySelector("#passage-result .state")?.textContent === "开始翻译选区，完整性检查后显示结果"',
                'the running passage');
            await page.evaluate('Array.from(document.querySelectorAll("#passage-result button")).find((b) => b.textContent === "取消").click()');
          }},
        {state: 'interrupted', expected: {state: '选区翻译进程已停止，请重新翻译', translation: ''}},
      ];
      for (const c of cases) c.expected = {...c.expected, cancel: true};
      const ends = {completed: '选区翻译完成', failed: '选区翻译未完成', cancelled: '选区翻译已取消', interrupted: '选区翻译进程已停止'};
      await runCases(page, {
        route: '/api/selection-translations',
        cases,
        focus: '#passage-result',
        begin: (c) => page.evaluate(`(() => {
          const p = Array.from(document.querySelectorAll('.col.single p')).find((e) => e.textContent === ${js(c.state)});
          const range = document.createRange();
          range.selectNodeContents(p);
          getSelection().removeAllRanges();
          getSelection().addRange(range);
          document.getElementById('passage-translate').click();
        })()`),
        settled: (c) => `document.querySelector("#passage-result .state")?.textContent.startsWith(${js(ends[c.state])}) &&
          document.querySelector("#passage-result .translation") && (${c.state !== 'completed'} || document.querySelector("#passage-result .translation").textContent.trim())`,
        shown: `({
          state: document.querySelector('#passage-result .state').textContent,
          translation: document.querySelector('#passage-result .translation').textContent.trim(),
          cancel: document.querySelector('#passage-result button').hidden,
        })`,
      });
    });
  },

  // Conversions through the form, then Markdown-file translations: each file's name is its end.
  async conversion() {
    await withPage(async ({page, root}) => {
      await translateOnline(page);
      const cancelWhenRunning = (progress, button, message) => async () => {
        await page.waitFor(`document.getElementById(${js(progress)}).textContent.includes(${js(message)})`, 'the running job');
        await page.evaluate(`document.getElementById(${js(button)}).click()`);
      };
      const toConvert = () => page.evaluate('document.querySelector("#tabs button[data-view=convert]").click()');
      const opened = {view: 'reader', title: 'A Converted Paper'};
      // The phase in words, then the job's own message.
      const stays = (phase, message) => ({view: 'convert', progress: [phase, message], cancel: true, read: true});
      const conversions = [
        {state: 'completed', expected: {...opened, issues: ['没有待复核的问题']}},
        {state: 'completed_with_issues', expected: {...opened, issues: ['第 1 页 · 公式无法渲染 已拦截不能渲染的 LaTeX，保留来源供复核']}},
        {state: 'failed', expected: stays('未完成', '无法打开 PDF：文件已损坏')},
        // A stopped conversion ends "failed", as the server records it.
        {state: 'cancelled', cancel: cancelWhenRunning('convert-progress', 'convert-cancel', '正在识别第 1 页'), expected: stays('已取消', '任务已取消')},
      ];
      const endOfConversion = (c) => c.expected.view === 'reader'
        ? 'document.body.dataset.view === "reader" && document.querySelector("#reader-pages h1")'
        : `document.querySelector("#convert-progress .phase")?.textContent === ${js(c.expected.progress[0])} && document.getElementById("convert-cancel").disabled`;
      await runCases(page, {
        route: '/api/conversions',
        cases: conversions,
        before: toConvert,
        begin: (c) => {
          const pdf = path.join(root, `${c.state}.pdf`);
          fs.writeFileSync(pdf, '%PDF-1.4\n');
          return page.evaluate(`document.getElementById('convert-source').value = ${js(pdf)};
            document.getElementById('convert-translate').checked = false;
            document.getElementById('convert-vision').checked = false;
            document.getElementById('convert-start-button').click();`);
        },
        settled: endOfConversion,
        shown: `document.body.dataset.view === 'reader'
          ? {view: 'reader', title: document.querySelector('#reader-pages h1').textContent,
             issues: Array.from(document.querySelectorAll('#review-list li'), (li) => li.textContent.trim())}
          : {view: document.body.dataset.view,
             progress: ['.phase', '.detail'].map((part) => document.querySelector('#convert-progress ' + part)?.textContent),
             cancel: document.getElementById('convert-cancel').disabled, read: document.getElementById('convert-read').hidden}`,
      });

      const markdown = [
        {state: 'completed', expected: {view: 'reader', zh: '供应链的成本很低。'}},
        {state: 'failed', expected: {view: 'convert', progress: '未完成 · translation_chunk_chars 必须是正整数，当前为 0', cancel: true}},
        {state: 'cancelled', cancel: cancelWhenRunning('markdown-progress', 'markdown-cancel', '正在翻译第 1 段'),
          expected: {view: 'convert', progress: '已取消 · 任务已取消', cancel: true}},
      ];
      await runCases(page, {
        route: '/api/markdown-translations',
        cases: markdown,
        before: toConvert,
        begin: (c) => {
          const file = path.join(root, 'notes', `${c.state}.md`);
          fs.mkdirSync(path.dirname(file), {recursive: true});
          fs.writeFileSync(file, '# Notes\n\nThe supply chain is cheap.\n');
          return page.evaluate(`document.getElementById('markdown-source').value = ${js(file)};
            document.getElementById('markdown-start').click();`);
        },
        settled: (c) => c.expected.view === 'reader'
          ? 'document.body.dataset.view === "reader" && document.querySelector(".col.zh")?.textContent.includes("供应链")'
          : `document.getElementById("markdown-progress").textContent === ${js(c.expected.progress)} && document.getElementById("markdown-cancel").hidden`,
        shown: `document.body.dataset.view === 'reader'
          ? {view: 'reader', zh: document.querySelector('.col.zh p').textContent.trim()}
          : {view: document.body.dataset.view, progress: document.getElementById('markdown-progress').textContent,
             cancel: document.getElementById('markdown-cancel').hidden}`,
      });
    });
  },

  // Chat turns answered by an online profile: a full answer is kept, a stopped one kept as far as
  // it came, and the question of a failed or interrupted turn goes back into the box.
  async chat() {
    await withPage(async ({page, root}) => {
      await addProfile(page);
      const english = path.join(root, 'out', 'paper.en.md');
      fs.mkdirSync(path.dirname(english), {recursive: true});
      fs.writeFileSync(english, '<!-- source-page:1 -->\n\n# A Fixture Paper\n\nThe first page opens.\n');
      await page.evaluate(`window.rovuOpenAssociated(${js(english)})`);
      await page.waitFor('document.querySelectorAll(".page-row").length === 1', 'the paper');
      await page.evaluate('document.querySelector("#tabs button[data-view=chat]").click()');
      const option = await page.waitFor(`Array.from(document.querySelectorAll('#chat-model option')).find((o) => o.value)?.value`,
          'the online profile among the answer models');
      await page.evaluate(`document.getElementById('chat-model').value = ${js(option)}`);
      const answers = [];
      const cases = [
        {state: 'completed', message: '回答完成，共输出 9 个 token', kept: ['这是完整的回答。', false]},
        {state: 'failed', message: '在线模型服务不可用：HTTP 503', box: 'failed'},
        {state: 'cancelled', message: '回答已停止', kept: ['部分回答', true],
          cancel: async () => {
            await page.waitFor('document.querySelector("#chat-log .streaming .content")?.textContent === "部分回答" && !document.getElementById("chat-cancel").hidden',
                'the streaming answer');
            await page.evaluate('document.getElementById("chat-cancel").click()');
          }},
        {state: 'interrupted', message: '对话进程意外停止，回答已中断，请重新提问', box: 'interrupted'},
      ];
      for (const c of cases) {
        if (c.kept) answers.push(c.kept);
        c.expected = {state: c.message, stop: true, box: c.box ?? '', answers: answers.slice()};
      }
      await runCases(page, {
        route: '/api/chat',
        cases,
        before: () => page.evaluate('document.getElementById("chat-question").value = ""'),
        begin: (c) => page.evaluate(`document.getElementById('chat-question').value = ${js(c.state)};
          document.getElementById('chat-send').click();`),
        settled: (c) => `document.getElementById("chat-state").textContent === ${js(c.message)} && !document.querySelector("#chat-log .streaming")`,
        shown: `({
          state: document.getElementById('chat-state').textContent,
          stop: document.getElementById('chat-cancel').hidden,
          box: document.getElementById('chat-question').value,
          answers: Array.from(document.querySelectorAll('#chat-log .message.assistant'),
              (m) => [m.querySelector('.content').textContent.trim(), Boolean(m.querySelector('.partial'))]),
        })`,
      });
    });
  },
};

runScenario(scenarios, scenario);
