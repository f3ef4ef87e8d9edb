// Reads a JSON list of {"tex", "display"} from standard input and typesets each formula with
// MathJax's TeX input; prints {"bad": [{"id", "error"}...], "checked": N}. The MathJax scripts come
// from the folder named by ROVUQX_MATHJAX_JS, so the worker decides which copy is used.
'use strict';
const path = require('path');

function fail(message) {
  process.stderr.write(message + '\n');
  process.exit(2);
}

const js = process.env.ROVUQX_MATHJAX_JS;
if (!js) fail('ROVUQX_MATHJAX_JS is not set');

let mathjax, TeX, liteAdaptor, RegisterHTMLHandler, AllPackages, STATE;
try {
  ({mathjax} = require(path.join(js, 'mathjax.js')));
  ({TeX} = require(path.join(js, 'input/tex.js')));
  ({liteAdaptor} = require(path.join(js, 'adaptors/liteAdaptor.js')));
  ({RegisterHTMLHandler} = require(path.join(js, 'handlers/html.js')));
  ({AllPackages} = require(path.join(js, 'input/tex/AllPackages.js')));
  ({STATE} = require(path.join(js, 'core/MathItem.js')));
} catch (e) {
  fail('cannot load MathJax from ' + js + ': ' + e.message);
}

// Without noerrors and noundefined, so that every parse error and unknown macro throws instead of
// rendering as red text; autoload and require need MathJax's loader and bussproofs an output jax,
// neither of which a syntax check has.
const packages = AllPackages.filter((p) => !['noerrors', 'noundefined', 'autoload', 'require', 'bussproofs'].includes(p));

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  let formulas;
  try {
    formulas = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  } catch (e) {
    fail('input is not JSON: ' + e.message);
  }
  if (!Array.isArray(formulas)) fail('input is not a JSON list');

  const adaptor = liteAdaptor();
  RegisterHTMLHandler(adaptor);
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
  process.stdout.write(JSON.stringify({bad, checked: formulas.length}));
});
