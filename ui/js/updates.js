// The desktop program's update client as the page shows it: the update state it posts (versions,
// notes, download progress, what can be done next) and the commands the page sends back. Before
// an install the server is asked whether work is still running that the installer would cut off;
// while it is, the install waits and the page says what to wait for. Outside the desktop program
// there is no update client and the panel says so.
import {api} from './api.js';
import {h, notify, attempt} from './dom.js';
import {inDesktop, onMessage, updateCommand, openTaskManager} from './bridge.js';

// States in which a task runs or a handoff waits, and a cancel means something.
const cancellable = new Set(['checking', 'downloading', 'preparing', 'installation_ready']);
const busy = new Set(['checking', 'downloading', 'preparing']);

function megabytes(bytes) {
  return (Number(bytes) / 1048576).toFixed(1);
}

export function updatesPanel() {
  const current = h('dd', {id: 'update-current'}, '—');
  const latest = h('dd', {id: 'update-latest'}, '—');
  const message = h('p', {id: 'update-message', class: 'state', role: 'status'});
  const bar = h('progress', {id: 'update-bar', max: 1, value: 0, 'aria-label': '下载进度'});
  const amount = h('span', {id: 'update-amount', class: 'meta'});
  const progress = h('div', {id: 'update-progress', class: 'row', hidden: true}, bar, amount);
  const notes = h('div', {id: 'update-notes', class: 'release-notes'});
  const notesBox = h('details', {id: 'update-notes-box', open: true, hidden: true}, h('summary', {}, '更新说明'), notes);
  const check = h('button', {id: 'update-check', onclick: () => updateCommand('check')}, '检查更新');
  const download = h('button', {id: 'update-download', hidden: true, onclick: () => updateCommand('download')}, '下载更新');
  const install = h('button', {id: 'update-install', hidden: true, onclick: () => attempt(installWhenIdle)}, '安装更新');
  const cancel = h('button', {id: 'update-cancel', hidden: true, onclick: () => updateCommand('cancel')}, '取消');
  const website = h('a', {id: 'update-website', hidden: true, target: '_blank', rel: 'noopener noreferrer'}, '打开官网');
  const preflight = h('p', {id: 'update-preflight', class: 'warning', hidden: true});
  const taskManager = h('button', {id: 'update-task-manager', hidden: true, onclick: () => openTaskManager()}, '打开任务管理器');

  // The install starts only once nothing runs that it would cut off.
  async function installWhenIdle() {
    const answer = await api('/api/update/preflight');
    preflight.hidden = taskManager.hidden = Boolean(answer.idle);
    preflight.textContent = answer.idle ? '' : answer.message || '仍有任务在运行，请稍后再安装。';
    if (answer.idle) updateCommand('install');
  }

  function show(data) {
    current.textContent = data.current || '—';
    latest.textContent = data.latest || '—';
    message.textContent = data.message || '';
    const downloading = data.state === 'downloading';
    progress.hidden = !downloading && !(data.state === 'verified' && Number(data.received) > 0);
    const total = Number(data.bytes) || 0;
    const received = Number(data.received) || 0;
    bar.max = total || 1;
    bar.value = Math.min(received, total || 1);
    amount.textContent = total ? `${megabytes(received)} / ${megabytes(total)} MB（${Math.floor((received / total) * 100)}%）`
                               : `${megabytes(received)} MB`;
    notes.textContent = data.release_notes || '';
    notesBox.hidden = !data.release_notes;
    // A check now would drop the release the handoff waits with.
    check.disabled = busy.has(data.state) || data.state === 'installation_ready';
    download.hidden = !data.can_download || busy.has(data.state) || ['verified', 'installation_ready'].includes(data.state);
    install.hidden = !data.can_install;
    cancel.hidden = !cancellable.has(data.state);
    cancel.textContent = ['preparing', 'installation_ready'].includes(data.state) ? '取消安装' : '取消';
    // A development run installs from the website by hand.
    const manual = data.state === 'verified' && !data.can_install;
    website.hidden = !(data.website && /^https:\/\//.test(data.website) && (manual || (data.available && !data.can_download)));
    if (!website.hidden) website.href = data.website;
    if (data.state !== 'verified') preflight.hidden = taskManager.hidden = true;
    // An automatic check speaks up only when there is something new.
    if (data.message && (!data.automatic || data.available)) notify(String(data.message));
  }

  const element = h('section', {id: 'update-panel', class: 'update-panel'}, h('h3', {}, '软件更新'),
      inDesktop ? [h('dl', {class: 'versions'}, h('dt', {}, '当前版本'), current, h('dt', {}, '最新版本'), latest),
        message, progress, notesBox, h('div', {class: 'row'}, check, download, install, cancel, website),
        preflight, taskManager]
        : h('p', {class: 'meta'}, '更新由桌面程序检查和安装；在浏览器中打开本页时不可用。'));
  if (inDesktop) {
    onMessage('rovu-update-state', show);
    // The state as it stands, then a quiet check of its own.
    updateCommand('state');
    updateCommand('check-auto');
  }
  return {element};
}
