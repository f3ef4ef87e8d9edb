// The desktop program's side of the page: web messages through window.chrome.webview when the page
// runs in its web view. In a plain browser there is no bridge and every call here does nothing.

const webview = window.chrome && window.chrome.webview;

export const inDesktop = Boolean(webview && typeof webview.postMessage === 'function');

// Posts one web message of TAB-separated fields; a field can never hold a TAB of its own.
export function post(...fields) {
  if (!inDesktop) return false;
  webview.postMessage(fields.map((f) => String(f).replace(/\t/g, ' ')).join('\t'));
  return true;
}

export function setTitle(text) {
  post('title', text);
}

// 32 lower-case hexadecimal digits, the form of print and preview ids.
export function newId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Waits for `nativeFinished(id, ok)` (and, for previews, `nativeReady(id)`) of a page object that
// the desktop program calls, `RovuPrint` or `RovuExport`.
function pageObject(name) {
  const waiting = new Map();
  const object = {
    nativeReady(id) {
      const entry = waiting.get(id);
      if (entry && entry.ready) entry.ready();
    },
    nativeFinished(id, ok) {
      const entry = waiting.get(id);
      if (!entry) return;
      waiting.delete(id);
      entry.finished(Boolean(ok));
    },
    wait(id, ready) {
      return new Promise((finished) => waiting.set(id, {finished, ready}));
    },
  };
  window[name] = object;
  return object;
}

export const RovuPrint = pageObject('RovuPrint');
export const RovuExport = pageObject('RovuExport');

// Calls `listener(data)` for each JSON message of this type that the desktop program posts.
export function onMessage(type, listener) {
  if (!inDesktop || typeof webview.addEventListener !== 'function') return;
  webview.addEventListener('message', (event) => {
    const data = event.data;
    if (data && typeof data === 'object' && data.type === type) listener(data);
  });
}

// The update client's commands: "state", "check", "check-auto", "download", "install", "cancel".
export function updateCommand(command) {
  return post('update', command);
}

// Opens the system's task manager, where the user can see what still runs.
export function openTaskManager() {
  return post('system-task-manager');
}
