// The settings pages: the program's updates, model steps (with the trial translation), online API
// profiles (keys are sent, never shown back), prompt templates, and the model folder with its
// installed models.
// Every save carries the revision it was made on; a page saved meanwhile by another window is
// refused by the server with its conflict message, which is shown as it stands.
import {api, poll} from './api.js';
import {h, notify, attempt, confirmStep} from './dom.js';
import {updatesPanel} from './updates.js';
import {inDesktop} from './bridge.js';

// What a finished trial leaves to read: the translation it accepted, or, when its check refused
// the output, that output as the model gave it (the candidate translation and the model's raw
// text), so that the choice can be judged.
function trialOutput(s) {
  if (s.state === 'completed' && typeof s.translation === 'string') return [h('pre', {class: 'translation'}, s.translation)];
  const shown = [['candidate', '候选译文'], ['raw_generation', '模型原始输出']]
      .filter(([key]) => typeof s[key] === 'string' && s[key].trim());
  return shown.map(([key, label]) => h('div', {class: `output ${key.replace('_', '-')}`}, h('h5', {}, label), h('pre', {}, s[key])));
}

function choiceEditor(stage, saved, profiles) {
  const mode = h('select', {class: 'mode', dataset: {stage: stage.id}, 'aria-label': `${stage.title}：方式`},
      (stage.modes || ['auto']).map((m) => h('option', {value: m}, {auto: '自动', local: '本地模型', online: '在线模型'}[m] || m)));
  mode.value = (saved && saved.mode) || 'auto';
  const local = h('select', {class: 'model', 'aria-label': `${stage.title}：本地模型`}, (stage.models || []).map((m) => h('option', {value: m.path}, m.name || m.path)));
  if (saved && saved.model_path) local.value = saved.model_path;
  const stageProfiles = stage.online_profiles || profiles || [];
  const profile = h('select', {class: 'profile', 'aria-label': `${stage.title}：在线 API 配置`}, stageProfiles.map((p) => h('option', {value: p.id}, p.name || p.id)));
  if (saved && saved.profile_id) profile.value = saved.profile_id;
  const model = h('input', {class: 'online-model', type: 'text', placeholder: '在线模型 ID', 'aria-label': `${stage.title}：在线模型 ID`, value: (saved && saved.online_model) || ''});
  const refresh = () => {
    local.hidden = mode.value !== 'local';
    profile.hidden = model.hidden = mode.value !== 'online';
  };
  mode.addEventListener('change', refresh);
  refresh();
  return {
    element: h('span', {class: 'choice'}, mode, local, profile, model),
    value() {
      if (mode.value === 'local') return {mode: 'local', model_path: local.value};
      if (mode.value === 'online') return {mode: 'online', profile_id: profile.value, online_model: model.value.trim()};
      return {mode: 'auto'};
    },
  };
}

// A page's edits not yet saved: set by the user's input in the page's form (the trial translation
// excepted), cleared when the page is drawn again from what the server holds.
function editedFlag(element, ignored = () => false) {
  let edited = false;
  const mark = (e) => { if (!ignored(e.target)) edited = true; };
  element.addEventListener('input', mark);
  element.addEventListener('change', mark);
  return {get: () => edited, clear: () => { edited = false; }};
}

function modelSteps() {
  const box = h('div', {id: 'model-steps'});
  let page = null;
  let editors = {};
  const edited = editedFlag(box, (target) => Boolean(target.closest('.trial')));

  async function load() {
    page = await api('/api/model-steps');
    render();
  }

  function values() {
    return Object.fromEntries(Object.entries(editors).map(([id, e]) => [id, e.value()]));
  }

  // The profiles changed elsewhere on the page: the menus offer the current ones. A draft stays as
  // it is, on the revision it was begun on.
  async function refresh() {
    if (!page || !edited.get()) return load();
    const fresh = await api('/api/model-steps');
    page = {...fresh, revision: page.revision, settings: {...(fresh.settings || {}), stages: values()}};
    render(true);
  }

  // The profile ids the steps use, saved or chosen on the page.
  function profilesInUse() {
    return new Set(Object.values(page ? values() : {}).filter((v) => v.mode === 'online').map((v) => v.profile_id));
  }

  function render(keepEdited = false) {
    if (!keepEdited) edited.clear();
    editors = {};
    const rows = page.stages.map((stage) => {
      const editor = choiceEditor(stage, page.settings && page.settings.stages && page.settings.stages[stage.id], page.online_profiles);
      editors[stage.id] = editor;
      return h('div', {class: 'stage', dataset: {stage: stage.id}},
          h('strong', {}, stage.title), ' ', editor.element,
          h('div', {class: 'meta'}, stage.description || '', stage.automatic ? `（自动：${stage.automatic}）` : ''),
          stage.warning ? h('div', {class: 'warning'}, stage.warning) : null);
    });
    const fixed = (page.fixed_steps || []).map((s) => h('div', {class: 'stage fixed'}, h('strong', {}, s.title), ' ', s.description || ''));
    box.replaceChildren(...rows, ...fixed,
        ...(page.online_profiles_error ? [h('div', {class: 'warning'}, page.online_profiles_error)] : []),
        h('div', {class: 'row'},
            h('button', {id: 'model-steps-save', onclick: () => save(false)}, '保存模型步骤'),
            h('button', {id: 'model-steps-reset', onclick: () => save(true)}, '恢复默认')),
        trial());
  }

  async function save(reset) {
    const body = {revision: page.revision};
    if (reset) body.reset = true;
    else body.stages = values();
    const saved = await attempt(() => api('/api/model-steps', {method: 'POST', body}));
    if (!saved) return false;
    page = saved;
    render();
    notify('模型步骤已保存');
    return true;
  }

  // A trial translation of one paragraph with the choice as it stands on the page, saved or not.
  function trial() {
    const stage = h('select', {id: 'trial-stage', 'aria-label': '试译的步骤'}, page.stages.filter((s) => editors[s.id] && s.id.startsWith('translation'))
        .map((s) => h('option', {value: s.id}, s.title)));
    const text = h('textarea', {id: 'trial-text', rows: 3, placeholder: '试译的英文段落', 'aria-label': '试译的英文段落'});
    const state = h('p', {class: 'state'});
    const model = h('p', {id: 'trial-model', class: 'meta'});
    const result = h('div', {id: 'trial-result'});
    const cancel = h('button', {id: 'trial-cancel', hidden: true}, '取消试译');
    let id = null;
    cancel.addEventListener('click', () => id && attempt(() => api('/api/translation-tests/cancel', {method: 'POST', body: {id}})));
    const start = async () => {
      const job = await attempt(() => api('/api/translation-tests', {method: 'POST',
        body: {stage: stage.value, text: text.value, choice: editors[stage.value].value()}}));
      if (!job) return;
      id = job.id;
      cancel.hidden = false;
      result.replaceChildren();
      const last = await attempt(() => poll(() => api('/api/translation-tests/status', {query: {id}}), (s) => {
        state.textContent = s.message || s.state;
        state.dataset.state = s.state || '';
        model.textContent = s.model && s.model.name ? `试译模型：${s.model.name}` : '';
      }, {interval: 400}));
      cancel.hidden = true;
      if (!last) return;
      // A refused output is shown with the reason the check gave.
      if (last.state === 'rejected') state.textContent = `试译未通过检查：${last.message || ''}`;
      result.replaceChildren(...trialOutput(last));
    };
    return h('div', {class: 'trial'}, h('h4', {}, '试译'), stage, text,
        h('div', {class: 'row'}, h('button', {id: 'trial-start', onclick: start}, '试译'), cancel), state, model, result);
  }

  return {element: h('section', {}, h('h3', {}, '模型步骤'), box), load, refresh, profilesInUse, dirty: edited.get,
    save: () => !page || save(false)};
}

function profiles({changed, inUse}) {
  const box = h('div', {id: 'api-profiles'});
  const name = h('input', {id: 'profile-name', type: 'text', placeholder: '名称', 'aria-label': '配置名称'});
  const url = h('input', {id: 'profile-url', type: 'text', placeholder: 'https://…/v1', size: 40, 'aria-label': '接口地址'});
  const key = h('input', {id: 'profile-key', type: 'password', placeholder: 'API 密钥', autocomplete: 'off', 'aria-label': 'API 密钥'});
  const model = h('input', {id: 'profile-model', type: 'text', placeholder: '模型 ID', 'aria-label': '模型 ID'});

  let shown = {active_id: '', profiles: []};
  function render(answer) {
    shown = answer;
    box.replaceChildren(...(answer.profiles || []).map((p) => h('div', {class: 'profile', dataset: {id: p.id}},
        h('strong', {}, p.name || p.id), p.id === answer.active_id ? '（当前）' : '', ' ', p.base_url || '', ' ', p.model || '',
        ' ', p.key_saved ? '已保存密钥' : '未保存密钥',
        h('div', {class: 'row'},
            h('button', {onclick: () => act('/api/api-profiles/select', {id: p.id})}, '选用'),
            h('button', {onclick: () => attempt(async () => {
              const result = await api('/api/api-profiles/test', {method: 'POST', body: {id: p.id}});
              notify(result.message || (result.ok ? '连接正常' : '连接失败'), result.ok ? 'info' : 'error');
            })}, '测试'),
            h('button', {onclick: () => attempt(async () => {
              const answer = await api('/api/api-profiles/models', {method: 'POST', body: {id: p.id}});
              render(answer.profiles);
              notify('可用模型：' + (answer.models || []).join('、'));
            })}, '刷新模型列表'),
            h('button', {onclick: () => remove(p)}, '删除')))));
  }

  async function act(path, body) {
    const answer = await attempt(() => api(path, {method: 'POST', body}));
    if (answer) {
      await load();
      await attempt(changed);
    }
    return answer;
  }

  // A profile is deleted only once the user has said so; one that a model step uses says so too.
  async function remove(p) {
    const named = p.name || p.id;
    const asked = inUse().has(p.id) ? `模型步骤正在使用在线 API 配置“${named}”，删除后这些步骤需要重新选择。确定删除吗？`
                                    : `删除在线 API 配置“${named}”？保存的密钥也将一并删除。`;
    if (!(await confirmStep(asked, '删除'))) return;
    const before = shown.active_id;
    const answer = await act('/api/api-profiles/delete', {id: p.id});
    if (!answer || answer.active_id === before) return;
    // The server makes another profile current when the current one goes: the user is told which.
    const now = (answer.profiles || []).find((q) => q.id === answer.active_id);
    notify(`已删除在线 API 配置“${named}”；` + (now ? `当前在线 API 配置改为“${now.name || now.id}”。` : '现在没有当前在线 API 配置。'));
  }

  async function add() {
    const body = {create: true, name: name.value.trim(), base_url: url.value.trim(), model: model.value.trim()};
    if (key.value) body.api_key = key.value;
    const saved = await attempt(() => api('/api/api-profiles', {method: 'POST', body}));
    key.value = '';  // the key is kept by the server alone
    if (saved) {
      render(saved.profiles);
      await attempt(changed);
    }
  }

  // A store that cannot be read is named by the server; it can be set aside for an empty one.
  async function load() {
    try {
      render(await api('/api/api-profiles'));
    } catch (e) {
      box.replaceChildren(h('div', {class: 'warning'}, e.message),
          h('button', {id: 'profiles-reset', onclick: () => attempt(async () => render(await api('/api/api-profiles/reset', {method: 'POST', body: {}})))},
              '重置在线 API 配置'));
    }
  }

  return {
    element: h('section', {}, h('h3', {}, '在线 API 配置'), box,
        h('div', {class: 'row'}, name, url, key, model, h('button', {id: 'profile-add', onclick: add}, '添加配置'))),
    load,
  };
}

function templates() {
  const box = h('div', {id: 'prompt-templates'});
  let page = null;
  const edited = editedFlag(box);

  function render(drafts = null) {
    if (!drafts) edited.clear();
    box.replaceChildren(...page.stages.map((stage) => h('label', {class: 'template'}, stage.title,
        h('textarea', {rows: 6, dataset: {stage: stage.id}, value: page.templates[stage.id] || ''}))),
    h('div', {class: 'meta'}, page.applies_to || ''),
    h('div', {class: 'row'},
        h('button', {id: 'templates-save', onclick: () => save(false)}, '保存模板'),
        h('button', {id: 'templates-reset', onclick: () => save(true)}, '恢复默认模板')));
    for (const area of box.querySelectorAll('textarea')) area.value = page.templates[area.dataset.stage] || '';
    if (!drafts) return;
    // Re-read after a conflict: the draft stays in the form, the saved text is shown under it, and
    // the next save is made on the revision just read.
    for (const area of box.querySelectorAll('textarea')) {
      const saved = area.value;
      area.value = drafts[area.dataset.stage] ?? saved;
      if (saved !== area.value) {
        area.after(h('details', {class: 'saved-template'}, h('summary', {}, '其他窗口保存的版本'), h('pre', {}, saved)));
      }
    }
  }

  function drafts() {
    return Object.fromEntries(Array.from(box.querySelectorAll('textarea'), (a) => [a.dataset.stage, a.value]));
  }

  async function reread() {
    const kept = drafts();
    page = await api('/api/prompt-templates');
    render(kept);
  }

  async function save(reset) {
    const body = {version: page.version, revision: page.revision};
    if (reset) body.reset = true;
    else body.templates = drafts();
    let saved;
    try {
      saved = await api('/api/prompt-templates', {method: 'POST', body});
    } catch (e) {
      notify(e.message, 'error');
      if (e.status === 409 && !box.querySelector('#templates-reread')) {
        box.querySelector('#templates-save').after(h('button', {id: 'templates-reread', onclick: () => attempt(reread)}, '重新读取'));
      }
      return false;
    }
    page = saved;
    render();
    notify('提示词模板已保存');
    return true;
  }

  async function load() {
    page = await api('/api/prompt-templates');
    render();
  }
  return {element: h('section', {}, h('h3', {}, '提示词模板'), box), load, dirty: edited.get, save: () => !page || save(false)};
}

function models() {
  const box = h('div', {id: 'installed-models'});
  const folder = h('input', {id: 'model-folder', type: 'text', size: 60, 'aria-label': '模型文件夹'});

  function render(answer) {
    folder.value = answer.model_root || '';
    box.replaceChildren(...(answer.models || []).map((m) => h('div', {class: 'model-entry'},
        h('strong', {}, m.name || m.path), ' ', m.path || '',
        m.removable && !m.required ? h('button', {onclick: async () => {
          // The model's files are deleted from the disk: asked first.
          if (!(await confirmStep(`删除模型“${m.name || m.path}”？其文件将从磁盘删除，需重新下载才能使用。`, '删除'))) return;
          await attempt(async () => {
            render(await api('/api/models/remove', {method: 'POST', body: {path: m.path}}));
            await load();
          });
        }}, '删除') : null)));
    if (!box.children.length) box.replaceChildren(h('p', {class: 'empty'}, '模型文件夹中没有已安装的模型'));
  }

  // A damaged folder settings file is named by the server; it can be set aside for the default folder.
  async function load() {
    try {
      render(await api('/api/models'));
    } catch (e) {
      box.replaceChildren(h('div', {class: 'warning'}, e.message),
          h('button', {id: 'model-folder-reset', onclick: () => attempt(async () => {
            await api('/api/model-folder', {method: 'POST', body: {reset: true}});
            await load();
          })}, '恢复默认模型文件夹'));
    }
  }

  async function select() {
    const answer = await attempt(() => api('/api/model-folder', {method: 'POST', body: {path: folder.value.trim()}}));
    if (answer) await load();
  }

  return {
    element: h('section', {}, h('h3', {}, '模型文件夹与已安装模型'),
        h('div', {class: 'row'}, folder, h('button', {id: 'model-folder-save', onclick: select}, '设为模型文件夹')), box),
    load,
  };
}

export function settingsView() {
  const steps = modelSteps();
  const prompts = templates();
  const parts = [steps, profiles({changed: steps.refresh, inUse: steps.profilesInUse}), prompts, models()];
  // The update client comes first in the desktop program; a browser has none and only says so, last.
  const updates = updatesPanel().element;
  const view = h('section', {id: 'settings-view', class: 'view'}, h('h2', {}, '设置'), inDesktop ? updates : null,
      parts.map((p) => p.element), inDesktop ? null : updates);
  // Edits of the model steps and the templates not yet saved: the close of the window asks about them.
  const dirty = () => steps.dirty() || prompts.dirty();
  return {
    view,
    async load() {
      await Promise.all(parts.map((p) => attempt(p.load)));
    },
    dirty,
    async saveAll() {
      return (!steps.dirty() || (await steps.save())) && (!prompts.dirty() || (await prompts.save()));
    },
  };
}
