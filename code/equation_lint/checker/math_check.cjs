// Checks formula lists with MathJax's TeX input, one list per line of standard input: each line
// is a JSON list of {"tex", "display"}, and each gets one line of answer on standard output,
// {"bad": [{"id", "error"}...], "checked": N, "packages": [the TeX packages loaded]}, in the order
// the lists came. The process stays for the next line until its input ends, so a job pays the
// start-up (node and MathJax's loading) once. Every list is parsed by a TeX input of its own: macros one list defines never reach
// another, and a list gets the verdict a fresh process would give it. The MathJax scripts come
// from the folder named by ROVUQX_MATHJAX_JS, so the worker decides which copy is used.
//
// Run with node --build-snapshot, the script loads MathJax and leaves it in node's start-up
// snapshot (the blob that --snapshot-blob names), so that a process started from the blob begins
// with MathJax loaded. Such a process refuses to check anything (it fails at once) when its
// ROVUQX_MATHJAX_JS differs from the builder's or a MathJax file it holds has changed since.
'use strict';
const fs = require('fs');
const path = require('path');
const v8 = require('v8');

const building = !!(v8.startupSnapshot && v8.startupSnapshot.isBuildingSnapshot());

function fail(message) {
  process.stderr.write(message + '\n');
  process.exit(2);
}

const js = process.env.ROVUQX_MATHJAX_JS;
if (!js) fail('ROVUQX_MATHJAX_JS is not set');

// The TeX packages, one list for this checker and the page's preview, so that a formula passes here
// exactly when the preview can render it. It leaves out noerrors and noundefined, so that every
// parse error and unknown macro throws instead of rendering as red text, and autoload, require and
// bussproofs, which need MathJax's loader or an output jax that a syntax check has not. Only the
// listed packages' modules are loaded. The archive's copy of this script has the list written in,
// since it runs from the command line with no folder of its own.
// A snapshot's builder can require node's own modules only.
const packages = building ? JSON.parse(fs.readFileSync(path.join(__dirname, 'tex-packages.json'), 'utf8')) : require('./tex-packages.json');
// Where each package's module lies below input/tex.
const MODULES = {
  base: 'base/BaseConfiguration.js',
  action: 'action/ActionConfiguration.js',
  ams: 'ams/AmsConfiguration.js',
  amscd: 'amscd/AmsCdConfiguration.js',
  bbox: 'bbox/BboxConfiguration.js',
  boldsymbol: 'boldsymbol/BoldsymbolConfiguration.js',
  braket: 'braket/BraketConfiguration.js',
  cancel: 'cancel/CancelConfiguration.js',
  cases: 'cases/CasesConfiguration.js',
  centernot: 'centernot/CenternotConfiguration.js',
  color: 'color/ColorConfiguration.js',
  colortbl: 'colortbl/ColortblConfiguration.js',
  empheq: 'empheq/EmpheqConfiguration.js',
  enclose: 'enclose/EncloseConfiguration.js',
  extpfeil: 'extpfeil/ExtpfeilConfiguration.js',
  gensymb: 'gensymb/GensymbConfiguration.js',
  html: 'html/HtmlConfiguration.js',
  mathtools: 'mathtools/MathtoolsConfiguration.js',
  mhchem: 'mhchem/MhchemConfiguration.js',
  newcommand: 'newcommand/NewcommandConfiguration.js',
  upgreek: 'upgreek/UpgreekConfiguration.js',
  unicode: 'unicode/UnicodeConfiguration.js',
  verb: 'verb/VerbConfiguration.js',
  configmacros: 'configmacros/ConfigMacrosConfiguration.js',
  tagformat: 'tagformat/TagFormatConfiguration.js',
  textcomp: 'textcomp/TextcompConfiguration.js',
  textmacros: 'textmacros/TextMacrosConfiguration.js',
};
const unknown = packages.filter((p) => !MODULES[p]);
if (unknown.length) fail('unknown TeX packages: ' + unknown.join(', '));

// Compiling MathJax's modules is a fifth of the start-up: their compiled code is kept between runs
// in the file that ROVUQX_MATHJAX_CODE_CACHE names, when it is set. An entry is keyed by the
// module's path, size and time of change; V8 itself rejects code that another V8 made, and a module
// whose code is missing or rejected is compiled afresh and stored anew at the end of the run.
// V8 does not check that the code's bytes are intact, and damaged code it accepts crashes the
// process at every start: the file leads with the SHA-256 of the rest, and one that fails it is unread.
function keepCompiledCode(file, root) {
  const crypto = require('crypto');
  const Module = require('module');
  const vm = require('vm');
  const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest();
  let stored = {};
  try {
    const bytes = fs.readFileSync(file);
    const body = bytes.subarray(32);
    if (bytes.length > 32 && digest(body).equals(bytes.subarray(0, 32))) stored = v8.deserialize(body);
    if (!stored || typeof stored !== 'object') stored = {};
  } catch (e) {
    stored = {};
  }
  const scripts = new Map();  // key -> the script of a module compiled afresh
  const prefix = path.resolve(root) + path.sep;
  const compile = Module.prototype._compile;
  Module.prototype._compile = function (content, filename) {
    if (!filename.startsWith(prefix)) return compile.call(this, content, filename);
    const st = fs.statSync(filename);
    const key = filename + '\0' + st.size + '\0' + st.mtimeMs;
    const data = stored[key];
    const script = new vm.Script(Module.wrap(content), {filename, cachedData: data instanceof Uint8Array ? data : undefined});
    if (script.cachedDataRejected !== false) scripts.set(key, script);
    const module = this;
    const req = (id) => module.require(id);
    req.resolve = (request, options) => Module._resolveFilename(request, module, false, options);
    req.main = require.main;
    req.cache = Module._cache;
    return script.runInThisContext().call(module.exports, module.exports, req, module, filename, path.dirname(filename));
  };
  process.on('exit', () => {
    if (!scripts.size) return;
    const temp = file + '.' + process.pid + '.tmp';
    try {
      const kept = {};
      for (const [key, data] of Object.entries(stored)) if (data instanceof Uint8Array && !scripts.has(key)) kept[key] = data;
      for (const [key, script] of scripts) kept[key] = script.createCachedData();
      fs.mkdirSync(path.dirname(file), {recursive: true});
      const body = v8.serialize(kept);
      fs.writeFileSync(temp, Buffer.concat([digest(body), body]));
      fs.renameSync(temp, file);
    } catch (e) {
      // Without the file the next run compiles again; a half-written copy would only take space.
      try {
        fs.unlinkSync(temp);
      } catch (e2) {
      }
    }
  });
}

// The CommonJS loading that a snapshot's builder lacks, for MathJax's own files: relative paths and
// packages of the node_modules folders above. `loaded` gets each file with its size and time of change.
function fileLoader(loaded) {
  const modules = new Map();
  const isFile = (file) => {
    try {
      return fs.statSync(file).isFile();
    } catch (e) {
      return false;
    }
  };
  const resolve = (request, dir) => {
    const bases = [];
    if (request.startsWith('./') || request.startsWith('../') || path.isAbsolute(request)) {
      bases.push(path.resolve(dir, request));
    } else {
      for (let d = dir; ; d = path.dirname(d)) {
        if (path.basename(d) !== 'node_modules') bases.push(path.join(d, 'node_modules', request));
        if (path.dirname(d) === d) break;
      }
    }
    for (const base of bases) {
      for (const file of [base, base + '.js', base + '.json', path.join(base, 'index.js')]) if (isFile(file)) return file;
    }
    const error = new Error("Cannot find module '" + request + "' from " + dir);
    error.code = 'MODULE_NOT_FOUND';
    throw error;
  };
  const load = (file) => {
    const known = modules.get(file);
    if (known) return known.exports;
    const module = {exports: {}, filename: file, id: file, loaded: false};
    modules.set(file, module);
    const st = fs.statSync(file);
    loaded.push([file, st.size, st.mtimeMs]);
    const source = fs.readFileSync(file, 'utf8');
    if (file.endsWith('.json')) {
      module.exports = JSON.parse(source);
    } else {
      const dir = path.dirname(file);
      const req = (request) => (builtin(request) ? require(request) : load(resolve(request, dir)));
      new Function('exports', 'require', 'module', '__filename', '__dirname', source).call(module.exports, module.exports, req, module, file, dir);
    }
    module.loaded = true;
    return module.exports;
  };
  return load;
}
// Whether node has a module of this name (the builder's require loads those alone).
function builtin(request) {
  if (request.startsWith('.') || path.isAbsolute(request) || (request.includes('/') && !request.startsWith('node:'))) return false;
  try {
    require(request);
    return true;
  } catch (e) {
    return false;
  }
}

const loaded = [];  // with a snapshot: [file, size, time of change] of each MathJax file in it
let load = require;
if (building) load = fileLoader(loaded);
else if (process.env.ROVUQX_MATHJAX_CODE_CACHE) keepCompiledCode(process.env.ROVUQX_MATHJAX_CODE_CACHE, js);

let mathjax, TeX, liteAdaptor, RegisterHTMLHandler, STATE;
try {
  ({mathjax} = load(path.join(js, 'mathjax.js')));
  ({TeX} = load(path.join(js, 'input/tex.js')));
  ({liteAdaptor} = load(path.join(js, 'adaptors/liteAdaptor.js')));
  ({RegisterHTMLHandler} = load(path.join(js, 'handlers/html.js')));
  ({STATE} = load(path.join(js, 'core/MathItem.js')));
  for (const name of packages) load(path.join(js, 'input/tex', MODULES[name]));
} catch (e) {
  fail('cannot load MathJax from ' + js + ': ' + e.message);
}
RegisterHTMLHandler(liteAdaptor());

function check(line) {
  let formulas;
  try {
    formulas = JSON.parse(line);
  } catch (e) {
    fail('input is not JSON: ' + e.message);
  }
  if (!Array.isArray(formulas)) fail('input is not a JSON list');

  const tex = new TeX({
    packages,
    tags: 'ams',
    formatError: (jax, err) => { throw err; },
  });
  const doc = mathjax.document('', {InputJax: tex});

  const bad = [];
  formulas.forEach((f, id) => {
    try {
      // A fresh tag state per formula: labels and tags of one formula never clash with another's.
      tex.parseOptions.tags.reset();
      doc.convert(String(f && f.tex !== undefined ? f.tex : ''), {display: !!(f && f.display), end: STATE.CONVERT});
    } catch (e) {
      bad.push({id, error: String((e && e.message) || e)});
    }
  });
  return JSON.stringify({bad, checked: formulas.length, packages});
}

function serve() {
  const readline = require('readline');
  const lines = readline.createInterface({input: process.stdin, crlfDelay: Infinity, terminal: false});
  lines.on('line', (line) => process.stdout.write(check(line) + '\n'));
}

// A stale snapshot fails before it reads anything, so that the worker can start the checker afresh.
function unchanged() {
  if (process.env.ROVUQX_MATHJAX_JS !== js) return false;
  return loaded.every(([file, size, mtimeMs]) => {
    try {
      const st = fs.statSync(file);
      return st.size === size && st.mtimeMs === mtimeMs;
    } catch (e) {
      return false;
    }
  });
}

if (building) {
  // MathJax's parser is compiled at its first use: a list checked here leaves that code in the
  // snapshot, so the first list of a process from it is not slowed by compiling. The list changes
  // no later verdict: every list is checked as if alone.
  check(JSON.stringify([
    {tex: '\\sum_{k=1}^{n} \\frac{x_k^2}{\\sqrt{k}} = \\int_0^1 f(t)\\,dt \\quad \\mathbf{A}^{-1} \\left( \\alpha_i \\right)', display: true},
    {tex: '\\begin{align} a &= b \\tag{1} \\\\ c &\\leq \\hat{d} \\end{align}', display: true},
    {tex: '\\begin{pmatrix} 1 & 0 \\\\ 0 & 1 \\end{pmatrix} \\text{and} \\operatorname{tr} \\mathbb{R}', display: false},
    {tex: '\\foo {', display: false},
  ]));
  v8.startupSnapshot.setDeserializeMainFunction(() => {
    if (!unchanged()) fail('the snapshot of MathJax is stale');
    serve();
  });
} else {
  serve();
}
