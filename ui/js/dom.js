// A small element builder: h('button', {onclick, class: 'x'}, 'text', child...). Text is always
// set as text, never parsed as HTML.
export function h(tag, attributes = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'class') el.className = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key === 'value') el.value = value;
    else if (key === 'checked') el.checked = Boolean(value);
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// Shows a message at the bottom of the page; errors stay until the next message.
export function notify(text, kind = 'info') {
  const box = document.getElementById('notice');
  if (!box) return;
  box.textContent = text;
  box.className = kind;
  box.dataset.kind = kind;
}

// Runs `action`, showing its failure as a notice; resolves with its result or undefined. An error
// notice that stood when the action began gives way once it succeeds.
export async function attempt(action) {
  const box = document.getElementById('notice');
  const earlier = box && box.dataset.kind === 'error' ? box.textContent : null;
  try {
    const result = await action();
    if (earlier !== null && box.dataset.kind === 'error' && box.textContent === earlier) notify('');
    return result;
  } catch (e) {
    notify(e.message || String(e), 'error');
    return undefined;
  }
}

// Asks before a step that cannot be taken back; resolves true when the user goes on.
export function confirmStep(text, label) {
  return new Promise((resolve) => {
    const choose = (choice) => () => {
      dialog.remove();
      resolve(choice);
    };
    const dialog = h('dialog', {id: 'confirm-dialog'}, h('p', {}, text),
        h('div', {class: 'row'}, h('button', {class: 'confirm', onclick: choose(true)}, label),
            h('button', {autofocus: true, onclick: choose(false)}, '取消')));  // Enter does not delete
    document.body.append(dialog);
    dialog.showModal();
  });
}

function safeHref(href) {
  return /^(https?:|mailto:|#)/i.test(href);
}

// A link of the text opens outside the page; one to anywhere but the web or mail loses its target.
export function keepLink(link, href) {
  if (!safeHref(href)) {
    link.removeAttribute('href');
    link.removeAttributeNS('http://www.w3.org/1999/xlink', 'href');
  } else if (!href.startsWith('#')) {
    link.setAttribute('target', '_blank');
    link.setAttribute('rel', 'noopener noreferrer');
  }
}
