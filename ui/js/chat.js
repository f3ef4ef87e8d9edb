// Chatting about the open paper: questions, the answer and the model's thinking as they stream,
// citations that jump to the cited lines, and the history of conversations (restore, copy,
// delete). The conversation is kept by the server with a revision, so that two windows never
// overwrite each other's turns.
import {api, poll, routes} from './api.js';
import {h, notify, attempt, confirmStep} from './dom.js';
import {renderMarkdown} from './markdown.js';
import {typeset} from './math.js';

// The answer rendered, with each citation label ([L3]) made a link to its evidence.
async function renderAnswer(container, text, contexts, jump) {
  const rendered = renderMarkdown(text);
  const byLabel = new Map((contexts || []).map((c) => [c.label, c]));
  const walker = document.createTreeWalker(rendered, NodeFilter.SHOW_TEXT);
  const texts = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (/\[L\d+\]/.test(n.nodeValue)) texts.push(n);
  for (const node of texts) {
    const parts = document.createDocumentFragment();
    let last = 0;
    for (const m of node.nodeValue.matchAll(/\[(L\d+)\]/g)) {
      parts.append(node.nodeValue.slice(last, m.index));
      const context = byLabel.get(m[1]);
      // The tooltip shows the excerpt as read, not its Markdown.
      const excerpt = renderMarkdown(context ? context.excerpt || '' : '').textContent.trim();
      parts.append(context ? h('a', {class: 'citation', href: '#', title: excerpt, onclick: (e) => {
        e.preventDefault();
        jump(context);
      }}, m[0]) : m[0]);
      last = m.index + m[0].length;
    }
    parts.append(node.nodeValue.slice(last));
    node.replaceWith(parts);
  }
  container.replaceChildren(rendered);
  await typeset(container);
}

export function chatView({reader}) {
  const log = h('div', {id: 'chat-log', class: 'chat-log'});
  const question = h('textarea', {id: 'chat-question', rows: 3, placeholder: '就当前文稿提问'});
  const send = h('button', {id: 'chat-send'}, '发送');
  const quoteButton = h('button', {id: 'chat-quote'}, '引用阅读中的选区');
  const quoteList = h('ul', {id: 'chat-quotes', class: 'quotes'});
  let quotes = [];
  const cancel = h('button', {id: 'chat-cancel', hidden: true}, '停止');
  const state = h('p', {id: 'chat-state', class: 'state'});
  // The answer model: the local chat model, or an online profile with its model.
  const model = h('select', {id: 'chat-model'}, h('option', {value: ''}, '本地模型'));
  let profiles = [];
  const history = h('ul', {id: 'history-list', class: 'history'});
  const scope = h('select', {id: 'history-scope'}, h('option', {value: 'current'}, '当前文稿'), h('option', {value: 'all'}, '全部'));
  let document = '';
  let messages = [];
  let revision = null;
  let turn = null;

  function jump(context) {
    const lang = /\.zh\.md$/.test(context.document || '') ? 'zh' : 'en';
    // The reader is shown first: a hidden view cannot be scrolled.
    window.dispatchEvent(new CustomEvent('rovu-show', {detail: 'reader'}));
    reader.jumpTo({line: context.line, page: context.page, lang});
  }

  async function showMessages() {
    const items = [];
    for (const [index, message] of messages.entries()) {
      const body = h('div', {class: 'content'});
      const tools = message.role === 'user' && !turn
        ? h('button', {class: 'delete-turn', onclick: () => deleteTurn(index)}, '删除此轮') : null;
      const partial = message.partial ? h('div', {class: 'meta partial'}, '回答已停止') : null;
      items.push(h('div', {class: `message ${message.role}`}, body, partial, tools));
      if (message.role === 'assistant') await renderAnswer(body, message.content || '', message.contexts, jump);
      else body.textContent = message.content || '';
    }
    log.replaceChildren(...items);
  }

  // Removes one question with its answer from the saved conversation, on the revision shown.
  async function deleteTurn(start) {
    const answer = await attempt(() => api('/api/history/delete-turn', {method: 'POST', body: {document, start, expected: revision}}));
    if (!answer) return;
    messages = answer.messages || [];
    revision = answer.updated ?? null;
    await showMessages();
  }

  // The passage selected in the reader, quoted with the next question.
  async function addQuote() {
    const chosen = reader.lastPassage();
    if (!chosen) return notify('请先在阅读页选择要引用的文字', 'error');
    const row = {text: chosen.text, document: chosen.document, kind: 'markdown', page: chosen.page, line: chosen.line};
    const answer = await attempt(() => api('/api/conversation/quotes', {method: 'POST', body: {quotes: [...quotes, row]}}));
    if (!answer) return;
    quotes = answer.quotes || [];
    quoteList.replaceChildren(...quotes.map((q) => h('li', {}, q.page ? `第 ${q.page} 页：` : '', q.text)));
  }
  quoteButton.addEventListener('click', addQuote);

  async function load(path) {
    document = path || '';
    const record = await api('/api/conversation', {query: {document}});
    messages = Array.isArray(record.messages) ? record.messages : [];
    revision = record.updated ?? null;
    await showMessages();
  }

  async function save() {
    try {
      const saved = await api('/api/conversation', {method: 'POST', body: {document, messages, expected: revision}});
      revision = saved.updated ?? revision;
    } catch (e) {
      notify(e.message, 'error');  // the revision conflict says to open the conversation again
    }
  }

  async function ask() {
    const text = question.value.trim();
    if (!text || turn) return;
    const earlier = messages.slice();
    const asked = quotes;
    messages.push(asked.length ? {role: 'user', content: text, quotes: asked} : {role: 'user', content: text});
    quotes = [];
    quoteList.replaceChildren();
    await showMessages();
    question.value = '';
    const answer = h('div', {class: 'content'});
    const thinking = h('details', {class: 'thinking'}, h('summary', {}, '思考过程'), h('pre', {}));
    log.append(h('div', {class: 'message assistant streaming'}, thinking, answer));
    const body = {document, question: text, messages: earlier, quotes: asked};
    const profile = profiles.find((p) => p.id === model.value);
    if (profile) Object.assign(body, {provider: 'online', profile_id: profile.id, online_model: profile.model || ''});
    // A question that got no answer goes back into the box, to be asked again.
    const giveBack = () => {
      messages.pop();
      if (!question.value.trim()) question.value = text;
      return showMessages();
    };
    turn = await attempt(() => api(routes.chat, {method: 'POST', body}));
    if (!turn) return giveBack();
    cancel.hidden = false;
    // A turn whose process ended under it is closed as interrupted by the server.
    const last = await attempt(() => poll(() => api(routes.chat + '/status', {query: {id: turn.id}}), (s) => {
      state.textContent = s.message || '';
      thinking.querySelector('pre').textContent = s.thinking_text || '';
      answer.textContent = s.answer || '';
    }, {interval: 200}));
    cancel.hidden = true;
    turn = null;
    // A stopped answer is kept as far as it came, marked as partial.
    const stopped = last && last.state === 'cancelled' && (last.answer || '').trim();
    if (last && (last.state === 'completed' || stopped)) {
      const reply = {role: 'assistant', content: last.answer || '', contexts: last.contexts || []};
      if (stopped) reply.partial = true;
      messages.push(reply);
      await save();
      await showMessages();
    } else {
      await giveBack();
    }
  }

  send.addEventListener('click', ask);
  cancel.addEventListener('click', () => turn && attempt(() => api(routes.chat + '/cancel', {method: 'POST', body: {id: turn.id}})));

  // The online profiles offered beside the local model; the choice made stays while it exists.
  async function listModels() {
    let answer;
    try {
      answer = await api('/api/api-profiles');
    } catch (e) {
      answer = {profiles: []};  // a store that cannot be read offers the local model alone
    }
    profiles = answer.profiles || [];
    const chosen = model.value;
    model.replaceChildren(h('option', {value: ''}, '本地模型'),
        ...profiles.map((p) => h('option', {value: p.id}, `在线：${p.name || p.id}${p.model ? `（${p.model}）` : ''}`)));
    model.value = profiles.some((p) => p.id === chosen) ? chosen : '';
  }

  async function listHistory() {
    const answer = await attempt(() => api('/api/history', {query: {document, scope: scope.value, kind: 'all'}}));
    if (!answer) return;
    history.replaceChildren(...(answer.items || []).map((item) => h('li', {class: 'history-item', dataset: {kind: item.kind || ''}},
        h('strong', {}, item.title || '（无标题）'), ' ', h('span', {class: 'meta'}, item.document_name || '', ' · ', item.question_count ?? 0, ' 问'),
        h('div', {class: 'row'},
            h('button', {onclick: () => attempt(async () => {
              await api('/api/history/restore', {method: 'POST', body: {id: item.id, document: document || null}});
              await load(document);
              await listHistory();
            })}, '恢复'),
            h('button', {onclick: () => attempt(async () => {
              await api('/api/history/copy', {method: 'POST', body: {id: item.id, document}});
              await load(document);
              await listHistory();
            })}, '复制到当前文稿'),
            h('button', {onclick: () => removeItem(item)}, '删除')))));
    if (!history.children.length) history.replaceChildren(h('li', {class: 'empty'}, '没有历史对话'));
  }
  scope.addEventListener('change', listHistory);

  // Deleting the conversation on screen starts a new one: its turns would otherwise be saved on a
  // revision that no longer exists.
  async function removeItem(item) {
    const open = item.kind === 'active' && item.document === document;
    if (open && !(await confirmStep('这是当前打开的对话，删除后将开始新的对话。确定删除吗？', '删除'))) return;
    await attempt(async () => {
      const full = await api('/api/history/item', {query: {id: item.id}});
      await api('/api/history/delete', {method: 'POST', body: {id: item.id, expected: full.updated ?? item.updated}});
      if (open) {
        messages = [];
        revision = null;
        await showMessages();
      }
      await listHistory();
    });
  }

  // The paper the conversation is about.
  const paper = h('p', {id: 'chat-paper', class: 'meta'}, '尚未打开文稿');
  const view = h('section', {id: 'chat-view', class: 'view'},
      h('h2', {}, '对话'), paper, log, state, quoteList, question, h('div', {class: 'row'}, send, cancel, quoteButton, model),
      h('h2', {}, '历史对话'), h('div', {class: 'row'}, scope, h('button', {onclick: listHistory}, '刷新')), history);
  return {view, load: (path) => attempt(() => load(path)), listHistory, listModels,
    about: (title) => { paper.textContent = `关于：${title}`; }};
}
