// The print page (/print/document for an export, /print/preview-document for a preview): one
// document laid out for paper. It tells the desktop program when it is laid out, with every image
// loaded and every formula typeset: "print-ready", or "print-ready-long" for a document long
// enough that a preview shows its first page first; "print-error" when it cannot be shown.
import {api} from './api.js';
import {showMarkdown} from './markdown.js';

// Pages of A4, past which a preview begins with its first page alone.
const longPages = 12;

// The height of one A4 page's text area (297 mm less the 20 mm margins) in CSS pixels; the
// document is laid out at the text area's width (print.css), so its height counts its pages.
function pageHeight() {
  const probe = document.createElement('div');
  probe.style.height = '257mm';
  document.body.append(probe);
  const height = probe.getBoundingClientRect().height;
  probe.remove();
  return height;
}

function post(message) {
  document.body.dataset.printState = message;
  const webview = window.chrome && window.chrome.webview;
  if (webview) webview.postMessage(message);
}

async function imagesLoaded(root) {
  await Promise.all(Array.from(root.querySelectorAll('img'), (img) =>
    img.complete ? null : new Promise((resolve) => {
      img.addEventListener('load', resolve, {once: true});
      img.addEventListener('error', resolve, {once: true});  // a missing image shows its alternative text
    })));
}

async function layOut() {
  const params = new URLSearchParams(location.search);
  const path = params.get('path');
  if (!path) throw new Error('缺少要打印的文稿');
  const model = await api('/api/paper', {query: {path}});
  const lang = params.get('lang') === 'en' ? 'en' : 'zh';
  const text = typeof model.text === 'string' ? model.text : lang === 'zh' && model.zh ? model.zh : model.en;
  if (typeof text !== 'string') throw new Error('文稿尚未生成');
  const body = document.getElementById('document');
  await showMarkdown(body, text, {folder: model.folder});
  await imagesLoaded(body);
  await document.fonts.ready;
  post(body.getBoundingClientRect().height > longPages * pageHeight() ? 'print-ready-long' : 'print-ready');
}

layOut().catch((e) => {
  document.getElementById('document').textContent = e.message || String(e);
  post('print-error');
});
