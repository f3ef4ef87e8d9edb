// Keyboard paths of the page: the view tabs as a tab list (arrow keys, Home and End move between
// them), and Enter in a one-line field starting the action it belongs to.
import {h} from './dom.js';

// Tabs for `entries` ({name, label, panel}) in `nav`; `select(name)` shows a view. Returns
// mark(name), which says which tab is selected.
export function tabStrip(nav, entries, select) {
  nav.setAttribute('role', 'tablist');
  nav.setAttribute('aria-label', '视图');
  const buttons = entries.map(({name, label, panel}) => {
    const button = h('button', {id: `tab-${name}`, role: 'tab', 'aria-controls': panel.id, tabindex: -1,
      dataset: {view: name}, onclick: () => select(name)}, label);
    panel.setAttribute('role', 'tabpanel');
    panel.setAttribute('aria-labelledby', button.id);
    return button;
  });
  nav.append(...buttons);
  nav.addEventListener('keydown', (e) => {
    const at = buttons.indexOf(document.activeElement);
    const next = {ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: buttons.length - 1}[e.key];
    if (at < 0 || next === undefined) return;
    e.preventDefault();
    const button = buttons[(next + buttons.length) % buttons.length];
    button.focus();
    select(button.dataset.view);
  });
  return {
    mark(name) {
      for (const button of buttons) {
        const chosen = button.dataset.view === name;
        button.setAttribute('aria-selected', String(chosen));
        button.tabIndex = chosen ? 0 : -1;
        button.classList.toggle('active', chosen);
      }
    },
  };
}

// Enter in one of the fields (by id) inside `container` clicks the button with the id given for
// it; the fields may be drawn again later.
export function enterStarts(container, buttons) {
  container.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing || e.target.tagName !== 'INPUT') return;
    const button = buttons[e.target.id] && document.getElementById(buttons[e.target.id]);
    if (!button || button.disabled || button.hidden) return;
    e.preventDefault();
    button.click();
  });
}
