#!/usr/bin/env node
// The worker program of the page's poll tests: the real server runs it for every job (it is
// $ROVUQX_WORKER) as `fake_worker.mjs <command> <job file>`. It plays the case that the job names
// (the trial's or passage's text, the chat question, the file name of the PDF or Markdown file):
// one running status as the real worker writes it, a moment later the case's end, written the
// way that worker writes it. "cancelled" waits until the server stops it; "interrupted" exits
// without an end, as a worker that crashed.
import fs from 'node:fs';
import path from 'node:path';

const [command, jobFile] = process.argv.slice(2);
const job = JSON.parse(fs.readFileSync(jobFile, 'utf8'));

// Whole-file replacement, as the workers write their status.
function write(file, content) {
  const temporary = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, typeof content === 'string' ? content : JSON.stringify(content));
  fs.renameSync(temporary, file);
}
const read = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const input = (folder) => fs.readFileSync(path.join(folder, 'input.md'), 'utf8').trim();
const stem = (file) => path.basename(file).replace(/\.[^.]*$/, '');

const translation = '供应链的成本很低。';
const paper = '<!-- source-page:1 -->\n\n# A Converted Paper\n\nThe supply chain is cheap.\n';

// command -> {folder, case, running, ends: {case: () => final record}}
const kinds = {
  rendition_probe() {
    const folder = job.output;
    const first = read(path.join(folder, 'status.json'));
    const rejected = '译文缺少原文中的数字：3';
    return {folder, case: input(folder),
      running: {...first, state: 'running', phase: 'translate', message: '使用本次选定的模型试译；内部重试仍使用同一模型'},
      ends: {
        completed: () => ({...first, state: 'completed', phase: 'completed', elapsed_ms: 812, accepted: true,
          message: '试译完成，已通过公式、数字与结构检查；术语与语义仍需对照原文判断', translation, candidate: translation,
          raw_generation: translation, validation: {accepted: true, message: '完整性检查通过，不等于语义准确性证明'},
          generation_count: 1, model_called: true}),
        rejected: () => ({...first, state: 'rejected', phase: 'rejected', elapsed_ms: 640, message: rejected, accepted: false,
          candidate: '供应链的成本很低', raw_generation: '<think>\n</think>\n供应链的成本很低',
          validation: {accepted: false, message: rejected}, generation_count: 1, model_called: true}),
        failed: () => ({...first, state: 'failed', phase: 'failed', elapsed_ms: 20, message: '无法加载本地模型：权重文件不完整',
          accepted: false, validation: {accepted: false, message: '无法加载本地模型：权重文件不完整'}, generation_count: 0}),
      }};
  },
  excerpt_rendition() {
    const folder = job.output;
    const first = read(path.join(folder, 'status.json'));
    return {folder, case: input(folder),
      running: {...first, state: 'running', phase: 'translate', message: '开始翻译选区，完整性检查后显示结果', total: 1,
        worker_pid: process.pid},
      ends: {
        completed: () => {
          write(path.join(folder, 'paper.zh.md'), translation);
          return {...first, state: 'completed', phase: 'completed', message: '选区翻译完成，全部译段通过完整性检查',
            completed: 1, total: 1, worker_pid: process.pid};
        },
        failed: () => ({...first, state: 'failed', phase: 'failed', message: '选区翻译未完成，未返回混合译文：模型没有返回译文',
          total: 1, worker_pid: process.pid}),
      }};
  },
  // A conversion and a Markdown-file translation: the status of the job's output folder.
  engine() {
    const folder = job.output;
    const status = {id: job.id, worker_pid: process.pid, output: folder, completed: 0, total: 1};
    const finished = (state, issues) => {
      write(path.join(folder, 'paper.en.md'), paper);
      write(path.join(folder, 'review.json'), {source: job.source, pages: 1, issues});
      return {...status, state, phase: 'finished', message: '处理完成，请核对原页和复核清单', completed: 1};
    };
    return {folder, case: stem(job.source),
      running: {...status, state: 'running', phase: 'pages', message: '正在识别第 1 页'},
      ends: {
        completed: () => finished('completed', []),
        completed_with_issues: () => finished('completed_with_issues',
            [{page: 1, type: 'math-syntax-blocked', image: null, detail: '已拦截不能渲染的 LaTeX，保留来源供复核'}]),
        failed: () => ({...status, state: 'failed', phase: 'error', message: '无法打开 PDF：文件已损坏'}),
      }};
  },
  markdown_rendition() {
    const folder = job.output;
    const status = {id: job.id, worker_pid: process.pid, output: folder, completed: 0, total: 1};
    return {folder, case: stem(job.source),
      running: {...status, state: 'running', phase: 'translate', message: '正在翻译第 1 段'},
      ends: {
        completed: () => {
          write(path.join(folder, 'paper.en.md'), paper);
          write(path.join(folder, 'paper.zh.md'), `<!-- source-page:1 -->\n\n${translation}\n`);
          return {...status, state: 'completed', phase: 'finished', message: '可读 Markdown 译稿已生成', completed: 1};
        },
        failed: () => ({...status, state: 'failed', phase: 'finished', message: 'translation_chunk_chars 必须是正整数，当前为 0'}),
      }};
  },
  dialogue_worker() {
    const folder = path.dirname(jobFile);
    const running = {state: 'running', phase: 'answer', message: '正在接收在线回答', answer: '部分回答', thinking_text: '先看第一页。',
      streaming: true};
    return {folder, case: job.question, running,
      ends: {
        completed: () => ({...running, state: 'completed', message: '回答完成，共输出 9 个 token', answer: '这是完整的回答。',
          thinking_text: '先看第一页。', streaming: false, contexts: [], model_reused: false}),
        failed: () => ({...running, state: 'failed', message: '在线模型服务不可用：HTTP 503', streaming: false, model_reused: false}),
      }};
  },
};

const play = kinds[command]?.();
if (!play) {
  console.error(`fake worker: no case for the command ${command}`);
  process.exit(2);
}
write(path.join(play.folder, 'status.json'), play.running);
await new Promise((resolve) => setTimeout(resolve, 600));
if (play.case === 'cancelled') {
  await new Promise((resolve) => setTimeout(resolve, 120000));  // the server's stop ends it first
  process.exit(1);
}
if (play.case === 'interrupted') process.exit(1);
const end = play.ends[play.case];
if (!end) {
  console.error(`fake worker: ${command} has no case ${play.case}`);
  process.exit(2);
}
write(path.join(play.folder, 'status.json'), end());
