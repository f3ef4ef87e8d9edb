// Converting: a PDF on this machine (typed, or handed in by the desktop program), its page range,
// translation and visual recognition; the job's progress in words from its status; cancelling;
// the jobs still running and the earlier results, each opened in the reader.
import {api, poll, ended, routes} from './api.js';
import {h, notify, attempt} from './dom.js';

const stateWords = {
  running: '进行中', queued: '排队中', completed: '已完成', completed_with_issues: '已完成（有待复核的问题）',
  failed: '未完成',
};

function kindWords(job) {
  return job.kind === 'markdown' ? 'Markdown 翻译' : job.translate ? '转换并翻译' : '转换';
}

export function fileName(path) {
  return String(path || '').split(/[\\/]/).pop();
}

// A span of seconds as a person says it: "45 秒", "3 分 05 秒", "1 小时 20 分".
export function duration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${String(s % 60).padStart(2, '0')} 秒`;
  return `${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
}

// Where a job is, in words, and what it counts (pages or translation units) when it counts.
export function phaseWords(status) {
  const {state, phase = '', message = ''} = status;
  if (state === 'queued' || (state === 'running' && phase === 'queued')) return {words: '排队中，等待开始'};
  if (state === 'completed' || state === 'completed_with_issues') return {words: stateWords[state]};
  if (state === 'failed') return {words: phase === 'cancelled' ? '已取消' : '未完成'};
  const pages = status.page_total || 0;
  const pagesDone = Math.min(status.page_completed || 0, pages);
  if ((phase === 'extract' || phase === 'recognize') && pages) {
    const n = Math.min(pagesDone + 1, pages);
    if (/公式/.test(message)) return {words: `正在核对公式（第 ${n} / ${pages} 页）`, kind: 'pages', done: pagesDone, total: pages};
    const verb = phase === 'extract' ? '正在提取' : '正在识别';
    return {words: `${verb}第 ${n} / ${pages} 页`, kind: 'pages', done: pagesDone, total: pages};
  }
  if (phase === 'translate' && status.total) {
    const done = Math.min(status.completed || 0, status.total);
    const n = Math.min(done + 1, status.total);
    return {words: `正在翻译第 ${n} / ${status.total} 段`, kind: 'units', done, total: status.total};
  }
  const words = {starting: '正在准备', loading: '正在加载模型', waiting: '等待本地推理任务空闲', recognize: '正在识别页面',
    extract: '正在提取页面', 'english-ready': '英文稿已完成，准备翻译', translate: '正在翻译', finished: '正在收尾'}[phase];
  return {words: words || message || '进行中'};
}

// The time a job's phase still needs, from how fast it has gone since this page first saw it in
// that phase; null until it has moved on.
export function paceOf() {
  let since = null;
  return (status, counted) => {
    if (!counted.kind || typeof status.elapsed !== 'number') return null;
    if (!since || since.kind !== counted.kind || since.total !== counted.total || counted.done < since.done) {
      since = {kind: counted.kind, total: counted.total, done: counted.done, elapsed: status.elapsed};
      return null;
    }
    if (counted.done <= since.done || status.elapsed <= since.elapsed) return null;
    const each = (status.elapsed - since.elapsed) / (counted.done - since.done);
    return each * (counted.total - counted.done);
  };
}

export function convertView({openPaper}) {
  const source = h('input', {id: 'convert-source', type: 'text', placeholder: 'PDF 文件的完整路径', size: 70});
  const start = h('input', {id: 'convert-start', type: 'number', min: 1, value: 1});
  const end = h('input', {id: 'convert-end', type: 'number', min: 1, placeholder: '最后一页'});
  const translate = h('input', {id: 'convert-translate', type: 'checkbox', checked: true});
  const vision = h('input', {id: 'convert-vision', type: 'checkbox', checked: true});
  const jobLine = h('div', {id: 'convert-job', class: 'job-line'});
  const progress = h('div', {id: 'convert-progress', class: 'progress'});
  const bar = h('progress', {id: 'convert-bar', max: 1, value: 0});
  const cancel = h('button', {id: 'convert-cancel', disabled: true}, '取消');
  const read = h('button', {id: 'convert-read', hidden: true}, '阅读结果');
  // The job writes its drafts as it goes: the English after its first page, the translation as
  // units pass. They can be read before the job ends.
  const draft = h('button', {id: 'convert-draft', hidden: true}, '阅读草稿');
  // Disabled while a start is in flight and while its job runs, so that a double click starts one job.
  const startButton = h('button', {id: 'convert-start-button', onclick: () => run()}, '开始转换');
  let current = null;
  let pace = paceOf();

  async function run() {
    startButton.disabled = true;
    try {
      await startAndFollow();
    } finally {
      startButton.disabled = false;
    }
  }

  async function startAndFollow() {
    const body = {source: source.value.trim(), start: Number(start.value) || 1, translate: translate.checked,
      vision: vision.checked};
    if (end.value) body.end = Number(end.value);
    if (!body.source) {
      notify('请填写要转换的 PDF 路径', 'error');
      return;
    }
    const job = await attempt(() => api('/api/conversions', {method: 'POST', body}));
    read.hidden = true;
    if (!job) {
      // A refused start leaves no earlier job's progress behind.
      show({message: '', state: ''});
      return;
    }
    if (job.reused) {
      progress.textContent = '已有相同 PDF 的完整转换，直接打开';
      openPaper(job.document);
      return;
    }
    await follow({...job, source: body.source, kind: 'conversion', translate: body.translate}, true);
  }

  // Follows a job's status until it ends, above the running list; a finished conversion opens in
  // the reader when `open` is set or when the user followed it from the list.
  async function follow(job, open = true) {
    current = job;
    pace = paceOf();
    cancel.disabled = false;
    read.hidden = true;
    jobLine.textContent = `${kindWords(job)}：${fileName(job.source) || job.id}`;
    show({state: 'queued'});
    await listRunning();
    let seen = '';
    const statusRoute = job.kind === 'markdown' ? routes.markdown + '/status' : '/api/conversions/status';
    const last = await attempt(() => poll(() => api(statusRoute, {query: {id: job.id}}), (status) => {
      if (current !== job) return;
      show(status);
      draft.hidden = !(status.state === 'running' && (status.page_completed > 0 || status.english_ready));
      draft.onclick = () => openPaper(job.output);
      // The list says what the job above says: it is refreshed as the job moves into a new state.
      if (status.state !== seen) {
        seen = status.state;
        listRunning();
        listResults();
      }
    }, {stop: () => current !== job}));
    if (current !== job) return;
    cancel.disabled = true;
    draft.hidden = true;
    await Promise.all([listRunning(), listResults()]);
    if (last && last.state !== 'failed') {
      read.hidden = false;
      read.onclick = () => openPaper(job.output);
      if (open) openPaper(job.output);
    }
  }

  function show(status) {
    if (!status.state) {
      progress.replaceChildren();
      jobLine.textContent = '';
      delete progress.dataset.state;
      bar.value = 0;
      return;
    }
    const counted = phaseWords(status);
    const times = [];
    if (typeof status.elapsed === 'number') times.push(`已用时 ${duration(status.elapsed)}`);
    if (status.state === 'running' && counted.kind) {
      const left = pace(status, counted);
      // The estimate is the phase's own: a conversion's translation follows its pages.
      const what = counted.kind === 'units' ? '翻译' : '本阶段';
      times.push(left === null ? '正在估算剩余时间' : `${what}预计还需约 ${duration(left)}`);
    }
    progress.replaceChildren(...[h('div', {class: 'phase'}, counted.words),
      times.length ? h('div', {class: 'meta times'}, times.join(' · ')) : null,
      status.message && status.message !== counted.words ? h('div', {class: 'meta detail'}, status.message) : null,
    ].filter(Boolean));
    progress.dataset.state = status.state;
    bar.max = counted.total || 1;
    bar.value = counted.total ? counted.done : ended(status) && status.state !== 'failed' ? 1 : 0;
  }

  cancel.addEventListener('click', () => attempt(async () => {
    if (!current) return;
    await api('/api/conversions/cancel', {method: 'POST', body: {id: current.id}});
    notify('任务已取消');
  }));

  // The jobs still running, also those of a server started before: each can be followed or
  // cancelled; the one followed above is marked.
  const running = h('ul', {id: 'running-jobs', class: 'running'});
  async function listRunning() {
    const answer = await attempt(() => api('/api/conversions'));
    if (!answer) return;
    running.replaceChildren(...(answer.running || []).map((job) => h('li', {class: 'running-job',
      dataset: {id: job.id, current: String(Boolean(current && current.id === job.id))}},
    h('strong', {}, fileName(job.source) || job.id), ' ',
    h('span', {class: 'meta'}, kindWords(job), current && current.id === job.id ? ' · 正在上方显示' : ''),
    ' ',
    h('button', {disabled: Boolean(current && current.id === job.id), onclick: () => follow(job, true)}, '查看进度'),
    h('button', {onclick: () => attempt(async () => {
      await api('/api/conversions/cancel', {method: 'POST', body: {id: job.id}});
      await listRunning();
    })}, '取消'))));
    if (!running.children.length) running.replaceChildren(h('li', {class: 'empty'}, '没有正在运行的任务'));
  }

  // Earlier results, newest first, from what the jobs left on disk: they outlive a reload and the
  // server's restart.
  const results = h('ul', {id: 'results-list', class: 'results'});
  async function listResults() {
    const answer = await attempt(() => api('/api/conversions/results'));
    if (!answer) return;
    results.replaceChildren(...(answer.results || []).map((result) => {
      const when = new Date(result.started_at * 1000).toLocaleString('zh-CN', {dateStyle: 'medium', timeStyle: 'short'});
      return h('li', {class: 'result', dataset: {id: result.id, state: result.state || ''}},
          h('div', {class: 'result-title'}, result.title || fileName(result.source)),
          h('div', {class: 'meta'}, [fileName(result.source), kindWords(result), when, stateWords[result.state] || result.state].join(' · ')),
          result.readable ? h('button', {class: 'open-result', onclick: () => openPaper(result.output)},
              result.state === 'running' ? '阅读草稿' : '阅读') : null);
    }));
    if (!results.children.length) results.replaceChildren(h('li', {class: 'empty'}, '还没有转换或翻译结果'));
  }

  // A Markdown file is translated by a job of its own, from its text as read now; the job's
  // folder is read once it ends.
  const mdPath = h('input', {id: 'markdown-source', type: 'text', placeholder: 'Markdown 文件的完整路径', size: 70});
  const mdProgress = h('div', {id: 'markdown-progress', class: 'progress'});
  const mdCancel = h('button', {id: 'markdown-cancel', hidden: true}, '取消');
  async function translateMarkdown() {
    const path = mdPath.value.trim();
    if (!path) return notify('请填写要翻译的 Markdown 文件路径', 'error');
    const job = await attempt(async () => {
      const document = await api('/api/paper', {query: {path}});
      const text = typeof document.text === 'string' ? document.text : document.en;
      return api(routes.markdown, {method: 'POST', body: {source: path, text}});
    });
    if (!job) return;
    mdCancel.hidden = false;
    mdCancel.onclick = () => attempt(() => api('/api/conversions/cancel', {method: 'POST', body: {id: job.id}}));
    const last = await attempt(() => poll(() => api(routes.markdown + '/status', {query: {id: job.id}}), (s) => {
      const counted = phaseWords(s);
      mdProgress.textContent = s.message && s.message !== counted.words ? `${counted.words} · ${s.message}` : counted.words;
      mdProgress.dataset.state = s.state || '';
    }));
    mdCancel.hidden = true;
    listResults();
    if (last && last.state !== 'failed') openPaper(job.output);
  }

  const view = h('section', {id: 'convert-view', class: 'view convert'},
      h('div', {class: 'convert-main'},
          h('h2', {}, '转换 PDF'),
          h('label', {}, 'PDF：', source),
          h('div', {class: 'row'}, h('label', {}, '起始页 ', start), h('label', {}, '结束页 ', end)),
          h('div', {class: 'row'}, h('label', {}, translate, ' 翻译为中文'), h('label', {}, vision, ' 允许视觉识别')),
          h('div', {class: 'row'}, startButton, cancel, draft, read),
          jobLine, bar, progress,
          h('h3', {}, '正在运行的任务'), h('div', {class: 'row'}, h('button', {onclick: listRunning}, '刷新')), running,
          h('h2', {}, '翻译 Markdown 文件'),
          h('label', {}, '文件：', mdPath),
          h('div', {class: 'row'}, h('button', {id: 'markdown-start', onclick: translateMarkdown}, '开始翻译'), mdCancel),
          mdProgress),
      h('aside', {class: 'convert-results'},
          h('h2', {}, '以往结果'), h('div', {class: 'row'}, h('button', {id: 'results-refresh', onclick: listResults}, '刷新')),
          results));
  return {
    view,
    listRunning,
    listResults,
    // The desktop program hands a PDF in: it fills the form and waits for the user's start, so
    // that the page range and the options can be set first.
    convert(path) {
      source.value = path;
      start.value = 1;
      end.value = '';
      notify(`已填入 ${fileName(path)}，请确认页范围和选项后点击“开始转换”`);
      startButton.focus();
    },
  };
}
