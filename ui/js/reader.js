// Reading: paper.en.md and paper.zh.md side by side, page by page at the source-page markers, with
// the review list and the page images it points to; a selected passage can be translated; the
// document can be printed or exported through the desktop program.
import {api, poll, routes, fileUrl} from './api.js';
import {h, notify, attempt} from './dom.js';
import {renderMarkdown, pageSections} from './markdown.js';
import {typeset} from './math.js';
import {inDesktop, post, newId, RovuPrint, RovuExport} from './bridge.js';

// The review entries' kinds, as a reader calls them.
const issueWords = {
  'translation-failed': '译段未通过检查', 'translation-incomplete': '翻译未完成', 'final-failed': '末轮复核未通过',
  'recognition-fallback': '识别失败，已附原页', 'recognition-region-fallback': '区域识别失败，保留原文',
  'tag-mismatch': '标记不一致', 'unmatched-image': '图片未能对应', 'extraction-quality-blocked': '提取质量不合格',
  'math-syntax-blocked': '公式无法渲染', 'math-review': '公式需核对', 'formula-verification-failed': '公式核对失败',
  'formula-verification-unmapped': '公式未能对应', 'formula-disagreement': '公式两次识别不一致',
  'hybrid-review': '数学区块需对照原图', 'visual-review': '需对照原图', 'markdown-delimiter-review': '公式分隔符不成对',
  'footnote-review': '脚注需核对', 'mineru-fallback': '解析器结果未采用', 'mineru-quality-retry': '解析器已重试',
  'mineru-image-unresolved': '解析器图片缺失', 'unmapped-glyphs': '有无法识别的字符', 'step-skipped': '步骤未运行',
  'generated-filename-heading': '标题取自文件名',
};

export function issueName(type) {
  return issueWords[type] || '待复核';
}

// A detail as the entry shows it: a full path gives its last name (the whole detail stays in the
// entry's tooltip).
export function shortDetail(text) {
  return String(text || '').replace(/(?:[A-Za-z]:\\|\/)(?:[^\s\\/：，。；（）()]+[\\/])+([^\s\\/：，。；（）()]+)/g, '$1');
}

function pageImage(n) {
  return `page-${String(n).padStart(3, '0')}.png`;
}

// The print page's address for a document and language.
export function printAddress(kind, document, lang, extra = {}) {
  const params = new URLSearchParams({...extra, path: document, lang});
  return `${location.origin}/print/${kind}?${params.toString()}`;
}

export function readerView({onDocument}) {
  const title = h('h2', {id: 'reader-title'}, '尚未打开文稿');
  const pages = h('div', {id: 'reader-pages', class: 'pages'});
  const review = h('ol', {id: 'review-list', class: 'review'});
  // The page image of the review entry last chosen, shown under that entry; a click enlarges it.
  const pageView = h('figure', {id: 'page-image', class: 'page-image', onclick: () => pageView.classList.toggle('enlarged')});
  const passageButton = h('button', {id: 'passage-translate', hidden: true}, '翻译选区');
  const passage = h('div', {id: 'passage-result', class: 'passage', hidden: true});
  const tools = h('div', {class: 'row'});
  // Where the document lies, under its title; and, for a job still running, that this is a draft.
  const where = h('div', {id: 'reader-source', class: 'meta'});
  const draftNote = h('div', {id: 'reader-draft', class: 'warning', hidden: true});
  // Nothing open yet (a new page): where the earlier results are.
  const empty = h('p', {id: 'reader-empty', class: 'meta'}, '可在“转换”页的“以往结果”中打开已完成的转换或翻译。',
      h('button', {onclick: () => window.dispatchEvent(new CustomEvent('rovu-show', {detail: 'convert'}))}, '查看以往结果'));
  // The model a passage is translated with: a choice only where the saved step leaves it open.
  const passageChoice = h('div', {id: 'passage-choice', class: 'passage-choice'});
  let current = null;  // {path, folder, model, title}

  async function open(path) {
    const model = await api('/api/paper', {query: {path}});
    const single = typeof model.text === 'string';
    current = {path: single ? model.file : model.folder + '/paper.en.md', folder: model.folder, model};
    renderPages(model, single);
    current.title = paperTitle(model, single);
    empty.hidden = true;
    view.querySelector('.reader-body').hidden = false;
    title.textContent = current.title;
    where.textContent = single ? model.file : model.folder;
    const running = model.status && model.status.state === 'running';
    draftNote.hidden = !running;
    draftNote.replaceChildren(...(running ? ['草稿：任务仍在进行，内容会随任务更新。',
      h('button', {id: 'reader-reload', onclick: () => attempt(() => open(path))}, '载入最新草稿')] : []));
    onDocument(current.path, current.title);
    renderReview(model);
    renderTools(single);
    renderOutline();
    renderPassageChoice();
    // The text is shown at once; its formulas are typeset behind it.
    typeset(pages);
    return current;
  }

  // The paper's title: its first level-1 heading (the original's, else the translation's), else
  // the document's file or folder name.
  function paperTitle(model, single) {
    const heading = pages.querySelector('.col.en h1, .col.single h1') || pages.querySelector('.col.zh h1');
    const text = heading ? heading.textContent.trim() : '';
    return text || String(single ? model.file : model.folder).split(/[\\/]/).filter(Boolean).pop();
  }

  function renderPages(model, single) {
    const columns = single ? [['single', model.text]]
                           : [['en', model.en], ['zh', model.zh]].filter(([, text]) => typeof text === 'string');
    const byPage = new Map();
    for (const [lang, text] of columns) {
      if (typeof text !== 'string') continue;
      const rendered = renderMarkdown(text, {folder: model.folder});
      for (const section of pageSections(rendered)) {
        if (!byPage.has(section.page)) byPage.set(section.page, {});
        byPage.get(section.page)[lang] = section.nodes;
      }
    }
    const rows = [];
    for (const page of [...byPage.keys()].sort((a, b) => a - b)) {
      const cells = byPage.get(page);
      rows.push(h('div', {class: 'page-row', dataset: {page}},
          columns.map(([lang]) => h('div', {class: `col ${lang}`, dataset: {lang}}, cells[lang] || []))));
    }
    pages.replaceChildren(...rows);
    pages.classList.toggle('two', columns.length === 2);
  }

  function issuesOf(model) {
    if (model.review && Array.isArray(model.review.issues)) return model.review.issues;
    if (model.status && Array.isArray(model.status.issues)) return model.status.issues;
    return [];
  }

  function renderReview(model) {
    const issues = issuesOf(model);
    review.replaceChildren(...issues.map((issue) => {
      const detail = issue.detail || issue.message || '';
      return h('li', {class: 'issue', dataset: {type: issue.type || ''}, title: detail},
          h('button', {class: 'link', onclick: (e) => showIssue(issue, e.currentTarget.parentNode)},
              issue.page ? `第 ${issue.page} 页` : '全文', ' · ', issueName(issue.type)),
          ' ', shortDetail(detail));
    }));
    if (!issues.length) review.replaceChildren(h('li', {class: 'empty'}, '没有待复核的问题'));
  }

  // The page image the issue points to, and the issue's own image (a formula crop) when it has one.
  function showIssue(issue, entry) {
    const images = [];
    if (issue.page) images.push(h('img', {src: fileUrl(current.folder, pageImage(issue.page)), alt: `第 ${issue.page} 页原图`}));
    if (issue.image) images.push(h('img', {class: 'crop', src: fileUrl(current.folder, issue.image), alt: '复核图片'}));
    pageView.replaceChildren(h('figcaption', {}, shortDetail(issue.detail) || issueName(issue.type)), ...images);
    pageView.classList.remove('enlarged');
    entry.append(pageView);
    if (issue.page) jumpTo({page: issue.page});
  }

  // Scrolls to a page, or to the line of a document that a citation names.
  function jumpTo({page, line, lang}) {
    let target = null;
    if (Number.isInteger(line)) {
      const column = lang || 'en';
      for (const el of pages.querySelectorAll(`.col[data-lang="${column}"] [data-line], .col.single [data-line]`)) {
        if (Number(el.dataset.line) <= line) target = el;
      }
    }
    if (!target && page) {
      // A page is shown from its top, unmarked: it may be taller than the window.
      const row = pages.querySelector(`.page-row[data-page="${Number(page)}"]`);
      if (row) row.scrollIntoView({block: 'start'});
      return Boolean(row);
    }
    if (!target) return false;
    for (const old of pages.querySelectorAll('.cited')) old.classList.remove('cited');
    target.classList.add('cited');
    target.scrollIntoView({block: 'center'});
    return true;
  }

  // A passage selected in the document: its text, the page it lies on and the line it starts on.
  function selectedPassage() {
    const selection = window.getSelection();
    const text = selection ? selection.toString() : '';
    if (!text.trim() || !selection.rangeCount || !pages.contains(selection.anchorNode)) return null;
    let node = selection.anchorNode;
    let line = null;
    while (node && !(node.classList && node.classList.contains('page-row'))) {
      if (line === null && node.dataset && node.dataset.line) line = Number(node.dataset.line);
      node = node.parentNode;
    }
    const page = node ? Number(node.dataset.page) : 0;
    return {text, page: page > 0 ? page : null, line};
  }

  // The last passage selected, which the chat can quote after the reader is left.
  let lastPassage = null;
  document.addEventListener('selectionchange', () => {
    const chosen = current ? selectedPassage() : null;
    if (chosen) lastPassage = {...chosen, document: current.path};
    passageButton.hidden = !chosen;
    placeButton();
  });
  // The translate button stands at the end of the selection, and follows it as the page scrolls.
  function placeButton() {
    const selection = window.getSelection();
    if (passageButton.hidden || !selection.rangeCount) return;
    const lines = selection.getRangeAt(0).getClientRects();
    if (!lines.length) return;
    const box = lines[lines.length - 1];  // the selection's last line, where it ends
    passageButton.classList.add('floating');
    passageButton.style.left = `${Math.max(0, Math.min(box.right, innerWidth - 120))}px`;
    passageButton.style.top = `${Math.max(0, Math.min(box.bottom + 4, innerHeight - 40))}px`;
  }
  window.addEventListener('scroll', placeButton, true);

  async function translatePassage() {
    const chosen = selectedPassage();
    if (!chosen || !current) return;
    // The result stands right under the passage it translates.
    const anchor = window.getSelection().anchorNode;
    const block = anchor && (anchor.nodeType === 1 ? anchor : anchor.parentElement).closest('.col [data-line]');
    if (block) block.after(passage);
    passage.hidden = false;
    passage.replaceChildren(h('p', {class: 'source'}, chosen.text), h('p', {class: 'state'}, '准备翻译选区'));
    const body = {document: current.path, text: chosen.text, ...passageRoute()};
    if (chosen.page) body.page = chosen.page;
    let job;
    try {
      job = await api(routes.selection, {method: 'POST', body});
    } catch (e) {
      // Said beside the passage, where the translation would have stood.
      passage.querySelector('.state').textContent = e.message;
      passage.querySelector('.state').classList.add('error');
      return;
    }
    const cancel = h('button', {onclick: () => attempt(() => api(routes.selection + '/cancel', {method: 'POST', body: {id: job.id}}))}, '取消');
    const state = h('p', {class: 'state'});
    const translator = h('p', {class: 'meta translator'}, modelWords(job.model));
    const result = h('div', {class: 'translation'});
    passage.replaceChildren(h('p', {class: 'source'}, chosen.text), state, translator, cancel, result);
    const last = await attempt(() => poll(() => api(routes.selection + '/status', {query: {id: job.id}}), (s) => {
      state.textContent = s.message || s.state;
      translator.textContent = modelWords(s.model, s.state === 'completed');
      cancel.hidden = !s.can_cancel;
    }));
    cancel.hidden = true;
    if (last && typeof last.translation === 'string') {
      result.replaceChildren(renderMarkdown(last.translation));
      await typeset(result);
    }
  }
  passageButton.addEventListener('click', translatePassage);

  // The model a passage job's route names, in words.
  function modelWords(model, done = false) {
    if (!model || !model.name) return '';
    const name = model.provider === 'online' ? `在线模型 ${model.name}${model.profile ? `（${model.profile}）` : ''}`
                                             : `本地模型 ${model.name}`;
    return `${done ? '翻译模型' : '使用模型'}：${name}`;
  }

  // A passage request's route counts only while the saved translation step is automatic; a step
  // the settings fixed translates every passage, and the page says which instead of offering a
  // choice that would be ignored.
  let steps = null;
  async function renderPassageChoice() {
    steps = await api('/api/model-steps').catch(() => null);
    const saved = steps && steps.settings && steps.settings.stages && steps.settings.stages.translation;
    const stage = steps && (steps.stages || []).find((s) => s.id === 'translation');
    if (!saved || !stage) return passageChoice.replaceChildren();
    if ((saved.mode || 'auto') !== 'auto') {
      const fixed = saved.mode === 'online'
        ? `在线模型 ${saved.online_model || ''}${profileName(saved.profile_id)}` : '本地模型';
      return passageChoice.replaceChildren(h('p', {class: 'meta', id: 'passage-fixed'},
          `选区翻译使用设置中“${stage.title}”步骤所选的${fixed}。`));
    }
    const select = h('select', {id: 'passage-model'},
        h('option', {value: ''}, '自动（按当前模型来源）'), h('option', {value: 'local'}, '本地模型'),
        (steps.online_profiles || []).map((p) => h('option', {value: `online:${p.id}`},
            `在线：${p.name || p.id}${p.model ? ` · ${p.model}` : ''}`)));
    passageChoice.replaceChildren(h('label', {}, '选区翻译模型 ', select));
  }

  function profileName(id) {
    const profile = ((steps && steps.online_profiles) || []).find((p) => p.id === id);
    return profile && profile.name ? `（${profile.name}）` : '';
  }

  function passageRoute() {
    const select = passageChoice.querySelector('#passage-model');
    if (!select || !select.value) return {};
    if (select.value === 'local') return {provider: 'local'};
    const id = select.value.slice('online:'.length);
    const profile = ((steps && steps.online_profiles) || []).find((p) => p.id === id) || {};
    return {provider: 'online', profile_id: id, ...(profile.model ? {online_model: profile.model} : {})};
  }

  function language() {
    return current.model.zh ? 'zh' : 'en';
  }

  // Preview and print: the desktop program renders the print page into the session's folder.
  async function printDocument() {
    const id = newId();
    const finished = RovuPrint.wait(id);
    post('preview-begin', id);
    const session = await attempt(() => api('/api/print/sessions', {method: 'POST', body: {id}}));
    if (!session) {
      post('preview-error', id, '无法准备打印文件夹');
      return;
    }
    post('preview', id, 'markdown', printAddress('preview-document', current.path, language(), {id, token: session.token}));
    await finished;
  }

  // The source PDF, printed as it stands: the server copies it into the session's folder.
  async function printSource(source) {
    const id = newId();
    const finished = RovuPrint.wait(id);
    post('preview-begin', id);
    try {
      const session = await api('/api/print/sessions', {method: 'POST', body: {id, pdf: source}});
      post('preview', id, 'pdf', printAddress('preview-document', current.path, language(), {id, token: session.token}));
    } catch (e) {
      post('preview-error', id, e.message);
    }
    await finished;
  }

  // Export: only to a file the user names here and confirms; nothing of the document chooses it.
  function exportDocument() {
    const target = h('input', {id: 'export-path', type: 'text', size: 70, placeholder: '导出的 PDF 文件完整路径'});
    const dialog = h('dialog', {id: 'export-dialog'},
        h('p', {}, '导出为 PDF'), h('label', {}, '保存到：', target),
        h('div', {class: 'row'},
            h('button', {id: 'export-confirm', onclick: () => confirmExport(dialog, target.value.trim())}, '导出'),
            h('button', {onclick: () => dialog.remove()}, '取消')));
    document.body.append(dialog);
    dialog.showModal();
  }

  async function confirmExport(dialog, path) {
    if (!/\.pdf$/i.test(path)) return notify('请填写以 .pdf 结尾的文件路径', 'error');
    dialog.remove();
    const id = newId();
    const finished = RovuExport.wait(id);
    post('print', id, printAddress('document', current.path, language()), path);
    notify('正在导出 PDF…');
    notify((await finished) ? '已导出：' + path : '导出失败', 'info');
  }

  // The paper's outline from its headings (the original's, else the translation's), each a jump to
  // its heading; and a jump to any page.
  const outline = h('ol', {id: 'reader-outline', class: 'outline'});
  const outlineBox = h('details', {class: 'outline-box', open: true}, h('summary', {}, '目录'), outline);
  const pageJump = h('select', {id: 'page-jump', onchange: () => pageJump.value && jumpTo({page: Number(pageJump.value)})});
  function renderOutline() {
    const column = pages.querySelector('.col.en, .col.single') ? '.col.en, .col.single' : '.col.zh';
    const headings = Array.from(pages.querySelectorAll(`${column}`)).flatMap((col) => Array.from(col.querySelectorAll('h1, h2, h3')));
    outline.replaceChildren(...headings.map((heading) => h('li', {class: `level-${heading.tagName[1]}`},
        h('button', {class: 'link', onclick: () => heading.scrollIntoView({block: 'start'})}, heading.textContent.trim()))));
    outlineBox.hidden = !headings.length;
    const numbers = Array.from(pages.querySelectorAll('.page-row'), (row) => Number(row.dataset.page)).filter((n) => n > 0);
    pageJump.replaceChildren(h('option', {value: ''}, '跳到页…'), ...numbers.map((n) => h('option', {value: n}, `第 ${n} 页`)));
    pageJump.hidden = !numbers.length;
  }

  function renderTools(single) {
    const items = [];
    if (inDesktop) {
      items.push(h('button', {id: 'print-button', onclick: () => attempt(printDocument)}, '打印'));
      items.push(h('button', {id: 'export-button', onclick: exportDocument}, '导出 PDF'));
      const source = current.model.review && current.model.review.source;
      if (typeof source === 'string' && source) {
        items.push(h('button', {id: 'print-source-button', onclick: () => printSource(source)}, '打印原 PDF'));
      }
    } else {
      items.push(h('a', {id: 'print-link', href: printAddress('document', current.path, single ? 'en' : language()), target: '_blank'}, '打印版式'));
    }
    tools.replaceChildren(...items, h('label', {}, '页码 ', pageJump), passageButton);
  }

  const view = h('section', {id: 'reader-view', class: 'view reader'},
      title, empty, where, draftNote, tools,
      h('div', {class: 'reader-body', hidden: true}, pages,
          h('aside', {}, outlineBox, h('h3', {}, '复核列表'), review, h('h3', {}, '选区翻译'), passageChoice, passage)));
  return {view, open, jumpTo, lastPassage: () => lastPassage, current: () => current};
}
