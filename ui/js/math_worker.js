// The page's MathJax, off the page's thread: a worker that turns one formula's TeX into SVG text at
// a time, so that the page can end it when one formula takes too long. MathJax runs here on its
// own light DOM; the page parses the SVG in an inert document and applies its own link rules.
//
// Messages in: {packages} first, then {id, tex, display}. Messages out: {ready: true, stylesheet}
// or {failed: message} once, then {id, svg} or {id, error} for each formula, in order.
let started = null;

function start(packages) {
  self.MathJax = {
    loader: {
      // The safe filter drops javascript: links, and styles and classes that a formula may name.
      load: ['core', 'adaptors/liteDOM', 'input/tex-full', 'output/svg', 'ui/safe'],
      paths: {mathjax: '/lib/mathjax'},
      require: (url) => importScripts(url),
    },
    tex: {
      packages,
      tags: 'ams',
      formatError: (jax, error) => {
        throw error;
      },
    },
    svg: {fontCache: 'local'},
    // \href keeps web and mail addresses alone; they open outside the page, as Markdown links do.
    options: {enableMenu: false, safeOptions: {safeProtocols: {http: true, https: true, mailto: true, file: false, javascript: false, data: false}}},
    startup: {typeset: false, adaptor: 'liteAdaptor'},
  };
  importScripts('/lib/mathjax/startup.js');
  return self.MathJax.startup.promise.then(() => {
    // A toggle or a tooltip of the action package needs live events, which SVG text does not
    // carry: it is drawn in its first state.
    const action = self.MathJax._.output.svg.Wrappers.maction.SVGmaction;
    action.prototype.setEventHandler = () => {};
    return self.MathJax;
  });
}

// One formula after the other, in the order asked.
let queue = Promise.resolve();

self.onmessage = (event) => {
  const message = event.data;
  if (message.packages) {
    started = Promise.resolve().then(() => start(message.packages));
    started.then((mj) => {
      self.postMessage({ready: true, stylesheet: mj.startup.adaptor.textContent(mj.svgStylesheet())});
    }, (e) => self.postMessage({failed: String((e && e.message) || e)}));
    return;
  }
  const {id, tex, display} = message;
  queue = queue.then(() => started).then(async (mj) => {
    try {
      mj.texReset();
      // The glyphs' ids stay apart from those of other formulas and of an earlier worker's.
      mj.startup.output.options.localID = String(id);
      const node = await mj.tex2svgPromise(tex, {display});
      self.postMessage({id, svg: mj.startup.adaptor.outerHTML(node)});
    } catch (e) {
      self.postMessage({id, error: String((e && e.message) || e)});
    }
  }, () => self.postMessage({id, error: '无法加载公式渲染组件'}));
};
