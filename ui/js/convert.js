// Converting: a PDF on this machine (typed, or handed in by the desktop program), its page range,
// translation and visual recognition; the job's progress from its status; cancelling.
import {api, poll, routes} from './api.js';
import {h, notify, attempt} from './dom.js';

const finalStates = new Set(['completed', 'completed_with_issues', 'failed']);

export function convertView({openPaper}) {
  const source = h('input', {id: 'convert-source', type: 'text', placeholder: 'PDF 文件的完整路径', size: 70});
  const start = h('input', {id: 'convert-start', type: 'number', min: 1, value: 1});
  const end = h('input', {id: 'convert-end', type: 'number', min: 1, placeholder: '最后一页'});
  const translate = h('input', {id: 'convert-translate', type: 'checkbox', checked: true});
  const vision = h('input', {id: 'convert-vision', type: 'checkbox', checked: true});
  const progress = h('div', {id: 'convert-progress', class: 'progress'});
  const bar = h('progress', {id: 'convert-bar', max: 1, value: 0});
  const cancel = h('button', {id: 'convert-cancel', disabled: true}, '取消');
  const read = h('button', {id: 'convert-read', hidden: true}, '阅读结果');
  // Disabled while a start is in flight and while its job runs, so that a double click starts one job.
  const startButton = h('button', {id: 'convert-start-button', onclick: () => run()}, '开始转换');
  let current = null;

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
    current = job;
    cancel.disabled = false;
    listRunning();
    const last = await attempt(() => poll(
        () => api('/api/conversions/status', {query: {id: job.id}}),
        (status) => finalStates.has(status.state) || current !== job,
        (status) => show(status)));
    cancel.disabled = true;
    listRunning();
    if (last && current === job && last.state !== 'failed') {
      read.hidden = false;
      read.onclick = () => openPaper(job.output);
      openPaper(job.output);
    }
  }

  function show(status) {
    const parts = [status.message || status.state];
    if (status.total) parts.push(`${status.completed || 0} / ${status.total}`);
    progress.textContent = parts.join(' · ');
    progress.dataset.state = status.state || '';
    bar.max = status.total || 1;
    bar.value = status.total ? status.completed || 0 : finalStates.has(status.state) ? 1 : 0;
  }

  cancel.addEventListener('click', () => attempt(async () => {
    if (!current) return;
    await api('/api/conversions/cancel', {method: 'POST', body: {id: current.id}});
    notify('任务已取消');
  }));

  // The jobs still running, also those of a server started before: each can be followed or cancelled.
  const running = h('ul', {id: 'running-jobs', class: 'running'});
  async function listRunning() {
    const answer = await attempt(() => api('/api/conversions'));
    if (!answer) return;
    running.replaceChildren(...(answer.running || []).map((job) => h('li', {class: 'running-job', dataset: {id: job.id}},
        job.id, ' ', job.output || '',
        h('button', {onclick: () => follow(job)}, '查看进度'),
        h('button', {onclick: () => attempt(async () => {
          await api('/api/conversions/cancel', {method: 'POST', body: {id: job.id}});
          await listRunning();
        })}, '取消'))));
    if (!running.children.length) running.replaceChildren(h('li', {class: 'empty'}, '没有正在运行的转换'));
  }

  async function follow(job) {
    current = job;
    cancel.disabled = false;
    const last = await attempt(() => poll(() => api('/api/conversions/status', {query: {id: job.id}}),
        (status) => finalStates.has(status.state) || current !== job, show));
    cancel.disabled = true;
    if (last && current === job && last.state !== 'failed') openPaper(job.output);
    await listRunning();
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
    const last = await attempt(() => poll(() => api(routes.markdown + '/status', {query: {id: job.id}}),
        (s) => finalStates.has(s.state), (s) => {
          mdProgress.textContent = s.message || s.state;
          mdProgress.dataset.state = s.state || '';
        }));
    mdCancel.hidden = true;
    if (last && last.state !== 'failed') openPaper(job.output);
  }

  const view = h('section', {id: 'convert-view', class: 'view'},
      h('h2', {}, '转换 PDF'),
      h('label', {}, 'PDF：', source),
      h('div', {class: 'row'}, h('label', {}, '起始页 ', start), h('label', {}, '结束页 ', end)),
      h('div', {class: 'row'}, h('label', {}, translate, ' 翻译为中文'), h('label', {}, vision, ' 允许视觉识别')),
      h('div', {class: 'row'}, startButton, cancel, read),
      bar, progress,
      h('h3', {}, '正在运行的转换'), h('div', {class: 'row'}, h('button', {onclick: listRunning}, '刷新')), running,
      h('h2', {}, '翻译 Markdown 文件'),
      h('label', {}, '文件：', mdPath),
      h('div', {class: 'row'}, h('button', {id: 'markdown-start', onclick: translateMarkdown}, '开始翻译'), mdCancel),
      mdProgress);
  return {
    view,
    listRunning,
    // The desktop program hands a PDF in: it goes into the form and starts at once.
    convert(path) {
      source.value = path;
      run();
    },
  };
}
