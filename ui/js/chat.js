// Chatting about the open paper: questions, the answer and the model's thinking as they stream,
// citations that jump to the cited lines (or open the public source), the chat's own settings
// (public lookup, thinking, citations, context limit, kept per user by the server), files and
// further papers added to a question, and the history of conversations (restore, copy, delete).
// The conversation is kept by the server with a revision, so that two windows never overwrite
// each other's turns.
import {api, poll, routes} from './api.js';
import {h, notify, attempt, confirmStep, keepLink} from './dom.js';
import {renderMarkdown} from './markdown.js';
import {typeset} from './math.js';

// The chat's own settings as the server keeps them, with the names the page shows.
const lookupModes = {off: '不检索', auto: '自动判断', literature: '学术文献', reference: '百科词条', both: '文献和百科'};
const thinkingLevels = {off: '不思考', low: '简短思考', high: '深入思考'};
const defaultSettings = {net_lookup: 'off', thinking: 'off', show_citations: true, context_limit: null};

// A public source's link, opened outside the page.
function sourceLink(source, text) {
  const link = h('a', {class: 'citation source', href: source.url || '#', title: source.excerpt || source.title || ''}, text);
  keepLink(link, source.url || '');
  return link;
}

// The answer rendered, with each citation label made a link: a local one ([L3]) jumps to its
// evidence, a public one ([W1]) opens its source.
async function renderAnswer(container, text, contexts, jump) {
  const rendered = renderMarkdown(text);
  const byLabel = new Map((contexts || []).map((c) => [c.label, c]));
  const walker = document.createTreeWalker(rendered, NodeFilter.SHOW_TEXT);
  const texts = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (/\[[LW]\d+\]/.test(n.nodeValue)) texts.push(n);
  for (const node of texts) {
    const parts = document.createDocumentFragment();
    let last = 0;
    for (const m of node.nodeValue.matchAll(/\[([LW]\d+)\]/g)) {
      parts.append(node.nodeValue.slice(last, m.index));
      const context = byLabel.get(m[1]);
      // The tooltip shows the excerpt as read, not its Markdown.
      const excerpt = renderMarkdown(context ? context.excerpt || '' : '').textContent.trim();
      if (context && m[1].startsWith('W')) parts.append(sourceLink(context, m[0]));
      else parts.append(context ? h('a', {class: 'citation', href: '#', title: excerpt, onclick: (e) => {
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

// A labelled control: every field of the view is named for the reader of the screen too.
function field(text, control) {
  return h('label', {class: 'field'}, text, ' ', control);
}

export function chatView({reader}) {
  const log = h('div', {id: 'chat-log', class: 'chat-log', 'aria-live': 'polite'});
  const question = h('textarea', {id: 'chat-question', rows: 3, 'aria-label': '问题',
    placeholder: '就当前文稿提问（Ctrl+Enter 发送）'});
  const send = h('button', {id: 'chat-send', title: 'Ctrl+Enter'}, '发送');
  const quoteButton = h('button', {id: 'chat-quote'}, '引用阅读中的选区');
  const quoteList = h('ul', {id: 'chat-quotes', class: 'quotes'});
  let quotes = [];
  const cancel = h('button', {id: 'chat-cancel', hidden: true}, '停止');
  const state = h('p', {id: 'chat-state', class: 'state', role: 'status'});
  // The answer model: the local chat model, or an online profile with its model.
  const model = h('select', {id: 'chat-model'}, h('option', {value: ''}, '本地模型'));
  let profiles = [];
  const history = h('ul', {id: 'history-list', class: 'history'});
  const scope = h('select', {id: 'history-scope'}, h('option', {value: 'current'}, '当前文稿'), h('option', {value: 'all'}, '全部'));
  let document = '';
  let messages = [];
  let revision = null;
  let turn = null;
  let asking = false;  // a question is on its way: no turn can be deleted under it

  // The chat's own settings, saved for the user as soon as one changes.
  const lookup = h('select', {id: 'chat-lookup'}, Object.entries(lookupModes).map(([v, t]) => h('option', {value: v}, t)));
  const thinkingLevel = h('select', {id: 'chat-thinking'}, Object.entries(thinkingLevels).map(([v, t]) => h('option', {value: v}, t)));
  const citations = h('input', {id: 'chat-citations', type: 'checkbox', checked: true});
  const contextLimit = h('input', {id: 'chat-context-limit', type: 'number', min: 1024, max: 1048576, step: 1024,
    placeholder: '按模型默认', size: 10});
  let chatSettings = {...defaultSettings};

  function showSettings() {
    lookup.value = chatSettings.net_lookup;
    thinkingLevel.value = chatSettings.thinking;
    citations.checked = chatSettings.show_citations;
    contextLimit.value = chatSettings.context_limit ?? '';
  }

  async function loadSettings() {
    const answer = await api('/api/chat/settings');
    chatSettings = {...defaultSettings, ...(answer.settings || {})};
    showSettings();
  }

  async function saveSettings() {
    const limit = contextLimit.value.trim();
    const wanted = {net_lookup: lookup.value, thinking: thinkingLevel.value, show_citations: citations.checked,
      context_limit: limit ? Number(limit) : null};
    const saved = await attempt(() => api('/api/chat/settings', {method: 'POST', body: {settings: wanted}}));
    if (!saved) return showSettings();  // refused: the saved values stand
    chatSettings = {...defaultSettings, ...saved.settings};
    showSettings();
    notify('对话设置已保存');
  }
  for (const control of [lookup, thinkingLevel, citations, contextLimit]) control.addEventListener('change', saveSettings);

  // Files and further papers for the next question: a Markdown paper joins as a document, any
  // other file (text, PDF, image) as an attachment the server keeps.
  const addPath = h('input', {id: 'chat-add-path', type: 'text', size: 50, placeholder: '文件的完整路径（.md 文献、.txt、.pdf、图片）'});
  const addButton = h('button', {id: 'chat-add'}, '添加到提问');
  const added = h('ul', {id: 'chat-added', class: 'chips'});
  let attachments = [];  // {id, name, kind}
  let papers = [];       // {name, document}

  function showAdded() {
    const chip = (text, remove) => h('li', {class: 'chip'}, text,
        h('button', {class: 'link remove', 'aria-label': `移除 ${text}`, onclick: remove}, '×'));
    added.replaceChildren(
        ...papers.map((p) => chip(`文献：${p.name}`, () => { papers = papers.filter((x) => x !== p); showAdded(); })),
        ...attachments.map((a) => chip(`附件：${a.name}`, () => { attachments = attachments.filter((x) => x !== a); showAdded(); })));
  }

  async function addFile() {
    const path = addPath.value.trim();
    if (!path) return notify('请输入要添加的文件路径', 'error');
    if (attachments.length + papers.length >= 8) return notify('每次提问最多添加 8 个文件', 'error');
    // A converted paper is always paper.en.md: its folder names it.
    const parts = path.split(/[\\/]/);
    const name = /^paper\.(en|zh)\.md$/i.test(parts[parts.length - 1]) && parts.length > 1 ? parts.slice(-2).join('/') : parts.pop();
    if (/\.(md|markdown)$/i.test(path)) {
      papers.push({name, document: path});
    } else {
      const answer = await attempt(() => api('/api/chat/attachments', {method: 'POST', body: {path}}));
      if (!answer) return;
      attachments.push({id: answer.id, name: answer.name, kind: answer.kind});
    }
    addPath.value = '';
    showAdded();
  }
  addButton.addEventListener('click', addFile);
  addPath.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      addFile();
    }
  });

  // Side by side with the reader the citation scrolls the reader beside the chat; otherwise the
  // reader is shown first (a hidden view cannot be scrolled).
  function jump(context) {
    const lang = /\.zh\.md$/.test(context.document || '') ? 'zh' : 'en';
    if (!globalThis.document.body.classList.contains('side-by-side')) {
      window.dispatchEvent(new CustomEvent('rovu-show', {detail: 'reader'}));
    }
    reader.jumpTo({line: context.line, page: context.page, lang});
  }

  // What a question carried besides its text, and what an answer's public lookup found.
  function questionExtras(message) {
    const names = [...(message.document_refs || []).map((d) => `文献：${d.name || d.document}`),
      ...(message.attachments || []).map((a) => `附件：${a.name || a.id}`)];
    const quoted = (message.quotes || []).map((q) => h('li', {}, q.page ? `第 ${q.page} 页：` : '', q.text));
    return [names.length ? h('ul', {class: 'chips'}, names.map((n) => h('li', {class: 'chip'}, n))) : null,
      quoted.length ? h('ul', {class: 'quotes'}, quoted) : null];
  }

  function lookupSummary(message) {
    if (!message.search_state && !message.search_query) return null;
    const sources = message.search_sources || [];
    const text = message.search_query ? `公开检索“${message.search_query}”：` : '公开检索：';
    const outcome = sources.length ? `找到 ${sources.length} 条来源` : (message.search_notice || '没有找到来源');
    return h('details', {class: 'lookup'}, h('summary', {}, text, outcome),
        sources.length ? h('ol', {}, sources.map((s) => h('li', {}, sourceLink(s, s.title || s.url || s.label),
            s.source_type ? h('span', {class: 'meta'}, ' · ', s.source_type) : null))) : null);
  }

  function thinkingBox(text) {
    return text ? h('details', {class: 'thinking'}, h('summary', {}, '思考过程'), h('pre', {}, text)) : null;
  }

  async function showMessages() {
    const items = [];
    for (const [index, message] of messages.entries()) {
      const body = h('div', {class: 'content'});
      const tools = message.role === 'user' && !asking
        ? h('button', {class: 'delete-turn link', onclick: () => deleteTurn(index)}, '删除此轮') : null;
      const partial = message.partial ? h('div', {class: 'meta partial'}, '回答已停止') : null;
      if (message.role === 'assistant') {
        items.push(h('div', {class: 'message assistant'}, lookupSummary(message), thinkingBox(message.thinking_text), body, partial));
        await renderAnswer(body, message.content || '', message.contexts, jump);
      } else {
        body.textContent = message.content || '';
        items.push(h('div', {class: `message ${message.role}`}, body, ...questionExtras(message), tools));
      }
    }
    log.replaceChildren(...items);
  }

  // Removes one question with its answer from the saved conversation, on the revision shown,
  // once the user has said so.
  async function deleteTurn(start) {
    const asked = (messages[start] && messages[start].content) || '';
    const shown = asked.length > 40 ? asked.slice(0, 40) + '…' : asked;
    if (!(await confirmStep(`删除这一轮问答（“${shown}”）？删除后无法恢复。`, '删除'))) return;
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

  // The fields of a finished turn that the conversation keeps with the answer.
  const kept = ['thinking_text', 'output_tokens', 'reply_mode', 'search_state', 'search_query', 'search_sources', 'search_notice'];

  async function ask() {
    const text = question.value.trim();
    if (!text || asking) return;
    asking = true;
    try {
      await askOnce(text);
    } finally {
      asking = false;
    }
    await showMessages();
  }

  async function askOnce(text) {
    const earlier = messages.slice();
    const asked = quotes;
    const given = {attachments, papers};
    const message = {role: 'user', content: text};
    if (asked.length) message.quotes = asked;
    if (given.attachments.length) message.attachments = given.attachments;
    if (given.papers.length) message.document_refs = given.papers;
    messages.push(message);
    quotes = [];
    attachments = [];
    papers = [];
    quoteList.replaceChildren();
    showAdded();
    await showMessages();
    question.value = '';
    const answer = h('div', {class: 'content'});
    const thinking = h('details', {class: 'thinking', open: chatSettings.thinking !== 'off'}, h('summary', {}, '思考过程'), h('pre', {}));
    log.append(h('div', {class: 'message assistant streaming'}, thinking, answer));
    const settings = {net_lookup: chatSettings.net_lookup, show_citations: chatSettings.show_citations};
    if (chatSettings.context_limit) settings.context_limit = chatSettings.context_limit;
    const body = {document, question: text, messages: earlier, quotes: asked, settings, thinking: chatSettings.thinking,
      attachments: given.attachments.map(({id, name}) => ({id, name})), documents: given.papers.map((p) => p.document)};
    const profile = profiles.find((p) => p.id === model.value);
    if (profile) Object.assign(body, {provider: 'online', profile_id: profile.id, online_model: profile.model || ''});
    // A question that got no answer goes back into the box, to be asked again, with what it carried.
    const giveBack = () => {
      messages.pop();
      if (!question.value.trim()) question.value = text;
      if (!attachments.length && !papers.length) {
        ({attachments, papers} = given);
        showAdded();
      }
      return showMessages();
    };
    turn = await attempt(() => api(routes.chat, {method: 'POST', body}));
    if (!turn) return giveBack();
    cancel.hidden = false;
    // A turn whose process ended under it is closed as interrupted by the server.
    const last = await attempt(() => poll(() => api(routes.chat + '/status', {query: {id: turn.id}}), (s) => {
      state.textContent = s.message || '';
      thinking.querySelector('pre').textContent = s.thinking_text || '';
      thinking.hidden = !s.thinking_text;
      answer.textContent = s.answer || '';
    }, {interval: 200}));
    cancel.hidden = true;
    turn = null;
    // A stopped answer is kept as far as it came, marked as partial.
    const stopped = last && last.state === 'cancelled' && (last.answer || '').trim();
    if (last && (last.state === 'completed' || stopped)) {
      const reply = {role: 'assistant', content: last.answer || '', contexts: last.contexts || []};
      for (const key of kept) if (last[key] !== undefined && last[key] !== null && last[key] !== '') reply[key] = last[key];
      if (stopped) reply.partial = true;
      messages.push(reply);
      await save();
      await showMessages();
    } else {
      await giveBack();
    }
  }

  send.addEventListener('click', ask);
  question.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      ask();
    }
  });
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
  // revision that no longer exists. Any conversation is deleted only once the user has said so.
  async function removeItem(item) {
    const open = item.kind === 'active' && item.document === document;
    const asked = open ? '这是当前打开的对话，删除后将开始新的对话。确定删除吗？'
                       : `删除对话“${item.title || '（无标题）'}”？删除后无法恢复。`;
    if (!(await confirmStep(asked, '删除'))) return;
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
      h('h2', {}, '对话'), paper, log, state, quoteList,
      h('fieldset', {id: 'chat-settings', class: 'chat-settings'}, h('legend', {}, '对话设置'),
          field('回答模型', model), field('联网检索', lookup), field('思考', thinkingLevel),
          h('label', {class: 'field'}, citations, ' 标注引用来源'), field('上下文上限（token）', contextLimit)),
      question, added,
      h('div', {class: 'row'}, send, cancel, quoteButton),
      h('div', {class: 'row'}, field('附加文件', addPath), addButton),
      h('h2', {}, '历史对话'), h('div', {class: 'row'}, field('范围', scope), h('button', {onclick: listHistory}, '刷新')), history);
  attempt(loadSettings);
  return {view, load: (path) => attempt(() => load(path)), listHistory, listModels,
    about: (title) => { paper.textContent = `关于：${title}`; }};
}
