// Calls of the local server. The secret travels as the server's cookie, which the page never sees:
// every call is a same-origin fetch that carries it.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The translation and chat entry points, named in one place.
export const routes = {
  // Passage translation: start, status (?id=), cancel ({id}).
  selection: '/api/selection-translations',
  // Markdown-file translation: start, status (?id=); it is cancelled as a conversion is.
  markdown: '/api/markdown-translations',
  // The chat turn: start ({document, question, messages, quotes}), status (?id=), cancel ({id}).
  chat: '/api/chat',
};

export async function api(path, {method = 'GET', body, query} = {}) {
  let url = path;
  if (query) url += '?' + new URLSearchParams(query).toString();
  const init = {method, headers: {}, credentials: 'same-origin'};
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url, init);
  } catch (e) {
    throw new ApiError(0, '无法连接本地服务');
  }
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch (e) {
    data = null;
  }
  if (!response.ok) {
    throw new ApiError(response.status, (data && data.error) || `请求失败（HTTP ${response.status}）`);
  }
  return data;
}

// Whether a job's status answer is its last. The server says so for every kind of job (its
// "terminal" flag, or a job that can no longer be cancelled), so the page keeps no list of each
// kind's end states.
export function ended(answer) {
  return Boolean(answer) && (answer.terminal === true || answer.can_cancel === false);
}

// Polls a job's status with `read` until the answer says the job has ended, or until `stop()`
// holds (the page no longer follows the job); `each` sees every answer. Resolves with the last one.
export async function poll(read, each, {interval = 300, stop = () => false} = {}) {
  for (;;) {
    const answer = await read();
    if (each) each(answer);
    if (ended(answer) || stop()) return answer;
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// The URL of an image of a document folder, for <img src>.
export function fileUrl(folder, name) {
  return '/api/paper/file?' + new URLSearchParams({folder, name}).toString();
}
