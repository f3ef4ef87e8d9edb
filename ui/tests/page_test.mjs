// The web page in headless Chromium against the real worker server:
//   node page_test.mjs <scenario> --worker <rovuqx-worker> --paper <page_paper> --checker <folder> --out <folder>
// Each scenario starts its own server (with its own data root) and browser; screenshots of the
// views go into --out. Exit code 0 when the scenario passes.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import {launch, runScenario, scenarioArguments, startServer, tempFolder} from './browser.mjs';

const {args, scenario} = scenarioArguments();

// A page image of the fixture folder: a small grey PNG.
const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAACgAAAA4CAIAAAAASi2hAAAAN0lEQVR4nO3NQQkAAAgEsOufzQpWMIMxBBnsv1TPiYjFYrFYLBaLxWKxWCwWi8VisVgsFos/xQtvgKqLegcGzQAAAABJRU5ErkJggg==', 'base64');

// A conversion's output folder as the job leaves it after the math check: an accepted formula
// kept, a rejected one replaced by the job's note and listed in review.json.
const note = '（公式识别待复核，见原 PDF 第 1 页）';
function writeFixture(folder, {english, chinese, source = '/nowhere/paper.pdf'} = {}) {
  fs.mkdirSync(folder, {recursive: true});
  fs.writeFileSync(path.join(folder, 'paper.en.md'), english ?? [
    '<!-- source-page:1 -->', '', '# A Fixture Paper', '', 'The ratio $x^{2}+y$ stays here.', '',
    `A broken ${note} formula.`, '', '$$', '\\frac{a}{b}', '$$', '',
    '<!-- source-page:2 -->', '', 'Second page text cites line nine.', ''].join('\n'));
  fs.writeFileSync(path.join(folder, 'paper.zh.md'), chinese ?? [
    '<!-- source-page:1 -->', '', '# 示例论文', '', '比值 $x^{2}+y$ 保持不变。', '', `损坏的${note}公式。`, '',
    '<!-- source-page:2 -->', '', '第二页正文。', ''].join('\n'));
  fs.writeFileSync(path.join(folder, 'review.json'), JSON.stringify({source, pages: 2, issues: [
    {page: 1, type: 'math-syntax-blocked', image: null,
      detail: '已拦截不能渲染的 LaTeX，保留来源供复核：Undefined control sequence \\notacommand',
      raw_latex_file: 'invalid-math-p001-000.tex'}]}));
  fs.writeFileSync(path.join(folder, 'page-001.png'), png);
  fs.writeFileSync(path.join(folder, 'page-002.png'), png);
}

// The stand-in for the desktop program's web view: messages the page posts are recorded.
const webviewStub = `
  window.__posted = [];
  window.chrome = {webview: {
    postMessage(m) {
      window.__posted.push(m);
      if (m === 'print-ready' || m === 'print-ready-long') {
        window.__atReady = {
          pending: document.querySelectorAll('.math:not([data-done])').length,
          typeset: document.querySelectorAll('.math[data-done="ok"]').length,
          images: Array.from(document.images).every((i) => i.complete && i.naturalWidth > 0),
        };
      }
    },
    addEventListener(type, listener) {
      if (type === 'message') (window.__listeners ||= []).push(listener);
    },
  }};
  window.__deliver = (data) => (window.__listeners || []).forEach((listener) => listener({data}));`;

const js = (value) => JSON.stringify(value);

// A grey PNG of the given size, such as a conversion's crop of a wide figure.
function greyPng(width, height) {
  const crcTable = Array.from({length: 256}, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const framed = Buffer.alloc(body.length + 8);
    framed.writeUInt32BE(data.length, 0);
    body.copy(framed, 4);
    framed.writeUInt32BE(crc(body), body.length + 4);
    return framed;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 0, 0, 0, 0], 8);  // 8-bit greyscale
  const rows = Buffer.alloc((width + 1) * height, 0xb0);
  for (let y = 0; y < height; y++) rows[y * (width + 1)] = 0;  // no filter
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

async function withPage(run, {desktop = false} = {}) {
  const root = tempFolder('rovuqx-page-');
  const server = await startServer(args.worker, root);
  const browser = await launch();
  try {
    const page = await browser.newPage();
    if (desktop) await page.beforeEachDocument(webviewStub);
    await run({page, server, root, browser});
    assert.deepEqual(page.errors, [], 'the page raised errors');
  } finally {
    await browser.close();
    server.stop();
    fs.rmSync(root, {recursive: true, force: true});
  }
}

async function openMain(page, server) {
  await page.goto(server.url);
  await page.waitFor('document.querySelectorAll("#tabs button").length === 4', 'the page to start');
}

const shot = (page, name) => page.screenshot(path.join(args.out, `${name}.png`));

const scenarios = {
  // A generated paper converted through the page's form, then read; the secret never stays where
  // page script or a later reader could take it.
  async convert() {
    await withPage(async ({page, server, root, browser}) => {
      const pdf = path.join(root, 'paper.pdf');
      execFileSync(args.paper, [pdf]);
      await openMain(page, server);
      const kept = await page.evaluate(`[location.href, document.cookie, localStorage.length, sessionStorage.length,
        performance.getEntries().some((e) => e.name.includes(${js(server.token)}))]`);
      assert.deepEqual(kept, [server.origin + '/', '', 0, 0, false]);
      const {entries} = await page.call('Page.getNavigationHistory');
      assert.deepEqual(entries.map((e) => e.url).filter((url) => url.includes(server.token)), []);
      await page.evaluate(`
        document.getElementById('convert-source').value = ${js(pdf)};
        document.getElementById('convert-translate').checked = false;
        document.getElementById('convert-vision').checked = false;
        const start = document.getElementById('convert-start-button');
        start.click();
        start.click();  // a double click starts one job`);
      assert.equal(await page.evaluate('document.getElementById("convert-start-button").disabled'), true);
      await page.waitFor('document.getElementById("convert-progress").textContent', 'progress');
      await shot(page, 'convert');
      await page.waitFor('document.body.dataset.view === "reader" && document.querySelectorAll(".page-row").length === 2',
          'the converted paper in the reader');
      const read = await page.evaluate(`({
        pages: Array.from(document.querySelectorAll('.page-row'), (r) => r.dataset.page),
        markers: Array.from(document.querySelectorAll('.page-marker'), (m) => m.textContent),
        last: document.querySelector('.page-row[data-page="2"]').textContent.includes('Page 2 column 1 line 29 keeps its words.'),
        progress: document.getElementById('convert-progress').dataset.state,
      })`);
      assert.deepEqual(read, {pages: ['1', '2'], markers: ['第 1 页', '第 2 页'], last: true, progress: 'completed'});
      await shot(page, 'reader-converted');
      const starts = page.requests.filter((r) => r.method === 'POST' && r.url === `${server.origin}/api/conversions`);
      assert.equal(starts.length, 1);
      // A refused start leaves the button usable and no earlier job's progress on the line.
      await page.evaluate(`document.querySelector('#tabs button[data-view=convert]').click();
        document.getElementById('convert-source').value = ${js(path.join(root, 'absent.pdf'))};
        document.getElementById('convert-start-button').click();`);
      await page.waitFor('document.getElementById("notice").dataset.kind === "error" && !document.getElementById("convert-start-button").disabled',
          'the refused start');
      assert.equal(await page.evaluate('document.getElementById("convert-progress").textContent'), '');
      await shot(page, 'convert-refused');
      // The error gives way once a later action succeeds.
      await page.evaluate(`Array.from(document.querySelectorAll('#convert-view button')).find((b) => b.textContent === '刷新').click()`);
      await page.waitFor('document.getElementById("notice").dataset.kind !== "error"', 'the error notice cleared');
      // The browser's cache holds no answer that carries the secret (its history keeps only the
      // redirected address, checked above).
      await browser.stop();
      const cache = path.join(browser.profile, 'Default', 'Cache');
      assert.ok(fs.readdirSync(cache, {recursive: true}).length > 0, 'the cache is in use');
      const holding = [];
      const walk = (folder) => {
        for (const entry of fs.readdirSync(folder, {withFileTypes: true})) {
          const file = path.join(folder, entry.name);
          if (entry.isDirectory()) walk(file);
          else if (entry.isFile() && fs.readFileSync(file).includes(server.token)) holding.push(path.relative(browser.profile, file));
        }
      };
      walk(cache);
      assert.deepEqual(holding, []);
    });
  },

  // A formula the checker accepted renders; one it rejected shows as the job marked it, with its
  // review entry and the page image; untrusted Markdown never runs script.
  async math() {
    await withPage(async ({page, server, root}) => {
      const folder = path.join(root, 'out');
      writeFixture(folder);
      await openMain(page, server);
      await page.evaluate(`window.rovuOpenAssociated(${js(path.join(folder, 'paper.en.md'))})`);
      await page.waitFor('document.querySelectorAll(".math[data-done]").length === 3', 'the formulas typeset');
      const shown = await page.evaluate(`({
        rendered: Array.from(document.querySelectorAll('.math'), (m) => m.dataset.done + ':' + Boolean(m.querySelector('mjx-container svg'))),
        note: document.querySelector('.col.en').textContent.includes(${js(note)}),
        zh: document.querySelector('.col.zh').textContent.includes(${js(note)}),
        issues: Array.from(document.querySelectorAll('#review-list .issue'), (i) => i.dataset.type),
      })`);
      assert.deepEqual(shown, {rendered: ['ok:true', 'ok:true', 'ok:true'], note: true, zh: true, issues: ['math-syntax-blocked']});
      await page.evaluate('document.querySelector("#review-list .issue button").click()');
      await page.waitFor('Array.from(document.querySelectorAll("#page-image img")).some((i) => i.complete && i.naturalWidth === 40)',
          'the page image of the issue');
      await shot(page, 'reader-math');

      // Raw HTML, script links, TeX links and images from elsewhere in a paper stay inert: the page
      // requests nothing but the document's own image, and formulas link to the web and mail alone,
      // outside the page.
      const hostileFolder = path.join(root, 'hostile');
      fs.mkdirSync(hostileFolder);
      fs.writeFileSync(path.join(hostileFolder, 'own.png'), png);
      const hostile = path.join(hostileFolder, 'hostile.md');
      fs.writeFileSync(hostile, ['<script>window.__ran = 1</script>', '', '<img src="x" onerror="window.__ran = 2">', '',
        '[click](javascript:window.__ran=3)', '', '![x](javascript:window.__ran=4)', '',
        '$\\href{javascript:window.__ran=5}{x}$', '', '<iframe src="/"></iframe>', '',
        '![own](own.png) ![etc](/etc/x.png) ![api](/api/paper?path=/etc/hosts) ![far](http://127.0.0.1:9/beacon.png)', '',
        '$\\href{file:///etc/passwd}{f}$ $\\href{/api/history}{r}$ $\\href{https://example.org/}{w}$ $\\href{mailto:a@example.org}{m}$', '',
        '$\\style{background:linear-gradient(red,blue)}{g}$ $\\style{background-color:yellow}{y}$'].join('\n'));
      const before = page.requests.length;
      await page.evaluate(`window.rovuOpenAssociated(${js(hostile)})`);
      await page.waitFor('document.querySelector(".col.single") && document.querySelectorAll(".math[data-done]").length === 7 && document.querySelector(".col.single img")?.complete',
          'the hostile file');
      await page.evaluate(`for (const a of document.querySelectorAll('#reader-pages a:not([target])')) {
        a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));
      }`);
      const inert = await page.evaluate(`({
        ran: window.__ran ?? null,
        elements: document.querySelectorAll('#reader-pages script, #reader-pages iframe, #reader-pages [onerror]').length,
        links: Array.from(document.querySelectorAll('#reader-pages a'), (a) => [a.getAttribute('href'), a.getAttribute('target')])
            .filter(([href]) => href),
        text: document.querySelector('.col.single').textContent.includes('<script>window.__ran = 1</script>'),
        view: document.body.dataset.view,
        // A background that is no colour is not drawn (it would cover the formula in the text's colour).
        backgrounds: Array.from(document.querySelectorAll('#reader-pages rect[data-bgcolor]'), (r) => r.getAttribute('fill')),
      })`);
      assert.deepEqual(inert, {ran: null, elements: 0, text: true, view: 'reader', backgrounds: ['yellow'],
        links: [['https://example.org/', '_blank'], ['mailto:a@example.org', '_blank']]});
      const own = `${server.origin}/api/paper/file?${new URLSearchParams({folder: hostileFolder, name: 'own.png'})}`;
      const sent = page.requests.slice(before);
      assert.deepEqual(sent.filter((r) => r.type === 'Image').map((r) => r.url), [own]);
      assert.deepEqual(sent.filter((r) => !r.url.startsWith(server.origin + '/') || decodeURIComponent(r.url).includes('/etc/')), []);
      await shot(page, 'reader-hostile');
    });
  },

  // A 1,100 px crop in both columns at 1280×720: images fit their columns, and neither the columns
  // nor the review panel reach past the window.
  async layout() {
    await withPage(async ({page, server, root}) => {
      const folder = path.join(root, 'out');
      writeFixture(folder, {
        english: ['<!-- source-page:1 -->', '', '# A Wide Figure', '', '![Figure 1](crop.png)', '', 'The figure shows the flow.', ''].join('\n'),
        chinese: ['<!-- source-page:1 -->', '', '# 宽图', '', '![图 1](crop.png)', '', '图中展示了流程。', ''].join('\n'),
      });
      fs.writeFileSync(path.join(folder, 'crop.png'), greyPng(1100, 240));
      await openMain(page, server);
      await page.evaluate(`window.rovuOpenAssociated(${js(path.join(folder, 'paper.en.md'))})`);
      await page.waitFor('document.querySelectorAll(".col img").length === 2 && Array.from(document.querySelectorAll(".col img")).every((i) => i.naturalWidth === 1100)',
          'the crops');
      const fit = await page.evaluate(`(() => {
        const right = (el) => Math.round(el.getBoundingClientRect().right);
        return {
          scrolls: document.documentElement.scrollWidth > innerWidth,
          beyond: Array.from(document.querySelectorAll('.col, .reader-body aside'), right).filter((r) => r > innerWidth),
          images: Array.from(document.querySelectorAll('.col img'), (i) => right(i) <= right(i.closest('.col'))),
        };
      })()`);
      assert.deepEqual(fit, {scrolls: false, beyond: [], images: [true, true]});
      await shot(page, 'reader-wide-crop');
    });
  },

  // Footnotes render as footnotes in both columns, the translation's comments are never shown, and
  // a review entry's page image appears under its entry, in view beside the page it names.
  async notes() {
    await withPage(async ({page, server, root}) => {
      const folder = path.join(root, 'out');
      const filler = (text) => Array.from({length: 60}, (_, i) => [`${text} ${i}.`, '']).flat();
      writeFixture(folder, {
        english: ['<!-- source-page:1 -->', '', '# Notes', '', 'Demand is random.[^1]', '', ...filler('Filler paragraph'),
          '<!-- source-page:2 -->', '', 'The second page.', '', '[^1]: Drawn once per period.', ''].join('\n'),
        chinese: ['<!-- source-page:1 -->', '', '# 注释', '', '需求是随机的。[^1]', '', '<!-- 译者：此处保留原文术语 -->', '',
          ...filler('填充段落'), '<!-- source-page:2 -->', '', '第二页。<!-- 待核对 -->', '', '[^1]: 每期抽取一次。', ''].join('\n'),
      });
      fs.writeFileSync(path.join(folder, 'review.json'), JSON.stringify({source: '/nowhere/paper.pdf', pages: 2, issues: [
        {page: 2, type: 'table-unreadable', image: null, detail: '第 2 页的表格无法识别，请对照原图'}]}));
      await openMain(page, server);
      await page.evaluate(`window.rovuOpenAssociated(${js(path.join(folder, 'paper.en.md'))})`);
      await page.waitFor('document.querySelectorAll(".page-row").length === 2', 'the paper');
      const notes = await page.evaluate(`Object.fromEntries(['en', 'zh'].map((lang) => {
        const col = Array.from(document.querySelectorAll('.col.' + lang));
        const ref = col.map((c) => c.querySelector('sup.footnote-ref a')).find(Boolean);
        const text = col.map((c) => c.textContent).join('');
        return [lang, {
          target: Boolean(ref && document.getElementById(ref.getAttribute('href').slice(1))?.closest('.col.' + lang)),
          notes: col.flatMap((c) => Array.from(c.querySelectorAll('.footnotes li'), (li) => li.textContent.replace('\u21a9\ufe0e', '').trim())),
          raw: text.match(/\\[\\^1\\]|<!--|-->|译者|待核对/)?.[0] ?? false,
        }];
      }))`);
      assert.deepEqual(notes, {en: {target: true, notes: ['Drawn once per period.'], raw: false},
        zh: {target: true, notes: ['每期抽取一次。'], raw: false}});

      await page.evaluate('document.querySelector("#review-list .issue button").click()');
      await page.waitFor('document.querySelector("#page-image img")?.complete', 'the page image');
      const figure = await page.evaluate(`(() => {
        const box = document.getElementById('page-image').getBoundingClientRect();
        return {entry: Boolean(document.getElementById('page-image').closest('#review-list .issue')),
          inView: box.top >= 0 && box.bottom <= innerHeight, wide: box.width >= 280, scrolled: scrollY > 1000};
      })()`);
      assert.deepEqual(figure, {entry: true, inView: true, wide: true, scrolled: true});
      await page.screenshot(path.join(args.out, 'reader-notes.png'), {whole: false});
    });
  },

  // A 100-page paper of 4,800 formulas: the text shows at once, the page answers while the formulas
  // are typeset (those on screen first), and a huge or deeply nested formula shows as its TeX, marked.
  async typesetting() {
    await withPage(async ({page, server, root}) => {
      const folder = path.join(root, 'out');
      const pages = Array.from({length: 100}, (_, p) => [`<!-- source-page:${p + 1} -->`, '',
        ...Array.from({length: 24}, (_, i) => [`Line ${i} has $a_{${p}}^{${i}} + \\sqrt{b_${i}}$ and $\\frac{x_${i}}{y_${p}}$.`, '']).flat()]).flat();
      const huge = 'x+'.repeat(50000);
      const nested = '{'.repeat(3000) + 'x' + '}'.repeat(3000);
      pages.splice(4, 0, `A huge $${huge}$ formula.`, '', `A nested $${nested}$ formula.`, '');
      writeFixture(folder, {english: pages.join('\n'), chinese: '<!-- source-page:1 -->\n\n第一页。\n'});
      await openMain(page, server);
      await page.evaluate(`window.rovuOpenAssociated(${js(path.join(folder, 'paper.en.md'))}); true`);
      // Answered while formulas are still waiting: the page is not held by the typesetting.
      const probe = await page.waitFor(`(() => {
        const all = Array.from(document.querySelectorAll('.math'));
        const onScreen = all.filter((el) => { const box = el.getBoundingClientRect(); return box.bottom > 0 && box.top < innerHeight; });
        return onScreen.length > 0 && onScreen.every((el) => el.dataset.done) &&
          {rows: document.querySelectorAll('.page-row').length, formulas: all.length, pending: all.filter((el) => !el.dataset.done).length};
      })()`, 'the formulas on screen typeset');
      assert.equal(probe.rows, 100);
      assert.equal(probe.formulas, 4802);
      assert.ok(probe.pending > 0, 'typesetting still in progress when the page answered');
      await page.screenshot(path.join(args.out, 'reader-typesetting.png'), {whole: false});
      await page.waitFor('document.querySelectorAll(".math[data-done=error]").length === 2', 'the formulas past the bounds');
      const marked = await page.evaluate(`Array.from(document.querySelectorAll('.math[data-done=error]'), (el) => [el.title, el.textContent.length])`);
      assert.deepEqual(marked, [['公式无法渲染：公式过长', huge.length], ['公式无法渲染：公式嵌套过深', nested.length]]);
    });
  },

  // The preview loads the checker's package list, and renders exactly the formulas the checker
  // accepts.
  async packages() {
    const formulas = [
      {tex: '\\frac{a}{b}', display: true}, {tex: '\\notacommand{x}', display: false},
      {tex: '\\ce{H2O}', display: false}, {tex: '\\frac{a', display: false}, {tex: '\\cancel{x}', display: false},
      {tex: '\\require{bbox} x', display: false}, {tex: '\\begin{prooftree}\\AxiomC{A}\\end{prooftree}', display: true},
      {tex: '\\begin{align} a &= b \\\\ c &= d \\end{align}', display: true}, {tex: '\\unicode{x263A}', display: false},
      {tex: '\\href{https://example.org}{x}', display: false}, {tex: '\\mathbb{R}^{n}', display: false},
      {tex: '\\bra{x}', display: false},
    ];
    const checker = JSON.parse(execFileSync('node', [path.join(args.checker, 'math_check.cjs')], {
      input: JSON.stringify(formulas),
      env: {...process.env, ROVUQX_MATHJAX_JS: path.join(args.checker, 'node_modules', 'mathjax-full', 'js')},
    }).toString());
    const rejected = new Set(checker.bad.map((b) => b.id));
    assert.ok(rejected.size > 0 && rejected.size < formulas.length, 'the table holds accepted and rejected formulas');
    await withPage(async ({page, server, root}) => {
      const file = path.join(root, 'formulas.md');
      fs.writeFileSync(file, formulas.map((f) => f.display ? `$$${f.tex}$$` : `Inline $${f.tex}$ here.`).join('\n\n'));
      await openMain(page, server);
      await page.evaluate(`window.rovuOpenAssociated(${js(file)})`);
      await page.waitFor(`document.querySelectorAll('.math[data-done]').length === ${formulas.length}`, 'every formula');
      // The list the page read for its MathJax worker, as the server gives it.
      assert.ok(page.requests.some((r) => new URL(r.url).pathname === '/lib/tex-packages.json'), 'the page read the package list');
      const page_ = await page.evaluate(`(async () => ({
        packages: await fetch('/lib/tex-packages.json').then((r) => r.json()),
        marked: Array.from(document.querySelectorAll('.math'), (m) => m.dataset.done === 'error'),
      }))()`);
      assert.deepEqual(page_.packages, checker.packages);
      assert.deepEqual(page_.marked, formulas.map((f, i) => rejected.has(i)));
    });
    const shared = JSON.parse(fs.readFileSync(path.join(args.checker, 'tex-packages.json'), 'utf8'));
    assert.deepEqual(checker.packages, shared);
  },

  // Settings saved and read back after a reload; a save made on a revision that another window
  // has replaced meanwhile is refused with the server's conflict message.
  async settings() {
    await withPage(async ({page, server, browser}) => {
      const pages = [
        {name: '提示词模板', save: 'templates-save', edit: 'document.querySelector("#prompt-templates textarea").value += " 另一窗口"',
          route: '/api/prompt-templates', conflict: '提示词已在其他窗口更新，请重新读取后再保存；当前草稿仍可保留'},
        {name: '模型步骤', save: 'model-steps-save', route: '/api/model-steps',
          edit: `(() => {
            const stage = document.querySelector('#model-steps .stage[data-stage="translation"]');
            const mode = stage.querySelector('select.mode');
            mode.value = 'online';
            mode.dispatchEvent(new Event('change'));
            stage.querySelector('input.online-model').value = 'model-1';
            return stage;
          })()`,
          conflict: '模型设置已在其他窗口更新，请重新打开后再修改'},
      ];
      const openSettings = async (p) => {
        await openMain(p, server);
        await p.evaluate('document.querySelector("#tabs button[data-view=settings]").click()');
        await p.waitFor('document.querySelector("#prompt-templates textarea") && document.querySelector("#model-steps .stage")', 'the settings');
      };
      await openSettings(page);
      await shot(page, 'settings');
      // A trial paragraph is no unsaved setting; a page saved by its own button leaves nothing to ask about.
      await page.evaluate(`const t = document.getElementById('trial-text'); t.value = 'A trial paragraph.';
        t.dispatchEvent(new Event('input', {bubbles: true}));`);
      assert.equal(await page.evaluate('window.rovuRequestClose(false)'), 'save');
      const text = '请把以下内容译为简体中文：{text}';
      await page.evaluate(`const a = document.querySelector('#prompt-templates textarea'); a.value = ${js(text)};
        a.dispatchEvent(new Event('input', {bubbles: true})); document.getElementById('templates-save').click();`);
      await page.waitFor('document.getElementById("notice").textContent === "提示词模板已保存"', 'the templates saved');
      assert.equal(await page.evaluate('window.rovuRequestClose(false)'), 'save');
      await openSettings(page);
      assert.equal(await page.evaluate('document.querySelector("#prompt-templates textarea").value'), text);

      // An online profile, so that a model step has a choice besides the automatic one; its key
      // goes to the server and is never shown back.
      const key = 'sk-test-0123456789abcdef';
      await page.evaluate(`for (const [id, value] of Object.entries(${js({'profile-name': '测试服务', 'profile-url': 'http://127.0.0.1:9/v1',
        'profile-model': 'model-1', 'profile-key': key})})) document.getElementById(id).value = value;
        document.getElementById('profile-add').click();`);
      await page.waitFor('document.querySelector("#api-profiles .profile")', 'the new profile');
      const profile = await page.evaluate(`({
        key: document.getElementById('profile-key').value,
        shown: document.body.innerHTML.includes(${js(key)}),
        saved: document.querySelector('#api-profiles .profile').textContent.includes('已保存密钥'),
      })`);
      assert.deepEqual({...profile, answer: await page.evaluate(`fetch('/api/api-profiles').then((r) => r.text()).then((t) => t.includes(${js(key)}))`)},
          {key: '', shown: false, saved: true, answer: false});
      // The step menus offer the profile just added, without opening the settings again.
      await page.waitFor(`Array.from(document.querySelectorAll('#model-steps .stage[data-stage="translation"] select.profile option'),
          (o) => o.value).includes(document.querySelector('#api-profiles .profile').dataset.id)`, 'the new profile in the step menus');

      const other = await browser.newPage();
      for (const entry of pages) {
        await openSettings(page);
        await openSettings(other);
        await other.evaluate(entry.edit);
        await other.evaluate(`document.getElementById(${js(entry.save)}).click()`);
        await other.waitFor(`document.getElementById("notice").textContent === ${js(entry.name + '已保存')}`, `${entry.name} saved elsewhere`);
        await page.evaluate(`document.getElementById(${js(entry.save)}).click()`);
        const notice = await page.waitFor('document.getElementById("notice").dataset.kind === "error" && document.getElementById("notice").textContent',
            `${entry.name} conflict`);
        assert.equal(notice, entry.conflict, entry.name);
      }
      // The template conflict offers a re-read that keeps the draft in the form; the save then goes through.
      await openSettings(page);
      await openSettings(other);
      const area = '#prompt-templates textarea';
      await other.evaluate(`document.querySelector(${js(area)}).value += ' 第二次'; document.getElementById('templates-save').click()`);
      await other.waitFor('document.getElementById("notice").textContent === "提示词模板已保存"', 'the templates saved elsewhere');
      await page.evaluate(`document.querySelector(${js(area)}).value = '草稿：{text}'; document.getElementById('templates-save').click()`);
      await page.waitFor('document.getElementById("templates-reread")', 'the re-read button');
      await page.evaluate('document.getElementById("templates-reread").click()');
      await page.waitFor('document.querySelector("#prompt-templates details.saved-template")', 'the saved version beside the draft');
      assert.equal(await page.evaluate(`document.querySelector(${js(area)}).value`), '草稿：{text}');
      await shot(page, 'settings-reread');
      await page.evaluate('document.getElementById("templates-save").click()');
      await page.waitFor('document.getElementById("notice").textContent === "提示词模板已保存"', 'the draft saved after the re-read');
      assert.equal(await page.evaluate(`document.querySelector(${js(area)}).value`), '草稿：{text}');

      // Deleting the profile a step uses asks first; cancelled, the profile stays.
      await openSettings(page);
      await page.evaluate(`Array.from(document.querySelectorAll('#api-profiles .profile button')).find((b) => b.textContent === '删除').click()`);
      await page.waitFor('document.getElementById("confirm-dialog")?.open', 'the warning about the profile in use');
      await shot(page, 'settings-profile-in-use');
      await page.evaluate(`Array.from(document.querySelectorAll('#confirm-dialog button')).find((b) => b.textContent === '取消').click()`);
      assert.equal(await page.evaluate('document.querySelectorAll("#api-profiles .profile").length'), 1);
    });
  },

  // The print page posts its ready message once laid out, "print-ready-long" for a long document,
  // "print-error" for one it cannot show.
  async print() {
    await withPage(async ({page, server, root}) => {
      const short = path.join(root, 'short');
      writeFixture(short);
      const long = path.join(root, 'long');
      writeFixture(long, {chinese: Array.from({length: 400}, (_, i) => `第 ${i} 段，公式 $a_{${i}}$ 与正文。`).join('\n\n')});
      const cases = [
        {path: path.join(short, 'paper.zh.md'), ready: 'print-ready', typeset: 1},
        {path: path.join(long, 'paper.zh.md'), ready: 'print-ready-long', typeset: 400},
        {path: path.join(root, 'absent', 'paper.zh.md'), ready: 'print-error'},
      ];
      await openMain(page, server);  // the secret's cookie
      for (const c of cases) {
        await page.goto(`${server.origin}/print/document?${new URLSearchParams({path: c.path, lang: 'zh'})}`);
        await page.waitFor('window.__posted.some((m) => m.startsWith("print-"))', c.ready);
        const posted = await page.evaluate('({posted: window.__posted, atReady: window.__atReady ?? null})');
        assert.deepEqual(posted.posted, [c.ready], c.path);
        if (c.typeset) assert.deepEqual(posted.atReady, {pending: 0, typeset: c.typeset, images: true}, c.path);
        if (c.ready === 'print-ready') await shot(page, 'print');
      }
    }, {desktop: true});
  },

  // The contracts of the desktop program: documents-ready, rovuOpenAssociated, the first address's
  // forms, the title, print previews and exports through RovuPrint and RovuExport, and
  // rovuRequestClose.
  async desktop() {
    await withPage(async ({page, server, root}) => {
      const folder = path.join(root, 'out');
      const source = path.join(root, 'source.pdf');
      fs.writeFileSync(source, '%PDF-1.4 the source');
      writeFixture(folder, {source});
      const english = path.join(folder, 'paper.en.md');
      const opened = 'document.body.dataset.view === "reader" && document.getElementById("reader-title").textContent';
      const addresses = [
        {query: `&review=${encodeURIComponent(folder)}`, title: 'A Fixture Paper'},
        {query: `&open=${encodeURIComponent(english)}&single=1`, title: 'A Fixture Paper'},
        {query: `&transfer=${encodeURIComponent(english)}`, title: 'A Fixture Paper'},
      ];
      for (const a of addresses) {
        await page.goto(server.url + a.query);
        assert.equal(await page.waitFor(opened, a.query), a.title, a.query);
        const posted = await page.evaluate('window.__posted');
        assert.equal(posted.filter((m) => m === 'documents-ready').length, 1, a.query);
        assert.ok(posted.includes('title\t罗甫·启翔 | Rovu·QX — paper.en.md'), a.query);
      }
      await page.goto(server.url);
      await page.waitFor('window.__posted.includes("documents-ready")');
      assert.equal(await page.evaluate(`window.rovuOpenAssociated(${js(english)})`), true);
      await page.waitFor(opened, 'the associated document');

      // Preview: a session folder, then the preview address of the form the program accepts.
      await page.evaluate('document.getElementById("print-button").click()');
      const preview = await page.waitFor('window.__posted.find((m) => m.startsWith("preview\t"))', 'the preview message');
      const [, id, kind, url] = preview.split('\t');
      assert.ok(window_id(id) && kind === 'markdown', preview);
      assert.ok(url.startsWith(`${server.origin}/print/preview-document?id=${id}&token=`), url);
      assert.ok(fs.statSync(path.join(process.env.TMPDIR || '/tmp', `RovuQX-print-${id}`)).isDirectory());
      assert.ok(await page.evaluate(`window.__posted.includes(${js('preview-begin\t' + id)})`));
      fs.rmSync(path.join(process.env.TMPDIR || '/tmp', `RovuQX-print-${id}`), {recursive: true});
      await page.evaluate(`window.RovuPrint.nativeFinished(${js(id)}, true)`);

      // The source PDF: copied into the session's folder, named by kind "pdf".
      await page.evaluate('document.getElementById("print-source-button").click()');
      const pdf = await page.waitFor('window.__posted.find((m) => m.startsWith("preview\t") && m.split("\t")[2] === "pdf")', 'the PDF preview');
      const pdfId = pdf.split('\t')[1];
      const copied = path.join(process.env.TMPDIR || '/tmp', `RovuQX-print-${pdfId}`);
      assert.equal(fs.readFileSync(path.join(copied, 'document.pdf'), 'utf8'), '%PDF-1.4 the source');
      fs.rmSync(copied, {recursive: true});

      // A source PDF the server cannot copy: the program hears "preview-error" for that session.
      fs.rmSync(source);
      await page.evaluate('document.getElementById("print-source-button").click()');
      const failed = await page.waitFor('window.__posted.find((m) => m.startsWith("preview-error\t"))', 'the preview error');
      const [, failedId, reason] = failed.split('\t');
      assert.ok(window_id(failedId) && failedId !== pdfId && reason, failed);
      assert.ok(await page.evaluate(`window.__posted.includes(${js('preview-begin\t' + failedId)})`));
      await page.evaluate(`window.RovuPrint.nativeFinished(${js(failedId)}, false)`);

      // The update state the program posts is shown to the user.
      await page.evaluate(`window.__deliver({type: 'rovu-update-state', state: 'available', message: '发现新版本 9.9.9'})`);
      assert.equal(await page.evaluate('document.getElementById("notice").textContent'), '发现新版本 9.9.9');

      // Export: only to the path the user typed and confirmed.
      await page.evaluate('document.getElementById("export-button").click()');
      await page.waitFor('document.getElementById("export-dialog")');
      const target = path.join(root, '导出.pdf');
      await page.evaluate(`document.getElementById('export-path').value = ${js(target)}; document.getElementById('export-confirm').click();`);
      const print = await page.waitFor('window.__posted.find((m) => m.startsWith("print\t"))', 'the print message');
      const fields = print.split('\t');
      assert.equal(fields.length, 4);
      assert.ok(fields[2].startsWith(`${server.origin}/print/document?`), fields[2]);
      assert.equal(fields[3], target);
      await page.evaluate(`window.RovuExport.nativeFinished(${js(fields[1])}, true)`);
      assert.equal(await page.waitFor('document.getElementById("notice").textContent.startsWith("已导出")'), true);
      await shot(page, 'reader-desktop');

      // Close: nothing unsaved closes at once; unsaved settings are saved when the close is forced.
      assert.equal(await page.evaluate('window.rovuRequestClose(false)'), 'save');
      await page.evaluate('document.querySelector("#tabs button[data-view=settings]").click()');
      await page.waitFor('document.querySelector("#prompt-templates textarea")');
      await page.evaluate(`const a = document.querySelector('#prompt-templates textarea'); a.value = 'x {text}';
        a.dispatchEvent(new Event('input', {bubbles: true}));`);
      // Unforced, the user is asked: cancel and discard keep the edit unsaved, save stores it.
      const templates = 'fetch("/api/prompt-templates").then((r) => r.json()).then((t) => Object.values(t.templates))';
      for (const [button, answer] of [['取消', 'cancel'], ['不保存', 'discard']]) {
        await page.evaluate('window.__closing = window.rovuRequestClose(false); true');
        await page.waitFor('document.getElementById("close-dialog")?.open', 'the close dialog');
        if (button === '取消') await shot(page, 'close-dialog');
        await page.evaluate(`Array.from(document.querySelectorAll('#close-dialog button')).find((b) => b.textContent === ${js(button)}).click()`);
        assert.equal(await page.evaluate('window.__closing'), answer, button);
        assert.equal(await page.evaluate('document.getElementById("close-dialog")'), null, button);
        assert.ok(!(await page.evaluate(templates)).includes('x {text}'), button);
      }
      assert.equal(await page.evaluate('window.rovuRequestClose(true)'), 'save');
      assert.ok((await page.evaluate(templates)).includes('x {text}'));
      await page.evaluate(`const b = document.querySelector('#prompt-templates textarea'); b.value = 'y {text}';
        b.dispatchEvent(new Event('input', {bubbles: true}));`);
      await page.evaluate('window.__closing = window.rovuRequestClose(false); true');
      await page.waitFor('document.getElementById("close-dialog")?.open', 'the close dialog');
      await page.evaluate(`Array.from(document.querySelectorAll('#close-dialog button')).find((b) => b.textContent === '保存').click()`);
      assert.equal(await page.evaluate('window.__closing'), 'save');
      assert.ok((await page.evaluate(templates)).includes('y {text}'));
    }, {desktop: true});
  },
};

// The conversation of an open paper: its saved turns shown, a citation that jumps to the cited
// line, and the history list's delete and restore. (Asking a question: chat_page_test.mjs.)
scenarios.chat = async () => {
  await withPage(async ({page, server, root}) => {
    const folder = path.join(root, 'out');
    // A long first page, so that the cited line on the second lies far below the top.
    const lines = ['<!-- source-page:1 -->', '', '# A Fixture Paper', '',
      ...Array.from({length: 120}, (_, i) => [`Paragraph ${i} of the first page keeps the reader busy.`, '']).flat(),
      '<!-- source-page:2 -->', '', 'Second page text cites line nine.', ''];
    const line = lines.indexOf('Second page text cites line nine.');
    writeFixture(folder, {english: lines.join('\n')});
    const english = path.join(folder, 'paper.en.md');
    await openMain(page, server);
    const messages = [{role: 'user', content: '第二页说了什么？'},
      {role: 'assistant', content: '它引用了第九行 [L1]。',
        contexts: [{label: 'L1', excerpt: '**Second** page text cites `line nine`.', line, page: 2, document: english}]}];
    const post = (route, body) => page.evaluate(`fetch(${js(route)}, {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: ${js(JSON.stringify(body))}}).then((r) => r.json())`);
    await post('/api/conversation/archive', {document: english, messages: messages.slice(0, 1)});
    await post('/api/conversation', {document: english, messages, expected: null});
    await page.evaluate(`window.rovuOpenAssociated(${js(english)})`);
    await page.waitFor('document.querySelectorAll(".page-row").length === 2');
    await page.evaluate('document.querySelector("#tabs button[data-view=chat]").click()');
    await page.waitFor('document.querySelector("#chat-log a.citation") && document.querySelectorAll("#history-list .history-item").length === 2',
        'the conversation and its history');
    await shot(page, 'chat');
    assert.equal(await page.evaluate('document.querySelector("#chat-log a.citation").title'), 'Second page text cites line nine.');
    await page.evaluate('document.querySelector("#chat-log a.citation").click()');
    const cited = await page.waitFor('document.body.dataset.view === "reader" && document.querySelector(".cited")?.textContent', 'the cited line');
    assert.equal(cited, 'Second page text cites line nine.');
    // The cited line is in view, and marked.
    const shown = await page.evaluate(`(() => {
      const box = document.querySelector('.cited').getBoundingClientRect();
      const notice = document.getElementById('notice').getBoundingClientRect();
      return {inView: box.top >= 0 && box.bottom <= notice.top, scrolled: scrollY > 2000,
        marked: getComputedStyle(document.querySelector('.cited')).backgroundColor !== 'rgba(0, 0, 0, 0)'};
    })()`);
    assert.deepEqual(shown, {inView: true, scrolled: true, marked: true});
    await page.screenshot(path.join(args.out, 'reader-cited.png'), {whole: false});

    // A passage of the reader quoted for the next question, normalised by the server.
    await page.evaluate(`(() => {
      const p = document.querySelector('.col.en [data-line="${line}"]');
      const range = document.createRange();
      range.selectNodeContents(p);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    })()`);
    await page.evaluate('document.querySelector("#tabs button[data-view=chat]").click(); document.getElementById("chat-quote").click()');
    assert.equal(await page.waitFor('document.querySelector("#chat-quotes li")?.textContent', 'the quote'),
        '第 2 页：Second page text cites line nine.');

    // One turn deleted, the archived conversation restored, then deleted from the history.
    const items = 'document.querySelectorAll("#history-list .history-item")';
    const button = (label) => `Array.from(${items}[0].querySelectorAll('button')).find((b) => b.textContent === ${js(label)}).click()`;
    await page.evaluate('document.querySelector("#chat-log .delete-turn").click()');
    await page.waitFor('document.getElementById("confirm-dialog")?.open', 'the confirmation of deleting the turn');
    await page.evaluate('document.querySelector("#confirm-dialog button.confirm").click()');
    await page.waitFor('document.querySelectorAll("#chat-log .message").length === 0', 'the turn deleted');
    await page.evaluate('document.querySelector("#history-scope").dispatchEvent(new Event("change"))');
    await page.waitFor(`${items}.length === 1`, 'the archived conversation alone');
    await page.evaluate(button('恢复'));
    await page.waitFor('document.querySelectorAll("#chat-log .message").length === 1', 'the restored conversation');
    assert.equal(await page.evaluate('document.querySelector("#chat-log .message .content").textContent'), '第二页说了什么？');
    // The restored conversation is the active one again, listed before the archived copy it came from.
    const kinds = `Array.from(${items}, (i) => i.dataset.kind).join()`;
    assert.equal(await page.waitFor(`${items}.length === 2 && ${kinds}`, 'the active and the archived conversation'), 'active,archive');
    await page.evaluate(button('删除'));
    await page.waitFor('document.getElementById("confirm-dialog")?.open', 'the confirmation of deleting the open conversation');
    await page.evaluate('document.querySelector("#confirm-dialog button.confirm").click()');
    assert.equal(await page.waitFor(`${items}.length === 1 && ${kinds}`, 'the active conversation deleted'), 'archive');
  });
};

// An OpenAI-compatible provider on 127.0.0.1 with a scripted model: every English word becomes
// "译文", formulas and everything else stay. A streamed request is answered in pieces.
async function fakeProvider() {
  const scripted = (text) => text.replace(/(\$\$[\s\S]*?\$\$|\$[^$\n]+\$|ROVUKEEP\d{6}END|\]\([^)]*\))|[A-Za-z]+(?:['-][A-Za-z]+)*/g,
      (all, kept) => kept ?? '译文');
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push(req.url);
      if (req.method === 'GET' && req.url === '/v1/models') {
        res.setHeader('Content-Type', 'application/json');
        return res.end(JSON.stringify({data: [{id: 'm1'}]}));
      }
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.statusCode = 404;
        return res.end('{}');
      }
      const request = JSON.parse(body);
      const content = scripted(String(request.messages.at(-1).content));
      if (request.stream) {
        res.setHeader('Content-Type', 'text/event-stream');
        const half = Math.floor(content.length / 2);
        for (const piece of [content.slice(0, half), content.slice(half)]) {
          res.write(`data: ${JSON.stringify({choices: [{delta: {content: piece}, finish_reason: null}]})}\n\n`);
        }
        res.write(`data: ${JSON.stringify({choices: [{delta: {}, finish_reason: 'stop'}]})}\n\ndata: [DONE]\n\n`);
        return res.end();
      }
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({choices: [{message: {role: 'assistant', content}, finish_reason: 'stop'}], usage: {completion_tokens: 3}}));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {base: `http://127.0.0.1:${server.address().port}/v1`, seen, close: () => server.close()};
}

// A passage and a Markdown file translated through the page, by an online model step that the
// settings page chose, against the scripted provider.
scenarios.translate = async () => {
  const provider = await fakeProvider();
  try {
    await withPage(async ({page, server, root}) => {
      const openSettings = async () => {
        await openMain(page, server);
        await page.evaluate('document.querySelector("#tabs button[data-view=settings]").click()');
        await page.waitFor('document.querySelector("#model-steps .stage")', 'the settings');
      };
      await openSettings();
      await page.evaluate(`for (const [id, value] of Object.entries(${js({'profile-name': '本机模型', 'profile-url': provider.base,
        'profile-model': 'm1', 'profile-key': 'sk-test-key'})})) document.getElementById(id).value = value;
        document.getElementById('profile-add').click();`);
      await page.waitFor('document.querySelector("#api-profiles .profile")', 'the profile');
      await openSettings();
      await page.evaluate(`(() => {
        const stage = document.querySelector('#model-steps .stage[data-stage="translation"]');
        const mode = stage.querySelector('select.mode');
        mode.value = 'online';
        mode.dispatchEvent(new Event('change'));
        stage.querySelector('input.online-model').value = 'm1';
        document.getElementById('model-steps-save').click();
      })()`);
      await page.waitFor('document.getElementById("notice").textContent === "模型步骤已保存"', 'the online step saved');

      const folder = path.join(root, 'out');
      writeFixture(folder);
      await page.evaluate(`window.rovuOpenAssociated(${js(path.join(folder, 'paper.en.md'))})`);
      await page.waitFor('document.body.dataset.view === "reader" && document.querySelector(\'.col.en [data-line="14"]\')', 'the paper');
      await page.evaluate(`(() => {
        const range = document.createRange();
        range.selectNodeContents(document.querySelector('.col.en [data-line="14"]'));
        getSelection().removeAllRanges();
        getSelection().addRange(range);
      })()`);
      await page.waitFor('!document.getElementById("passage-translate").hidden', 'the passage button');
      await page.evaluate('document.getElementById("passage-translate").click()');
      const translated = await page.waitFor('document.querySelector("#passage-result .translation")?.textContent.trim()', 'the passage translation');
      assert.equal(translated, '译文 译文 译文 译文 译文 译文.');
      await shot(page, 'reader-passage');

      const notes = path.join(root, 'notes', 'notes.md');
      fs.mkdirSync(path.dirname(notes));
      fs.writeFileSync(notes, '# Inventory Notes\n\nWe study the newsvendor model with demand $D$ and price $p$.\n');
      await page.evaluate(`document.querySelector('#tabs button[data-view=convert]').click();
        document.getElementById('markdown-source').value = ${js(notes)};
        document.getElementById('markdown-start').click();`);
      await page.waitFor('document.body.dataset.view === "reader" && document.querySelector(".col.zh .math[data-done=ok]")', 'the translated file');
      const zh = await page.evaluate('document.querySelector(".col.zh").textContent');
      assert.ok(zh.includes('译文') && !zh.includes('newsvendor'), zh);
    });
  } finally {
    provider.close();
  }
  assert.ok(provider.seen.includes('/v1/chat/completions'), provider.seen.join());
};

function window_id(id) {
  return /^[0-9a-f]{32}$/.test(id);
}

runScenario(scenarios, scenario);
