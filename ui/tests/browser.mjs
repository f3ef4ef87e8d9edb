// Drives the system's headless Chromium over the DevTools protocol on a pipe (no port, no
// download), and starts the worker's server for a test with its own data root.
import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], {encoding: 'utf8'}).trim();
    } catch (e) {
      // next name
    }
  }
  throw new Error('no chromium on PATH: run scripts/setup');
}

export function tempFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The deadline of every wait: generous, since the machine may be busy; a wait ends as soon as
// its condition holds.
const patience = 60000;

// People read the screenshots: Chromium draws Chinese with a font that fontconfig finds for it
// (the tests' packages install one); without one every character is a box.
function requireChineseFont() {
  let families = '';
  try {
    families = execFileSync('fc-list', [':lang=zh', 'family'], {encoding: 'utf8'}).trim();
  } catch (e) {
    // no fontconfig: no font either
  }
  if (!families) throw new Error('no font with Chinese characters (fc-list :lang=zh): run scripts/setup');
}

export async function launch() {
  requireChineseFont();
  const userData = tempFolder('rovuqx-chromium-');
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${userData}`, '--remote-debugging-pipe',
    '--window-size=1280,720'];
  if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
  const child = spawn(findChromium(), [...flags, 'about:blank'], {stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe']});
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const pending = new Map();
  const listeners = [];
  let buffer = Buffer.alloc(0);
  fromBrowser.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
      const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
      buffer = buffer.subarray(end + 1);
      if (message.id && pending.has(message.id)) {
        const {resolve, reject} = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) reject(new Error(`${message.error.message} (${message.error.code})`));
        else resolve(message.result);
      } else {
        for (const listener of listeners) listener(message);
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  // Every call has a deadline: a browser that never answers fails the test with the step it was
  // on, instead of holding it until the test runner's time-out ends it without a word.
  function send(method, params = {}, sessionId, {within = patience, step = method} = {}) {
    const id = nextId++;
    const message = {id, method, params};
    if (sessionId) message.sessionId = sessionId;
    toBrowser.write(JSON.stringify(message) + '\0');
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        pending.delete(id);
        reject(new Error(`the browser gave no answer within ${Math.round(within / 1000)} s to ${step}`));
      }, within);
      const settle = (finish) => (value) => {
        clearTimeout(timer);
        finish(value);
      };
      pending.set(id, {resolve: settle(resolve), reject: settle(reject)});
    });
  }
  await send('Browser.getVersion').catch((e) => {
    throw new Error(`chromium did not start: ${e.message}\n${stderr}`);
  });

  return {
    async newPage() {
      const {targetId} = await send('Target.createTarget', {url: 'about:blank'});
      const {sessionId} = await send('Target.attachToTarget', {targetId, flatten: true});
      const call = (method, params, options) => send(method, params, sessionId, options);
      await call('Page.enable');
      await call('Runtime.enable');
      await call('Network.enable');
      await call('Emulation.setDeviceMetricsOverride', {width: 1280, height: 720, deviceScaleFactor: 1, mobile: false});
      const errors = [];
      // Every request the page sends, as {url, type, method}.
      const requests = [];
      listeners.push((m) => {
        if (m.sessionId !== sessionId) return;
        if (m.method === 'Network.requestWillBeSent') {
          requests.push({url: m.params.request.url, type: m.params.type, method: m.params.request.method});
        }
        if (m.method === 'Runtime.exceptionThrown') errors.push(m.params.exceptionDetails.exception?.description || m.params.exceptionDetails.text);
        if (m.method === 'Runtime.consoleAPICalled' && m.params.type === 'error') errors.push(m.params.args.map((a) => a.value ?? a.description).join(' '));
      });
      const page = {
        errors,
        requests,
        call,
        // Runs before any script of every document the page loads.
        async beforeEachDocument(source) {
          await call('Page.addScriptToEvaluateOnNewDocument', {source});
        },
        async goto(url) {
          await call('Page.navigate', {url}, {step: `opening ${url.replace(/token=[^&]*/, 'token=…')}`});
          await page.waitFor('document.readyState === "complete"');
        },
        async evaluate(expression, {within = patience} = {}) {
          const step = `evaluating ${expression.replace(/\s+/g, ' ').trim().slice(0, 160)}`;
          const answer = await call('Runtime.evaluate', {expression, awaitPromise: true, returnByValue: true}, {within, step});
          if (answer.exceptionDetails) {
            throw new Error(answer.exceptionDetails.exception?.description || answer.exceptionDetails.text);
          }
          return answer.result.value;
        },
        // Resolves with the expression's first truthy value.
        async waitFor(expression, what = expression) {
          const deadline = Date.now() + patience;
          for (;;) {
            const value = await page.evaluate(expression, {within: Math.max(1000, deadline - Date.now())}).catch(() => undefined);
            if (value) return value;
            if (Date.now() > deadline) {
              const notice = await page.evaluate('document.getElementById("notice")?.textContent', {within: 5000}).catch(() => '');
              throw new Error(`waited in vain for ${what}; notice: ${notice}; page errors: ${errors.join(' | ')}`);
            }
            await new Promise((r) => setTimeout(r, 100));
          }
        },
        // The whole page, or what is in the window when `whole` is false.
        async screenshot(file, {whole = true} = {}) {
          // A page behind another one draws no frames, and its screenshot would wait for one.
          await call('Page.bringToFront', {}, {step: `bringing the page of ${path.basename(file)} to the front`});
          const {data} = await call('Page.captureScreenshot', {format: 'png', captureBeyondViewport: whole},
              {step: `taking the screenshot ${path.basename(file)}`});
          fs.mkdirSync(path.dirname(file), {recursive: true});
          fs.writeFileSync(file, Buffer.from(data, 'base64'));
        },
      };
      return page;
    },
    // The profile folder, which outlives stop() until close().
    profile: userData,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      await send('Browser.close', {}, undefined, {within: 5000}).catch(() => {});
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
      if (child.exitCode === null) child.kill('SIGKILL');
    },
    async close() {
      await this.stop();
      fs.rmSync(userData, {recursive: true, force: true});
    },
  };
}

// Starts `rovuqx-worker server` with a data root of its own; resolves with its url (which carries
// the secret) once it has written its runtime file.
// `env` adds to its environment (ROVUQX_WORKER: the program that its jobs' workers run).
export async function startServer(worker, root, env = {}) {
  const runtime = path.join(root, 'run', 'runtime.ini');
  const child = spawn(worker, ['server', '--runtime', runtime, '--owner-pid', String(process.pid)],
      {stdio: ['ignore', 'inherit', 'inherit'], env: {...process.env, ...env, ROVUQX_ROOT: path.join(root, 'data')}});
  const deadline = Date.now() + patience;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the server ended with ${child.exitCode}`);
    const text = fs.existsSync(runtime) ? fs.readFileSync(runtime, 'utf8') : '';
    const m = /^url = (\S+)$/m.exec(text);
    if (m) {
      const url = new URL(m[1]);
      return {url: m[1], origin: url.origin, token: url.searchParams.get('token'), stop: () => child.kill('SIGTERM')};
    }
    if (Date.now() > deadline) throw new Error('the server wrote no url');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Runs `run({page, server, root, browser})` with a server of its own data root and a browser,
// the page loaded from the server's address with its tabs up; then checks that the page raised no
// error and takes everything down.
export async function withStartedPage(worker, run) {
  const root = tempFolder('rovuqx-page-');
  const server = await startServer(worker, root);
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(server.url);
    await page.waitFor('document.querySelectorAll("#tabs button").length === 4', 'the page to start');
    await run({page, server, root, browser});
    if (page.errors.length) throw new Error(`the page raised errors: ${page.errors.join(' | ')}`);
  } finally {
    await browser.close();
    server.stop();
    fs.rmSync(root, {recursive: true, force: true});
  }
}

// A test script's command line: `<scenario> --name value ...`.
export function scenarioArguments() {
  const args = Object.fromEntries(process.argv.slice(3).reduce((pairs, a, i, all) =>
    a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs, []));
  return {args, scenario: process.argv[2]};
}

// Runs the named scenario and ends the process: 0 when it passes, 1 when it fails, 2 for a name
// the script does not have.
export function runScenario(scenarios, scenario) {
  if (!scenarios[scenario]) {
    console.error(`unknown scenario ${scenario}; one of ${Object.keys(scenarios).join(', ')}`);
    process.exit(2);
  }
  scenarios[scenario]().then(() => process.exit(0), (e) => {
    console.error(e.stack || e);
    process.exit(1);
  });
}
