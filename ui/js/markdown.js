// Markdown of a converted paper or of a model's answer, rendered as untrusted text: raw HTML is
// never passed through (markdown-it with html off escapes it), links are limited to web and mail
// addresses, images to the document's own folder, and the result is filtered against a list of
// elements and attributes before it reaches the page. Math is taken out before the Markdown is
// parsed and typeset by MathJax afterwards.
import {extractMath, mathMarker, typeset} from './math.js';
import {fileUrl} from './api.js';
import {keepLink} from './dom.js';

// The converter writes footnotes as Markdown footnotes ([^1] and [^1]: …).
const md = window.markdownit({html: false, linkify: false, typographer: false}).use(window.markdownitFootnote);
// Each rendering names its footnotes apart (fn-<n>-1), so that two columns never share an id.
let renderings = 0;
const footnoteId = /^fn(ref)?-\d+-\d+(:\d+)?$/;

// Block elements carry the line of the text they start on, so that a citation can find its line.
md.core.ruler.push('source_lines', (state) => {
  for (const token of state.tokens) {
    if (token.map && token.nesting === 1) token.attrSet('data-line', String(token.map[0]));
  }
});

const pageMarker = /^<!-- source-page:(\d+) -->$/gm;
// Other comments (a translation's notes to itself) are never shown; their lines stay, blank.
const comment = /<!--[\s\S]*?-->/g;

const allowedTags = new Set(['SECTION', 'P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'LI', 'BLOCKQUOTE', 'PRE',
  'CODE', 'EM', 'STRONG', 'S', 'A', 'IMG', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'HR', 'BR', 'SUP', 'SUB',
  'SPAN', 'DIV']);
const allowedAttributes = new Set(['href', 'src', 'alt', 'title', 'data-line', 'data-page', 'data-display',
  'class', 'start']);

// Keeps only the listed elements and attributes; an unknown element gives way to its text.
function sanitise(node, folder) {
  for (const child of Array.from(node.children)) {
    if (!allowedTags.has(child.tagName)) {
      child.replaceWith(document.createTextNode(child.textContent));
      continue;
    }
    for (const attribute of Array.from(child.attributes)) {
      const footnote = attribute.name === 'id' && footnoteId.test(attribute.value);
      if (!allowedAttributes.has(attribute.name) && !footnote) child.removeAttribute(attribute.name);
    }
    if (child.tagName === 'A') keepLink(child, child.getAttribute('href') || '');
    if (child.tagName === 'IMG') {
      const src = child.getAttribute('src') || '';
      // Only files of the document's folder: the page never loads anything from elsewhere.
      if (folder && src && !/^[a-z][a-z0-9+.-]*:/i.test(src) && !src.startsWith('/')) {
        child.setAttribute('src', fileUrl(folder, decodeURI(src)));
      } else {
        child.replaceWith(document.createTextNode(child.getAttribute('alt') || ''));
        continue;
      }
    }
    sanitise(child, folder);
  }
}

// Puts the formulas back, as .math elements that hold their TeX as text.
function restoreMath(root, spans) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const texts = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeValue.includes('\uE000')) texts.push(n);
  }
  for (const node of texts) {
    const parts = document.createDocumentFragment();
    let last = 0;
    for (const m of node.nodeValue.matchAll(mathMarker)) {
      parts.append(node.nodeValue.slice(last, m.index));
      const span = spans[Number(m[1])];
      const el = document.createElement(span.display ? 'div' : 'span');
      el.className = 'math';
      el.dataset.display = String(span.display);
      el.textContent = span.tex;
      parts.append(el);
      last = m.index + m[0].length;
    }
    parts.append(node.nodeValue.slice(last));
    node.replaceWith(parts);
  }
}

// The text rendered into a new element: page markers become headings of class page-marker with
// data-page, formulas .math elements (not yet typeset).
export function renderMarkdown(text, {folder = ''} = {}) {
  const marked = String(text || '').replace(pageMarker, '\uE002$1\uE003')
      .replace(comment, (all) => '\n'.repeat(all.split('\n').length - 1));
  const {text: plain, spans} = extractMath(marked);
  const holder = document.createElement('div');
  holder.className = 'markdown';
  // A template's content belongs to a document without a window, where nothing loads: the nodes
  // are filtered there and adopted only afterwards, so that no image of the text is fetched first.
  const template = document.createElement('template');
  template.innerHTML = md.render(plain, {docId: String(++renderings)});
  sanitise(template.content, folder);
  holder.appendChild(template.content);
  restoreMath(holder, spans);
  for (const p of Array.from(holder.querySelectorAll('p'))) {
    const m = /^\uE002(\d+)\uE003$/.exec(p.textContent.trim());
    if (!m) continue;
    const marker = document.createElement('div');
    marker.className = 'page-marker';
    marker.dataset.page = m[1];
    if (p.dataset.line) marker.dataset.line = p.dataset.line;
    marker.textContent = `第 ${m[1]} 页`;
    p.replaceWith(marker);
  }
  return holder;
}

// Renders and typesets; resolves once every formula is laid out.
export async function showMarkdown(container, text, options) {
  const el = renderMarkdown(text, options);
  container.replaceChildren(el);
  await typeset(el);
  return el;
}

// The element's children cut at the page markers: [{page, nodes}], page 0 before the first.
export function pageSections(root) {
  const sections = [{page: 0, nodes: []}];
  for (const child of Array.from(root.children)) {
    if (child.classList.contains('page-marker')) sections.push({page: Number(child.dataset.page), nodes: [child]});
    else sections[sections.length - 1].nodes.push(child);
  }
  return sections.filter((s) => s.nodes.length);
}
