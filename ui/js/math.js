import {keepLink} from './dom.js';

// MathJax for the page, in a worker of its own (math_worker.js): the TeX packages are read from the
// same list the math checker loads, so that the preview renders exactly the formulas that the
// conversion let through, and one formula that takes too long ends with its worker, not with the
// page.

export function packagesUrl() {
  return '/lib/tex-packages.json';
}

// The longest one formula may take to typeset; past it the worker is ended (the next formula gets
// a new one) and the formula shows as its TeX, marked.
const timeLimit = 3000;

// Formulas handed to the worker at a time: enough that its answers do not wait for the page's
// frames one by one.
const inFlight = 16;

let packages = null;
let engine = null;
let formulaCount = 0;
// The formulas not yet handed to a worker, in the order asked: {tex, display, resolve, reject}.
const waiting = [];

// A worker for the formulas. It takes formulas once MathJax is loaded in it and answers them in
// order; the first unanswered one is timed from when the one before it was answered. A worker
// past the time bound, or one that broke after it loaded, is ended: that formula fails, the others
// it had go to a new worker. A worker that cannot load stays, failed, so that every formula fails
// at once.
function startEngine() {
  packages ||= fetch(packagesUrl()).then((response) => {
    if (!response.ok) throw new Error('无法加载公式宏包列表');
    return response.json();
  });
  const current = {};
  let worker = null;
  let failure = null;
  let loaded = false;
  let sent = [];
  let timer = 0;
  const arm = () => {
    clearTimeout(timer);
    if (sent.length) timer = setTimeout(() => retire('公式排版超时'), timeLimit);
  };
  const fail = (error) => {
    failure = error;
    if (worker) worker.terminate();
    for (const job of waiting.splice(0)) job.reject(error);
  };
  const retire = (message) => {
    worker.terminate();
    clearTimeout(timer);
    if (engine === current) engine = null;
    const [first, ...rest] = sent;
    sent = [];
    waiting.unshift(...rest);
    first.reject(new Error(message));
    pump();
  };
  current.take = () => {
    if (failure) return fail(failure);
    while (loaded && sent.length < inFlight && waiting.length) {
      const job = waiting.shift();
      job.id = ++formulaCount;
      sent.push(job);
      worker.postMessage({id: job.id, tex: job.tex, display: job.display});
      if (sent.length === 1) arm();
    }
  };
  packages.then((list) => {
    worker = new Worker('/js/math_worker.js');
    worker.onmessage = ({data}) => {
      if (data.ready) {
        loaded = true;
        addStylesheet(data.stylesheet);
      } else if (data.failed) {
        return fail(new Error('无法加载公式渲染组件'));
      } else if (sent.length && data.id === sent[0].id) {
        const job = sent.shift();
        arm();
        if (data.error) job.reject(new Error(data.error));
        else job.resolve(data.svg);
      }
      current.take();
    };
    worker.onerror = (event) => {
      event.preventDefault();
      if (loaded && sent.length) retire('公式渲染组件意外停止');
      else if (!loaded) fail(new Error('无法加载公式渲染组件'));
    };
    worker.postMessage({packages: list});
  }, fail);
  return current;
}

function pump() {
  if (!waiting.length) return;
  engine ||= startEngine();
  engine.take();
}

// The SVG text of one formula, from the worker.
function toSvg(tex, display) {
  return new Promise((resolve, reject) => {
    waiting.push({tex, display, resolve, reject});
    pump();
  });
}

let stylesheet = null;
function addStylesheet(text) {
  if (stylesheet) return;
  stylesheet = document.createElement('style');
  stylesheet.textContent = text;
  document.head.appendChild(stylesheet);
}

// What MathJax draws a formula with; anything else in its answer is dropped.
const svgElements = new Set(['mjx-container', 'svg', 'g', 'path', 'use', 'defs', 'rect', 'line', 'polygon', 'polyline',
  'circle', 'ellipse', 'text', 'title', 'a']);

// The worker's SVG text as nodes of this page: parsed in an inert document, cut down to what
// MathJax draws with, links to the web or mail only, then adopted.
function svgNode(svg) {
  const inert = new DOMParser().parseFromString(`<body>${svg}</body>`, 'text/html');
  const node = inert.body.firstElementChild;
  if (!node || node.localName !== 'mjx-container') throw new Error('公式渲染结果无效');
  for (const el of [node, ...node.querySelectorAll('*')]) {
    if (!svgElements.has(el.localName)) {
      el.remove();
      continue;
    }
    // A glyph refers to its own formula's definitions; a link is kept or loses its target below.
    for (const attribute of Array.from(el.attributes)) {
      const name = attribute.name.toLowerCase();
      const href = name === 'href' || name === 'xlink:href';
      if (name.startsWith('on') || (href && el.localName !== 'a' && !attribute.value.startsWith('#'))) el.removeAttribute(attribute.name);
    }
  }
  for (const link of node.querySelectorAll('a')) {
    for (const href of [link.getAttribute('href'), link.getAttributeNS('http://www.w3.org/1999/xlink', 'href')]) {
      if (href !== null) keepLink(link, href);
    }
  }
  // A background MathJax draws is a rect filled with the formula's value as it stands; one that is
  // no colour falls back to the text's colour and hides the formula.
  for (const rect of node.querySelectorAll('rect[data-bgcolor]')) {
    const fill = (rect.getAttribute('fill') || '').trim();
    if (!CSS.supports('color', fill) || /^(initial|inherit|unset|revert(-layer)?)$/i.test(fill)) rect.remove();
  }
  return document.adoptNode(node);
}

// The math spans of a Markdown text, found as the conversion finds them: $$…$$, \[…\], \(…\), the
// display environments and $…$.
const environments = ['equation', 'equation*', 'align', 'align*', 'alignat', 'alignat*', 'flalign', 'flalign*',
  'gather', 'gather*', 'multline', 'multline*', 'eqnarray', 'eqnarray*', 'displaymath'];
const quoted = (name) => name.replace(/\*/g, '\\*');
const mathPattern = new RegExp([
  String.raw`(?<!\\)\$\$(?:[^\\$]|\\[\s\S]|\$(?!\$))+\$\$`,
  String.raw`(?<!\\)\\\[(?:[^\\]|\\(?![\[\]])[\s\S])*\\\]`,
  String.raw`(?<!\\)\\\((?:[^\\]|\\(?![()])[\s\S])*\\\)`,
  ...environments.map((e) => String.raw`(?<!\\)\\begin\{${quoted(e)}\}(?:[^\\]|\\(?!(?:begin|end)\{${quoted(e)}\})[\s\S])*\\end\{${quoted(e)}\}`),
  String.raw`(?<![\\$])\$(?!\$)(?:[^$\\\n]|\\[\s\S]|\n(?![ \t]*\n))+\$(?![$\d])`,
].join('|'), 'g');

// One span: its TeX without delimiters and whether it is displayed.
export function formula(span) {
  if (span.startsWith('\\begin{')) return {tex: span, display: true};
  const display = span.startsWith('$$') || span.startsWith('\\[');
  const cut = display || span.startsWith('\\(') ? 2 : 1;
  return {tex: span.slice(cut, span.length - cut), display};
}

// Replaces each math span by a marker of private-use characters that Markdown leaves alone, with
// as many lines as the span, so that line numbers stay those of the text.
export function extractMath(text) {
  const spans = [];
  const stripped = text.replace(mathPattern, (span) => {
    spans.push(formula(span));
    const lines = span.split('\n').length - 1;
    return `\uE000${spans.length - 1}` + '\uE004\n'.repeat(lines) + '\uE001';
  });
  return {text: stripped, spans};
}
export const mathMarker = /\uE000(\d+)[\uE004\s]*\uE001/g;

// The most TeX one formula may have, in characters and in nested groups: MathJax lays out a
// formula in one go, and a huge or deeply nested one would use up the worker's stack, or its time
// bound, for nothing.
const maxLength = 20000;
const maxDepth = 100;

function tooLarge(tex) {
  if (tex.length > maxLength) return '公式过长';
  let depth = 0;
  for (const c of tex) {
    if (c === '{') depth += 1;
    else if (c === '}') depth -= 1;
    if (depth > maxDepth) return '公式嵌套过深';
  }
  return '';
}

// Milliseconds of typesetting between two turns of the event loop, so that input is answered while
// a long paper is laid out.
const slice = 20;
const nextTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

// The formulas on screen (and a screen either side) first, then the rest in document order.
function onScreenFirst(elements) {
  const height = window.innerHeight;
  const near = [];
  const far = [];
  for (const el of elements) {
    const box = el.getBoundingClientRect();
    const shown = box.width > 0 || box.height > 0;
    (shown && box.bottom > -height && box.top < 2 * height ? near : far).push(el);
  }
  return near.concat(far);
}

// Typesets every .math element below `root`, in slices that yield to the event loop, those on
// screen first. A formula MathJax rejects, one past the size bounds or one that takes too long
// stays visible as its TeX, marked, with the reason as its title. Formulas removed from the page
// meanwhile are left alone.
export async function typeset(root) {
  const elements = Array.from(root.querySelectorAll('.math:not([data-done])'));
  if (!elements.length) return;
  // The caller shows the text before the first slice, so that the order can follow the screen.
  const attached = new Set(elements.filter((el) => el.isConnected));
  const wanted = (el) => !el.dataset.done && !(attached.has(el) && !el.isConnected);
  await nextTurn();
  const order = onScreenFirst(elements);
  // The formulas asked of the worker ahead of the one shown next, so that it always has work.
  const ahead = [];
  let next = 0;
  const ask = () => {
    while (ahead.length < 2 * inFlight && next < order.length) {
      const el = order[next++];
      if (!wanted(el)) continue;
      const bound = tooLarge(el.textContent);
      if (bound) {
        markError(el, bound);
        continue;
      }
      const svg = toSvg(el.textContent, el.dataset.display === 'true');
      svg.catch(() => {});  // taken below, in order
      ahead.push({el, svg});
    }
  };
  ask();
  let started = performance.now();
  while (ahead.length) {
    const {el, svg} = ahead.shift();
    try {
      const node = svgNode(await svg);
      if (wanted(el)) {
        el.textContent = '';
        el.appendChild(node);
        el.dataset.done = 'ok';
      }
    } catch (e) {
      if (wanted(el)) markError(el, String((e && e.message) || e));
    }
    ask();
    if (performance.now() - started > slice) {
      await nextTurn();
      started = performance.now();
    }
  }
}

function markError(el, message) {
  el.dataset.done = 'error';
  el.classList.add('math-error');
  el.title = '公式无法渲染：' + message;
}
