import {keepLink} from './dom.js';

// MathJax for the page: the TeX packages are read from the same list the math checker loads, so
// the preview renders exactly the formulas that the conversion let through.

let ready = null;

export function packagesUrl() {
  return '/lib/tex-packages.json';
}

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = src;
    script.onload = resolve;
    script.onerror = () => reject(new Error('无法加载公式渲染组件'));
    document.head.appendChild(script);
  });
}

// Resolves once MathJax is configured and started.
export function mathReady() {
  if (ready) return ready;
  ready = (async () => {
    const response = await fetch(packagesUrl());
    if (!response.ok) throw new Error('无法加载公式宏包列表');
    const packages = await response.json();
    window.MathJax = {
      // The safe filter drops javascript: links, and styles and classes that a formula may name.
      loader: {load: ['ui/safe']},
      tex: {
        packages,
        tags: 'ams',
        formatError: (jax, error) => {
          throw error;
        },
      },
      svg: {fontCache: 'local'},
      // \href keeps web and mail addresses alone; they open outside the page, as Markdown links do.
      options: {enableMenu: false, safeOptions: {safeProtocols: {http: true, https: true, mailto: true, file: false, javascript: false, data: false}}},
      startup: {typeset: false},
    };
    await loadScript('/lib/mathjax/tex-svg-full.js');
    await window.MathJax.startup.promise;
    document.head.appendChild(window.MathJax.svgStylesheet());
    return window.MathJax;
  })();
  return ready;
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
// formula in one go, and a huge or deeply nested one would hold the page (or its stack) for long.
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
// screen first. A formula MathJax rejects, or one past the size bounds, stays visible as its TeX,
// marked, with the reason as its title. Formulas removed from the page meanwhile are left alone.
export async function typeset(root) {
  const elements = Array.from(root.querySelectorAll('.math:not([data-done])'));
  if (!elements.length) return;
  let mj;
  try {
    mj = await mathReady();
  } catch (e) {
    for (const el of elements) markError(el, e.message);
    return;
  }
  // The caller shows the text before the first slice, so that the order can follow the screen.
  const attached = new Set(elements.filter((el) => el.isConnected));
  await nextTurn();
  let started = performance.now();
  for (const el of onScreenFirst(elements)) {
    if (performance.now() - started > slice) {
      await nextTurn();
      started = performance.now();
    }
    if (el.dataset.done || (attached.has(el) && !el.isConnected)) continue;
    const display = el.dataset.display === 'true';
    const bound = tooLarge(el.textContent);
    if (bound) {
      markError(el, bound);
      continue;
    }
    try {
      mj.texReset();
      const node = await mj.tex2svgPromise(el.textContent, {display});
      for (const link of node.querySelectorAll('a')) {
        keepLink(link, link.getAttribute('href') || link.getAttributeNS('http://www.w3.org/1999/xlink', 'href') || '');
      }
      // A background MathJax draws is a rect filled with the formula's value as it stands; one that
      // is no colour falls back to the text's colour and hides the formula.
      for (const rect of node.querySelectorAll('rect[data-bgcolor]')) {
        const fill = (rect.getAttribute('fill') || '').trim();
        if (!CSS.supports('color', fill) || /^(initial|inherit|unset|revert(-layer)?)$/i.test(fill)) rect.remove();
      }
      el.textContent = '';
      el.appendChild(node);
      el.dataset.done = 'ok';
    } catch (e) {
      markError(el, String((e && e.message) || e));
    }
  }
}

function markError(el, message) {
  el.dataset.done = 'error';
  el.classList.add('math-error');
  el.title = '公式无法渲染：' + message;
}
