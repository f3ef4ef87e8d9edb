// The page: its views, the addresses the desktop program opens it with, and the page functions and
// messages it relies on. In a plain browser the desktop bridge is absent and the page works alone.
import {h, attempt} from './dom.js';
import {post, setTitle} from './bridge.js';
import {tabStrip, enterStarts} from './keys.js';
import {convertView} from './convert.js';
import {readerView} from './reader.js';
import {chatView} from './chat.js';
import {settingsView} from './settings.js';

const product = '罗甫·启翔 | Rovu·QX';
const views = {};
const tabs = document.getElementById('tabs');
const main = document.getElementById('view');

// On a wide screen the chat stands beside the open paper, so that a citation scrolls the reader
// next to it.
const wide = window.matchMedia('(min-width: 1400px)');
let strip = null;

function show(name) {
  const beside = name === 'chat' && wide.matches && Boolean(views.reader.current());
  for (const [key, view] of Object.entries(views)) view.view.hidden = key !== name && !(beside && key === 'reader');
  strip.mark(name);
  document.body.classList.toggle('side-by-side', beside);
  document.body.dataset.view = name;
  // Unsaved edits stay in the form: reloading would throw them away (also when a close asks about them).
  if (name === 'settings' && !views.settings.dirty()) views.settings.load();
  if (name === 'chat') {
    views.chat.listHistory();
    views.chat.listModels();
  }
  if (name === 'convert') {
    views.convert.listRunning();
    views.convert.listResults();
  }
}
window.addEventListener('rovu-show', (e) => show(e.detail));

async function openPaper(path) {
  const opened = await attempt(() => views.reader.open(path));
  if (opened) show('reader');
  return opened;
}

views.convert = convertView({openPaper});
views.reader = readerView({
  onDocument(path, title) {
    setTitle(`${product} — ${path.split(/[\\/]/).pop()}`);
    views.chat.load(path);
    views.chat.about(title);
  },
});
views.chat = chatView({reader: views.reader});
views.settings = settingsView();
const names = {convert: '转换', reader: '阅读', chat: '对话', settings: '设置'};
strip = tabStrip(tabs, Object.entries(names).map(([name, label]) => ({name, label, panel: views[name].view})), show);
for (const name of Object.keys(names)) main.append(views[name].view);
show('convert');
wide.addEventListener('change', () => show(document.body.dataset.view));
enterStarts(views.convert.view, {'convert-source': 'convert-start-button', 'convert-start': 'convert-start-button',
  'convert-end': 'convert-start-button', 'markdown-source': 'markdown-start'});

// A path handed in by the desktop program (a file association, a second start, a transferred tab):
// a PDF fills the conversion form, Markdown and conversion folders are read.
function openPath(path) {
  const text = String(path || '');
  if (/\.pdf$/i.test(text)) {
    show('convert');
    views.convert.convert(text);
  } else {
    openPaper(text);
  }
}

// Called by the desktop program for each document to open; it counts the path as taken when this
// returns normally.
window.rovuOpenAssociated = (path) => {
  openPath(path);
  return true;
};

// Called when the window is about to close; resolves to "save", "discard" or "cancel". Unsaved
// settings are saved first when the close is forced (an update waits), and asked about otherwise.
window.rovuRequestClose = async (force) => {
  if (!views.settings.dirty()) return 'save';
  if (force) {
    await views.settings.saveAll();
    return 'save';
  }
  show('settings');
  return new Promise((resolve) => {
    const choose = (choice) => async () => {
      dialog.remove();
      if (choice === 'save') {
        if (!(await views.settings.saveAll())) return resolve('cancel');
      }
      resolve(choice);
    };
    const dialog = h('dialog', {id: 'close-dialog'}, h('p', {}, '设置有未保存的修改，是否保存？'),
        h('div', {class: 'row'}, h('button', {onclick: choose('save')}, '保存'),
            h('button', {onclick: choose('discard')}, '不保存'), h('button', {onclick: choose('cancel')}, '取消')));
    document.body.append(dialog);
    dialog.showModal();
  });
};

// The first address: ?review=<document> opens it with its review list, &open=<path>&single=1 opens
// that one path, &transfer=<path> takes over a tab of another window.
const params = new URLSearchParams(location.search);
for (const key of ['review', 'open', 'transfer']) {
  const value = params.get(key);
  if (value) openPath(value);
}
post('documents-ready');
