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

// Typesets every .math element below `root`. A formula MathJax rejects stays visible as its TeX,
// marked, with MathJax's reason as its title.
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
  for (const el of elements) {
    const display = el.dataset.display === 'true';
    try {
      mj.texReset();
      const node = await mj.tex2svgPromise(el.textContent, {display});
      for (const link of node.querySelectorAll('a')) {
        keepLink(link, link.getAttribute('href') || link.getAttributeNS('http://www.w3.org/1999/xlink', 'href') || '');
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
