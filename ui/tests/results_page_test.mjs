// What a researcher meets day to day on the page, in headless Chromium against the real worker
// server: earlier results reopened after a reload and a restart of the server, a conversion's
// progress in words with the time it still needs, a PDF handed in by the desktop program waiting
// for its start, and the model choice of a passage translation:
//   node results_page_test.mjs <scenario> --worker <rovuqx-worker> --paper <page_paper> --out <folder>
// Screenshots at 1440×900 and 1280×720 go into --out. Exit code 0 when the scenario passes.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {launch, runScenario, scenarioArguments, startServer, tempFolder} from './browser.mjs';

const {args, scenario} = scenarioArguments();
const js = (value) => JSON.stringify(value);
const title = 'Demand Learning for Inventory Control';

// An OpenAI-compatible provider on 127.0.0.1 whose model answers each English word with "译文".
// While it holds, requests wait until the test lets them go, one at a time or all at once.
async function heldProvider({holding = false} = {}) {
  const waiting = [];
  const asked = [];
  let held = holding;
  const answer = (request, res) => {
    const content = String(request.messages.at(-1).content)
        .replace(/(\$[^$\n]+\$|ROVUKEEP\d{6}END)|[A-Za-z]+(?:['-][A-Za-z]+)*/g, (word, kept) => kept ?? '译文');
    if (request.stream) {
      res.setHeader('Content-Type', 'text/event-stream');
      res.write(`data: ${JSON.stringify({choices: [{delta: {content}, finish_reason: null}]})}\n\n`);
      return res.end(`data: ${JSON.stringify({choices: [{delta: {}, finish_reason: 'stop'}]})}\n\ndata: [DONE]\n\n`);
    }
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({choices: [{message: {role: 'assistant', content}, finish_reason: 'stop'}],
      usage: {completion_tokens: 3}}));
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.statusCode = 404;
        return res.end('{}');
      }
      const request = JSON.parse(body);
      asked.push(request);
      if (held) waiting.push(() => answer(request, res));
      else answer(request, res);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}/v1`,
    asked,
    waiting: () => waiting.length,
    releaseOne: () => waiting.shift()?.(),
    releaseAll() {
      held = false;
      while (waiting.length) waiting.shift()();
    },
    close() {
      this.releaseAll();
      server.closeAllConnections();
      server.close();
    },
  };
}

// The stand-in for the desktop program's web view: messages the page posts are recorded.
const webviewStub = `
  window.__posted = [];
  window.chrome = {webview: {postMessage(m) { window.__posted.push(m); }, addEventListener() {}}};`;

async function withPage(run, {desktop = false} = {}) {
  const root = tempFolder('rovuqx-results-page-');
  let server = await startServer(args.worker, root);
  const browser = await launch();
  try {
    const page = await browser.newPage();
    if (desktop) await page.beforeEachDocument(webviewStub);
    // A new server on the same data root, as after the desktop program restarted.
    const restart = async () => {
      const runtime = path.join(root, 'run', 'runtime.ini');
      server.stop();
      await page.waitFor(`fetch('/api/conversions').then(() => false, () => true)`, 'the server to end');
      fs.rmSync(runtime, {force: true});
      server = await startServer(args.worker, root);
      return server;
    };
    try {
      await run({page, server, root, restart});
    } catch (e) {
      // What the page showed when the scenario failed.
      await page.screenshot(path.join(args.out, `failed-${scenario}.png`)).catch(() => {});
      throw e;
    }
    assert.deepEqual(page.errors, [], 'the page raised errors');
  } finally {
    await browser.close();
    server.stop();
    fs.rmSync(root, {recursive: true, force: true});
  }
}

async function openMain(page, url) {
  await page.goto(url);
  await page.waitFor('document.querySelectorAll("#tabs button").length === 4', 'the page to start');
}

// The view as a person sees it in the two window sizes the page is made for.
async function shots(page, name) {
  for (const [width, height] of [[1440, 900], [1280, 720]]) {
    await page.call('Emulation.setDeviceMetricsOverride', {width, height, deviceScaleFactor: 1, mobile: false});
    await page.evaluate('new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))');
    await page.screenshot(path.join(args.out, `${name}-${width}x${height}.png`), {whole: false});
  }
}

const post = (page, route, body) => page.evaluate(`fetch(${js(route)}, {method: 'POST',
  headers: {'Content-Type': 'application/json'}, body: ${js(JSON.stringify(body))}}).then(async (r) => {
    const answer = await r.json();
    if (!r.ok) throw new Error(answer.error);
    return answer;
  })`);

// An online profile on the provider, and the translation step saved as `mode` ("online" on it).
async function useProvider(page, provider, mode) {
  const {profile} = await post(page, '/api/api-profiles', {create: true, name: '本机模型', base_url: provider.base,
    model: 'm1', api_key: 'sk-test-key', make_default: true});
  const steps = await page.evaluate('fetch("/api/model-steps").then((r) => r.json())');
  const stages = {...steps.settings.stages};
  stages.translation = mode === 'online' ? {mode: 'online', profile_id: profile.id, online_model: 'm1'} : {mode: 'auto'};
  await post(page, '/api/model-steps', {revision: steps.revision, stages});
  return profile;
}

function paper(root) {
  const pdf = path.join(root, 'demand.pdf');
  execFileSync(args.paper, [pdf, title]);
  return pdf;
}

const startConversion = (page, pdf, {translate = false} = {}) => page.evaluate(`
  document.querySelector('#tabs button[data-view=convert]').click();
  document.getElementById('convert-source').value = ${js(pdf)};
  document.getElementById('convert-translate').checked = ${translate};
  document.getElementById('convert-vision').checked = false;
  document.getElementById('convert-start-button').click();`);

const readerShows = (name) => `document.body.dataset.view === "reader" && document.getElementById("reader-title").textContent === ${js(name)}
  && document.querySelector(".page-row[data-page='2']")`;

// Waits for a condition of this process (the provider's), as the page's waits do for the page's.
async function until(condition, what) {
  const deadline = Date.now() + 60000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`waited in vain for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const scenarios = {
  // A conversion listed with its title, date and state, and opened from the list after a reload
  // and after the server was restarted; the reader and the chat name the paper, not its folder.
  async results() {
    await withPage(async ({page, server, root, restart}) => {
      const pdf = paper(root);
      await openMain(page, server.url);
      assert.equal(await page.waitFor('document.querySelector("#results-list .empty")?.textContent'), '还没有转换或翻译结果');
      // A reader with nothing open points to the earlier results.
      await page.evaluate('document.querySelector("#tabs button[data-view=reader]").click()');
      await shots(page, 'reader-empty');
      await page.evaluate('document.querySelector("#reader-empty button").click()');
      assert.equal(await page.evaluate('document.body.dataset.view'), 'convert');
      await startConversion(page, pdf);
      await page.waitFor(readerShows(title), 'the converted paper in the reader');

      const reopen = async (url, name) => {
        await openMain(page, url);
        const entry = await page.waitFor(`(() => {
          const item = document.querySelector('#results-list .result');
          return item && {title: item.querySelector('.result-title').textContent, meta: item.querySelector('.meta').textContent,
            items: document.querySelectorAll('#results-list .result').length};
        })()`, 'the earlier result');
        assert.equal(entry.title, title);
        assert.equal(entry.items, 1);
        assert.match(entry.meta, /^demand\.pdf · 转换 · .*\d.* · 已完成$/);
        await shots(page, `${name}-list`);
        await page.evaluate('document.querySelector("#results-list .result .open-result").click()');
        await page.waitFor(readerShows(title), 'the result reopened');
        assert.ok(fs.existsSync(await page.evaluate('document.getElementById("reader-source").textContent')));
        await shots(page, `${name}-reader`);
        await page.evaluate('document.querySelector("#tabs button[data-view=chat]").click()');
        assert.equal(await page.waitFor('document.getElementById("chat-paper").textContent'), `关于：${title}`);
      };
      await reopen(server.url, 'results-reloaded');
      const second = await restart();
      await reopen(second.url, 'results-restarted');
    });
  },

  // A conversion with translation through an online step whose model answers when the test lets
  // it: the progress names the phase and the unit, the time spent and the time the phase still
  // needs; the English draft can be read while it runs; the running list marks the job shown.
  async progress() {
    const provider = await heldProvider({holding: true});
    try {
      await withPage(async ({page, server, root}) => {
        const pdf = paper(root);
        await openMain(page, server.url);
        // The words for each kind of status the jobs write.
        const statuses = [
          [{state: 'queued'}, '排队中，等待开始'],
          [{state: 'running', phase: 'queued', message: '准备翻译选区'}, '排队中，等待开始'],
          [{state: 'running', phase: 'starting', message: '准备离线处理'}, '正在准备'],
          [{state: 'running', phase: 'extract', page: 3, page_completed: 2, page_total: 5, completed: 2, total: 5}, '正在提取第 3 / 5 页'],
          [{state: 'running', phase: 'recognize', message: '第 4 页：MinerU 核对行间公式 2/3', page_completed: 3, page_total: 5},
            '正在核对公式（第 4 / 5 页）'],
          [{state: 'running', phase: 'recognize', message: '识别页面区域 1 / 4', page_completed: 0, page_total: 2}, '正在识别第 1 / 2 页'],
          [{state: 'running', phase: 'waiting', message: '等待本地推理任务空闲，原有任务继续运行'}, '等待本地推理任务空闲'],
          [{state: 'running', phase: 'translate', completed: 7, total: 7, page_completed: 2, page_total: 2}, '正在翻译第 7 / 7 段'],
          [{state: 'running', phase: 'translate', completed: 0, total: 0}, '正在翻译'],
          [{state: 'completed_with_issues', phase: 'finished'}, '已完成（有待复核的问题）'],
          [{state: 'failed', phase: 'cancelled', message: '任务已取消'}, '已取消'],
          [{state: 'failed', phase: 'error', message: '找不到要转换的 PDF'}, '未完成'],
        ];
        assert.deepEqual(await page.evaluate(`import('/js/convert.js').then((m) => ${js(statuses.map(([s]) => s))}.map((s) => m.phaseWords(s).words))`),
            statuses.map(([, words]) => words));
        await useProvider(page, provider, 'online');
        await startConversion(page, pdf, {translate: true});
        const phase = 'document.querySelector("#convert-progress .phase")?.textContent';
        const total = Number((await page.waitFor(`/^正在翻译第 1 \\/ (\\d+) 段$/.exec(${phase})?.[1]`, 'the first unit')));
        assert.ok(total >= 2, `units: ${total}`);
        assert.match(await page.evaluate('document.querySelector("#convert-progress .times").textContent'),
            /^已用时 \d+ (秒|分 \d\d 秒) · 正在估算剩余时间$/);
        // The running list agrees with the job above it.
        const listed = await page.waitFor(`(() => {
          const items = Array.from(document.querySelectorAll('#running-jobs .running-job'));
          return items.length && items.map((i) => [i.dataset.current, i.querySelector('strong').textContent, i.textContent.includes('正在上方显示')]);
        })()`, 'the running list');
        assert.deepEqual(listed, [['true', 'demand.pdf', true]]);
        assert.ok(await page.evaluate('document.querySelector("#running-jobs .running-job .meta").textContent.startsWith("转换并翻译")'));
        assert.equal(await page.evaluate('document.getElementById("convert-job").textContent'), '转换并翻译：demand.pdf');

        // Units let go one at a time until the page can tell how long the rest will take.
        const left = `/^已用时 .+ · 翻译预计还需约 \\d+ (秒|分 \\d\\d 秒)$/.test(document.querySelector("#convert-progress .times")?.textContent)
          && /^正在翻译第 \\d+ \\/ ${total} 段$/.test(${phase})`;
        const statusReads = () => page.requests.filter((r) => r.url.includes('/api/conversions/status?')).length;
        for (let i = 0; !(await page.evaluate(left)); i++) {
          assert.ok(i < 40, 'no estimate of the time left');
          await until(() => provider.waiting() > 0, 'a request of the model');
          provider.releaseOne();
          // The next request held, and the page has read the status since.
          await until(() => provider.waiting() > 0, 'the next request of the model');
          const reads = statusReads();
          await until(() => statusReads() >= reads + 2, 'the page to read the status');
        }
        await shots(page, 'progress-translating');

        // The draft is readable before the job ends.
        await page.evaluate('document.getElementById("convert-draft").click()');
        await page.waitFor(`${readerShows(title)} && !document.getElementById("reader-draft").hidden`, 'the draft in the reader');
        assert.ok(await page.evaluate('document.querySelector(".page-row[data-page=\'2\'] .col.en").textContent.includes("Page 2 column 1 line 29 keeps its words.")'));
        await shots(page, 'progress-draft');

        provider.releaseAll();
        // The scripted model leaves a unit with escaped dollars short of its checks: an end with issues counts too.
        await page.waitFor('document.getElementById("convert-progress").dataset.state?.startsWith("completed")', 'the job to end');
        await page.waitFor(`${readerShows(title)} && document.getElementById("reader-draft").hidden
          && document.querySelector(".col.zh")?.textContent.includes("译文")`, 'the translated paper');
        await page.evaluate('document.querySelector("#tabs button[data-view=convert]").click()');
        const ended = await page.waitFor(`document.querySelector("#running-jobs .empty") && {
          phase: ${phase}, times: document.querySelector("#convert-progress .times").textContent,
          result: document.querySelector("#results-list .result .meta").textContent}`, 'the ended job');
        assert.match(ended.phase, /^已完成/);
        assert.match(ended.times, /^已用时 \d+ (秒|分 \d\d 秒)$/);
        assert.match(ended.result, /转换并翻译 · .* · 已完成/);
        await shots(page, 'progress-done');
      });
    } finally {
      provider.close();
    }
  },

  // A PDF the desktop program hands in fills the form and waits: the page range is set first,
  // and only the user's start converts it.
  async associated() {
    await withPage(async ({page, server, root}) => {
      const pdf = paper(root);
      const starts = () => page.requests.filter((r) => r.method === 'POST' && r.url.endsWith('/api/conversions')).length;
      for (const open of [(url) => `${url}&open=${encodeURIComponent(pdf)}&single=1`, (url) => url]) {
        await openMain(page, open(server.url));
        await page.waitFor('window.__posted.includes("documents-ready")');
        if (open(server.url) === server.url) {
          assert.equal(await page.evaluate(`window.rovuOpenAssociated(${js(pdf)})`), true);
        }
        const form = await page.waitFor(`document.getElementById("convert-source").value && {
          view: document.body.dataset.view, source: document.getElementById("convert-source").value,
          notice: document.getElementById("notice").textContent,
          focused: document.activeElement.id}`, 'the filled form');
        assert.deepEqual(form, {view: 'convert', source: pdf, focused: 'convert-start-button',
          notice: '已填入 demand.pdf，请确认页范围和选项后点击“开始转换”'});
        assert.equal(starts(), 0, 'nothing starts before the user does');
      }
      await page.evaluate(`document.getElementById('convert-end').value = 1;
        document.getElementById('convert-translate').checked = false;
        document.getElementById('convert-vision').checked = false;`);
      await shots(page, 'associated-form');
      await page.evaluate('document.getElementById("convert-start-button").click()');
      await page.waitFor(`document.body.dataset.view === "reader" && document.getElementById("reader-title").textContent === ${js(title)}`,
          'the first page converted');
      assert.equal(starts(), 1);
      assert.deepEqual(await page.evaluate('Array.from(document.querySelectorAll(".page-row"), (r) => r.dataset.page).filter((p) => p > 0)'), ['1']);
    }, {desktop: true});
  },

  // A passage's model can be chosen while the saved step is automatic, and the result names the
  // model that translated; a step the settings fixed is named instead of offering a choice it
  // would override.
  async passage() {
    const provider = await heldProvider();
    try {
      await withPage(async ({page, server, root}) => {
        await openMain(page, server.url);
        const profile = await useProvider(page, provider, 'auto');
        const folder = path.join(root, 'out');
        fs.mkdirSync(folder);
        fs.writeFileSync(path.join(folder, 'paper.en.md'), ['<!-- source-page:1 -->', '', `# ${title}`, '',
          'Demand is learned from censored sales.', ''].join('\n'));
        // The document is open; the choice (or the fixed step's name) is drawn once its settings are read.
        const translate = async (choose) => {
          await page.waitFor(`${js(choose)} === null ? document.getElementById("passage-fixed")
            : document.querySelector("#passage-model option[value='online:${profile.id}']")`, 'the passage model choice');
          if (choose) await page.evaluate(`document.getElementById('passage-model').value = ${js(choose)}`);
          await page.evaluate(`(() => {
            const range = document.createRange();
            range.selectNodeContents(document.querySelector('.col.en [data-line="4"]'));
            getSelection().removeAllRanges();
            getSelection().addRange(range);
          })()`);
          await page.waitFor('!document.getElementById("passage-translate").hidden', 'the passage button');
          await page.evaluate('document.getElementById("passage-translate").click()');
          return page.waitFor(`document.querySelector("#passage-result .translation")?.textContent.trim() && {
            translation: document.querySelector("#passage-result .translation").textContent.trim(),
            model: document.querySelector("#passage-result .translator").textContent}`, 'the passage translation');
        };
        await page.evaluate(`window.rovuOpenAssociated(${js(path.join(folder, 'paper.en.md'))})`);
        const options = await page.waitFor(`(() => {
          const s = document.getElementById("passage-model");
          return s && s.options.length === 3 && Array.from(s.options, (o) => o.textContent);
        })()`, 'the choices');
        assert.deepEqual(options, ['自动（按当前模型来源）', '本地模型', '在线：本机模型 · m1']);
        const chosen = await translate(`online:${profile.id}`);
        assert.deepEqual(chosen, {translation: '译文 译文 译文 译文 译文 译文.', model: '翻译模型：在线模型 m1（本机模型）'});
        await shots(page, 'passage-chosen');

        // The step fixed in the settings: named, with no choice to make.
        await useProvider(page, provider, 'online');
        await page.evaluate(`window.rovuOpenAssociated(${js(path.join(folder, 'paper.en.md'))})`);
        const fixed = await translate(null);
        assert.equal(fixed.model, '翻译模型：在线模型 m1（本机模型）');
        assert.equal(await page.evaluate('document.getElementById("passage-model")'), null);
        assert.equal(await page.evaluate('document.getElementById("passage-fixed").textContent'),
            '选区翻译使用设置中“连续 Markdown 翻译”步骤所选的在线模型 m1（本机模型）。');
        await shots(page, 'passage-fixed');
      });
    } finally {
      provider.close();
    }
    assert.ok(provider.asked.length >= 2);
  },
};

// The reader's ways about a paper: its outline from the headings, a jump to a page, tables drawn
// with their rules, review entries named in words with no install path in them.
scenarios.outline = async () => {
  await withPage(async ({page, server, root}) => {
    const folder = path.join(root, 'out');
    fs.mkdirSync(folder);
    const filler = Array.from({length: 40}, (_, i) => `Filler paragraph ${i} keeps the page long.\n`).join('\n');
    fs.writeFileSync(path.join(folder, 'paper.en.md'), [`# ${title}`, '', '<!-- source-page:1 -->', '', '## 1 Introduction', '',
      filler, '', '<!-- source-page:2 -->', '', '## 2 Model', '', '### 2.1 Demand', '', '| Period | Demand |', '| --- | --- |',
      '| 1 | 12 |', '| 2 | 15 |', '', filler, '', '<!-- source-page:3 -->', '', '## 3 Results', '', 'The end.', ''].join('\n'));
    const model = path.join(root, 'install', 'models', 'Qwen3-0.6B');
    fs.writeFileSync(path.join(folder, 'review.json'), JSON.stringify({source: '/nowhere/demand.pdf', issues: [
      {page: 2, type: 'formula-disagreement', detail: '两次识别的公式不一致，请对照原图核对。'},
      {page: 0, type: 'step-skipped', step: 'formula_review', detail: `未找到公式复核模型：${model}/config.json，已跳过。`},
      {page: 3, type: 'some-new-kind', detail: '需人工核对。'}]}));
    await openMain(page, server.url);
    await page.evaluate(`window.rovuOpenAssociated(${js(path.join(folder, 'paper.en.md'))})`);
    await page.waitFor(`document.getElementById("reader-title").textContent === ${js(title)} && document.querySelectorAll("#reader-outline li").length`,
        'the paper');
    const shown = await page.evaluate(`({
      outline: Array.from(document.querySelectorAll('#reader-outline li'), (li) => li.className + ' ' + li.textContent),
      pages: Array.from(document.querySelectorAll('#page-jump option'), (o) => o.textContent),
      rule: getComputedStyle(document.querySelector('.col td')).borderTopStyle,
      entries: Array.from(document.querySelectorAll('#review-list .issue'), (i) => i.textContent.trim()),
    })`);
    assert.deepEqual(shown, {
      outline: [`level-1 ${title}`, 'level-2 1 Introduction', 'level-2 2 Model', 'level-3 2.1 Demand', 'level-2 3 Results'],
      pages: ['跳到页…', '第 1 页', '第 2 页', '第 3 页'],
      rule: 'solid',
      entries: ['第 2 页 · 公式两次识别不一致 两次识别的公式不一致，请对照原图核对。',
        '全文 · 步骤未运行 未找到公式复核模型：config.json，已跳过。', '第 3 页 · 待复核 需人工核对。'],
    });
    await page.evaluate(`const jump = document.getElementById('page-jump'); jump.value = '2'; jump.dispatchEvent(new Event('change'));`);
    await page.waitFor(`Math.abs(document.querySelector('.page-row[data-page="2"]').getBoundingClientRect().top) < 2`, 'page 2 at the top');
    await shots(page, 'reader-outline-page2');
    await page.evaluate(`Array.from(document.querySelectorAll('#reader-outline button')).find((b) => b.textContent === '3 Results').click()`);
    await page.waitFor(`(() => {
      const r = Array.from(document.querySelectorAll('.col h2')).find((x) => x.textContent === '3 Results').getBoundingClientRect();
      return scrollY > 0 && r.top >= 0 && r.bottom <= innerHeight;
    })()`, 'the heading in view');
  });
};

runScenario(scenarios, scenario);
