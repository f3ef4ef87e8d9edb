// The page in headless Chromium against the real worker server: what the user is told when a
// deletion moves the current online profile, and the time bound of one formula's typesetting.
//   node bounds_page_test.mjs <scenario> --worker <rovuqx-worker> --out <folder>
// Screenshots go into --out. Exit code 0 when the scenario passes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {runScenario, scenarioArguments, withStartedPage} from './browser.mjs';

const {args, scenario} = scenarioArguments();
const js = (value) => JSON.stringify(value);
const shot = (page, name) => page.screenshot(path.join(args.out, `${name}.png`), {whole: false});

const withPage = (run) => withStartedPage(args.worker, run);

const notice = 'document.getElementById("notice").textContent';

const scenarios = {
  // Deleting the current profile makes the first remaining one current, and the page says which;
  // deleting another profile changes nothing current and says nothing of it.
  async profiles() {
    await withPage(async ({page}) => {
      for (const name of ['甲服务', '乙服务', '丙服务']) {
        await page.evaluate(`fetch('/api/api-profiles', {method: 'POST', headers: {'Content-Type': 'application/json'},
          body: ${js(JSON.stringify({create: true, name, base_url: 'http://127.0.0.1:9/v1', model: 'm'}))}}).then((r) => r.ok)`);
      }
      await page.evaluate('document.querySelector("#tabs button[data-view=settings]").click()');
      await page.waitFor('document.querySelectorAll("#api-profiles .profile").length === 3', 'the three profiles');
      const remove = (name) => page.evaluate(`(() => {
        const row = Array.from(document.querySelectorAll('#api-profiles .profile')).find((r) => r.textContent.includes(${js(name)}));
        Array.from(row.querySelectorAll('button')).find((b) => b.textContent === '删除').click();
        return true;
      })()`).then(async () => {
        // Every deletion asks first.
        await page.waitFor('document.getElementById("confirm-dialog")?.open', 'the confirmation of the deletion');
        await page.evaluate(`Array.from(document.querySelectorAll('#confirm-dialog button')).find((b) => b.textContent === '删除').click(); true`);
      });
      const current = `Array.from(document.querySelectorAll('#api-profiles .profile'), (r) => r.querySelector('strong').textContent +
          (r.textContent.includes('（当前）') ? '（当前）' : ''))`;

      await remove('甲服务');
      assert.equal(await page.waitFor(`${notice}.startsWith('已删除') && ${notice}`, 'the notice of the deletion'),
          '已删除在线 API 配置“甲服务”；当前在线 API 配置改为“乙服务”。');
      assert.deepEqual(await page.waitFor(`document.querySelectorAll('#api-profiles .profile').length === 2 && ${current}`),
          ['乙服务（当前）', '丙服务']);
      await page.evaluate('document.getElementById("api-profiles").scrollIntoView({block: "center"}); true');
      await shot(page, 'settings-profile-deleted');

      await page.evaluate('document.getElementById("notice").textContent = ""; true');
      await remove('丙服务');
      await page.waitFor('document.querySelectorAll("#api-profiles .profile").length === 1', 'one profile left');
      assert.equal(await page.evaluate(notice), '');

      await remove('乙服务');
      assert.equal(await page.waitFor(`${notice}.startsWith('已删除') && ${notice}`, 'the notice of the last deletion'),
          '已删除在线 API 配置“乙服务”；现在没有当前在线 API 配置。');
      assert.equal(await page.evaluate('document.querySelectorAll("#api-profiles .profile").length'), 0);
    });
  },

  // A formula within the size bounds that MathJax would lay out for seconds: the page answers
  // meanwhile, the formula shows as its TeX, marked, once the time bound has passed, and the
  // formulas after it are typeset by a new worker.
  async slowFormula() {
    await withPage(async ({page, root}) => {
      const slow = 'x+'.repeat(9000) + 'x';
      const file = path.join(root, 'slow.md');
      fs.writeFileSync(file, ['# 慢公式', '', 'Before $a^{2}$ it.', '', `A slow $${slow}$ one.`, '', 'After $\\frac{c}{d}$ it.', ''].join('\n'));
      await page.evaluate(`window.rovuOpenAssociated(${js(file)}); true`);
      const state = `Array.from(document.querySelectorAll('.math'), (el) => el.dataset.done || '')`;
      // The worker has the slow formula: the one before it is done, it is not.
      await page.waitFor(`(() => { const s = ${state}; return s.length === 3 && s[0] === 'ok' && s[1] === ''; })()`,
          'the slow formula in the worker');
      const asked = Date.now();
      assert.equal(await page.evaluate('document.querySelectorAll(".math").length'), 3);
      const answered = Date.now() - asked;
      assert.ok(answered < 200, `the page answered after ${answered} ms while the slow formula was typeset`);
      assert.deepEqual(await page.evaluate(state), ['ok', '', ''], 'the slow formula was still being typeset');
      assert.deepEqual(await page.waitFor(`(() => { const s = ${state}; return s[2] && s; })()`, 'the formula after the slow one'),
          ['ok', 'error', 'ok']);
      const marked = await page.evaluate(`(() => { const el = document.querySelectorAll('.math')[1];
        return {title: el.title, text: el.textContent, marked: el.classList.contains('math-error')}; })()`);
      assert.deepEqual(marked, {title: '公式无法渲染：公式排版超时', text: slow, marked: true});
      await shot(page, 'reader-slow-formula');
    });
  },
};

runScenario(scenarios, scenario);
