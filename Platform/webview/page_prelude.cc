#include "Platform/webview/page_prelude.h"

namespace tarvo::plat::webview {

// The browser surface a page sees, in ES5 on top of the natives the page
// installs (__native.log, postMessage, setTimer, clearTimer, xhrSend,
// xhrAbort). Everything that calls back into page code lives here, so a
// native function never re-enters the engine. Exceptions thrown by page
// callbacks (timers, request handlers, event listeners) are reported to the
// page's "error" listeners and window.onerror, as a browser does.
const char kPagePrelude[] = R"JS(
(function (global) {
  'use strict';
  var N = global.__native;
  var wk = {};
  global.window = global;
  global.self = global;
  function nowMs() { return Date.now(); }

  // ---- events ----
  function EventTarget() { this.__listeners = {}; }
  EventTarget.prototype.addEventListener = function (type, fn) {
    if (typeof fn !== 'function') return;
    var l = this.__listeners[type] || (this.__listeners[type] = []);
    if (l.indexOf(fn) < 0) l.push(fn);
  };
  EventTarget.prototype.removeEventListener = function (type, fn) {
    var l = this.__listeners[type];
    if (!l) return;
    var i = l.indexOf(fn);
    if (i >= 0) l.splice(i, 1);
  };
  EventTarget.prototype.dispatchEvent = function (ev) {
    ev.target = ev.target || this;
    ev.currentTarget = this;
    var handler = this['on' + ev.type];
    var l = (this.__listeners[ev.type] || []).slice();
    if (typeof handler === 'function') l.unshift(handler);
    for (var i = 0; i < l.length; i++) wk.guard(l[i], this, [ev]);
    return true;
  };
  function Event(type, init) {
    this.type = type;
    if (init) for (var k in init) if (init.hasOwnProperty(k)) this[k] = init[k];
  }
  Event.prototype.preventDefault = function () { this.defaultPrevented = true; };
  Event.prototype.stopPropagation = function () {};
  global.Event = Event;

  function mix(obj) {
    EventTarget.call(obj);
    for (var k in EventTarget.prototype) obj[k] = EventTarget.prototype[k];
    return obj;
  }
  mix(global);

  // Reports an exception the way a browser reports an uncaught one.
  wk.report = function (e, fileName, line, col) {
    var message = (e && e.message !== undefined) ? String(e.message) : String(e);
    var name = (e && e.name) ? String(e.name) : 'Error';
    var ev = new Event('error', {
      message: name + ': ' + message,
      filename: fileName || (e && e.fileName) || '',
      lineno: line || (e && e.lineNumber) || 0,
      colno: col || 0,
      error: e
    });
    var onerror = global.onerror;
    if (typeof onerror === 'function') {
      try { onerror(ev.message, ev.filename, ev.lineno, ev.colno, e); } catch (ignored) {}
    }
    var l = (global.__listeners.error || []).slice();
    for (var i = 0; i < l.length; i++) { try { l[i].call(global, ev); } catch (ignored2) {} }
    N.log('error', 'Uncaught ' + ev.message);
  };
  wk.guard = function (fn, self, args) {
    try { return fn.apply(self, args || []); } catch (e) { wk.report(e); }
  };
  // An uncaught error of a top-level script, described by the native side.
  wk.uncaught = function (info) {
    var e = new Error(info.message || '');
    e.name = info.name || 'Error';
    e.stack = info.stack || (e.name + ': ' + e.message);
    e.fileName = info.fileName || '';
    e.lineNumber = info.lineNumber || 0;
    wk.report(e, info.fileName, info.lineNumber, 0);
  };

  // ---- console ----
  function joinArgs(args) {
    var out = [];
    for (var i = 0; i < args.length; i++) {
      var a = args[i];
      if (typeof a === 'object' && a !== null) { try { a = JSON.stringify(a); } catch (e) { a = String(a); } }
      out.push(String(a));
    }
    return out.join(' ');
  }
  global.console = {};
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    global.console[level] = function () { N.log(level, joinArgs(arguments)); };
  });

  // ---- timers ----
  var timers = {}, nextTimer = 1;
  function addTimer(fn, ms, args, repeat) {
    var id = nextTimer++;
    timers[id] = { fn: fn, args: args, repeat: repeat };
    N.setTimer(id, Math.max(0, +ms || 0), repeat);
    return id;
  }
  global.setTimeout = function (fn, ms) { return addTimer(fn, ms, Array.prototype.slice.call(arguments, 2), false); };
  global.setInterval = function (fn, ms) { return addTimer(fn, ms, Array.prototype.slice.call(arguments, 2), true); };
  global.clearTimeout = global.clearInterval = function (id) {
    if (timers[id]) { delete timers[id]; N.clearTimer(id); }
  };
  wk.fireTimer = function (id) {
    var t = timers[id];
    if (!t) return;
    if (!t.repeat) delete timers[id];
    if (typeof t.fn === 'function') wk.guard(t.fn, global, t.args);
  };

  // ---- location and history ----
  function parseUrl(href) {
    var m = /^([a-zA-Z][a-zA-Z0-9+.\-]*:)(?:\/\/([^\/?#]*))?([^?#]*)(\?[^#]*)?(#.*)?$/.exec(href) || [];
    var host = m[2] || '';
    var hp = /^(.*?)(?::(\d+))?$/.exec(host);
    return {
      href: href, protocol: m[1] || '', host: host, hostname: hp[1] || '', port: hp[2] || '',
      pathname: m[3] || (m[2] !== undefined ? '/' : ''), search: m[4] || '', hash: m[5] || '',
      origin: (m[1] || '') + (m[2] !== undefined ? '//' + host : '')
    };
  }
  function resolve(ref) {
    ref = String(ref);
    var base = parseUrl(location.href);
    if (/^[a-zA-Z][a-zA-Z0-9+.\-]*:/.test(ref)) return ref;
    if (ref.indexOf('//') === 0) return base.protocol + ref;
    if (ref.charAt(0) === '/') return base.origin + ref;
    if (ref.charAt(0) === '#') return base.origin + base.pathname + base.search + ref;
    if (ref.charAt(0) === '?') return base.origin + base.pathname + ref;
    var dir = base.pathname.replace(/[^\/]*$/, '');
    return base.origin + (dir || '/') + ref;
  }
  wk.resolve = resolve;
  var loc = {};
  var current = parseUrl('about:blank');
  function setCurrent(href) { current = parseUrl(href); }
  ['href', 'protocol', 'host', 'hostname', 'port', 'pathname', 'search', 'origin'].forEach(function (k) {
    Object.defineProperty(loc, k, {
      enumerable: true,
      get: function () { return current[k]; },
      set: k === 'href' ? function (v) { loc.assign(v); } : function () {}
    });
  });
  Object.defineProperty(loc, 'hash', {
    enumerable: true,
    get: function () { return current.hash; },
    set: function (v) {
      v = String(v);
      if (v && v.charAt(0) !== '#') v = '#' + v;
      loc.assign(current.origin + current.pathname + current.search + v);
    }
  });
  loc.toString = function () { return current.href; };
  loc.assign = function (v) {
    var next = parseUrl(resolve(v));
    if (next.origin + next.pathname + next.search === current.origin + current.pathname + current.search) {
      var old = current.href;
      setCurrent(next.href);
      entries.splice(index + 1);
      entries.push({ url: next.href, state: null });
      index = entries.length - 1;
      if (next.hash !== parseUrl(old).hash) {
        global.setTimeout(function () {
          global.dispatchEvent(new Event('hashchange', { oldURL: old, newURL: next.href }));
        }, 0);
      }
      return;
    }
    N.log('warn', 'navigation to another document is not supported: ' + next.href);
  };
  loc.replace = loc.assign;
  loc.reload = function () { N.log('warn', 'location.reload is not supported'); };
  global.location = loc;

  var entries = [], index = -1;
  var history = {};
  Object.defineProperty(history, 'length', { get: function () { return entries.length; } });
  Object.defineProperty(history, 'state', { get: function () { return index >= 0 ? entries[index].state : null; } });
  history.pushState = function (state, title, url) {
    var href = url === undefined || url === null ? current.href : resolve(url);
    entries.splice(index + 1);
    entries.push({ url: href, state: state === undefined ? null : state });
    index = entries.length - 1;
    setCurrent(href);
  };
  history.replaceState = function (state, title, url) {
    var href = url === undefined || url === null ? current.href : resolve(url);
    entries[index] = { url: href, state: state === undefined ? null : state };
    setCurrent(href);
  };
  history.go = function (delta) {
    var to = index + (+delta || 0);
    if (to < 0 || to >= entries.length || to === index) return;
    global.setTimeout(function () {
      var old = current.href;
      index = to;
      setCurrent(entries[to].url);
      global.dispatchEvent(new Event('popstate', { state: entries[to].state }));
      if (parseUrl(old).hash !== current.hash) {
        global.dispatchEvent(new Event('hashchange', { oldURL: old, newURL: current.href }));
      }
    }, 0);
  };
  history.back = function () { history.go(-1); };
  history.forward = function () { history.go(1); };
  global.history = history;

  // ---- document ----
  var doc = mix({});
  doc.readyState = 'loading';
  doc.title = '';
  doc.referrer = '';
  doc.cookie = '';
  doc.visibilityState = 'visible';
  doc.hidden = false;
  Object.defineProperty(doc, 'URL', { get: function () { return current.href; } });
  function element(tag) {
    var el = mix({ tagName: String(tag).toUpperCase(), nodeName: String(tag).toUpperCase(), children: [],
                   attributes: {}, style: {}, id: '', className: '', textContent: '' });
    el.setAttribute = function (k, v) { this.attributes[k] = String(v); };
    el.getAttribute = function (k) { return this.attributes.hasOwnProperty(k) ? this.attributes[k] : null; };
    el.appendChild = function (c) { this.children.push(c); c.parentNode = this; return c; };
    el.click = function () { this.dispatchEvent(new Event('click', { target: this, bubbles: true })); doc.dispatchEvent(new Event('click', { target: this })); };
    return el;
  }
  doc.createElement = element;
  doc.documentElement = element('html');
  doc.head = element('head');
  doc.body = element('body');
  doc.getElementById = function () { return null; };
  doc.querySelector = function () { return null; };
  doc.querySelectorAll = function () { return []; };
  doc.getElementsByTagName = function () { return []; };
  global.document = doc;
  global.navigator = { userAgent: 'Mozilla/5.0 (Linux) WebView', language: 'en', onLine: true };
  global.screen = { width: 1080, height: 1920 };
  global.innerWidth = 1080;
  global.innerHeight = 1920;
  global.webkit = { messageHandlers: {} };

  // ---- performance ----
  var timing = { navigationStart: nowMs() };
  var resourceEntries = [];
  global.performance = {
    timing: timing,
    timeOrigin: timing.navigationStart,
    now: function () { return nowMs() - timing.navigationStart; },
    getEntries: function () { return resourceEntries.slice(); },
    getEntriesByType: function (t) {
      if (t === 'resource') return resourceEntries.slice();
      if (t === 'navigation') return [{ entryType: 'navigation', name: current.href, startTime: 0,
        domContentLoadedEventEnd: (timing.domContentLoadedEventEnd || 0) - timing.navigationStart,
        loadEventEnd: (timing.loadEventEnd || 0) - timing.navigationStart }];
      return [];
    },
    getEntriesByName: function (n) { return resourceEntries.filter(function (e) { return e.name === n; }); }
  };

  // ---- requests ----
  var xhrs = {}, nextXhr = 1;
  function XMLHttpRequest() {
    mix(this);
    this.readyState = 0;
    this.status = 0;
    this.statusText = '';
    this.responseText = '';
    this.response = '';
    this.timeout = 0;
    this.__headers = {};
    this.__resHeaders = '';
  }
  XMLHttpRequest.UNSENT = 0; XMLHttpRequest.OPENED = 1; XMLHttpRequest.HEADERS_RECEIVED = 2;
  XMLHttpRequest.LOADING = 3; XMLHttpRequest.DONE = 4;
  XMLHttpRequest.prototype.open = function (method, url) {
    this.__method = String(method).toUpperCase();
    this.__url = resolve(url);
    this.readyState = 1;
    this.__headers = {};
  };
  XMLHttpRequest.prototype.setRequestHeader = function (k, v) {
    if (this.readyState !== 1) throw new Error('InvalidStateError');
    this.__headers[k] = this.__headers.hasOwnProperty(k) ? this.__headers[k] + ', ' + v : String(v);
  };
  XMLHttpRequest.prototype.getAllResponseHeaders = function () { return this.__resHeaders; };
  XMLHttpRequest.prototype.getResponseHeader = function (name) {
    var lines = this.__resHeaders.split('\r\n');
    name = String(name).toLowerCase();
    for (var i = 0; i < lines.length; i++) {
      var c = lines[i].indexOf(':');
      if (c > 0 && lines[i].substring(0, c).toLowerCase() === name) return lines[i].substring(c + 1).replace(/^\s+/, '');
    }
    return null;
  };
  XMLHttpRequest.prototype.send = function (body) {
    if (this.readyState !== 1) throw new Error('InvalidStateError');
    var id = nextXhr++;
    xhrs[id] = this;
    this.__id = id;
    this.__start = performance.now();
    N.xhrSend(id, this.__method, this.__url, this.__headers,
              body === undefined || body === null ? '' : String(body), +this.timeout || 0);
    this.dispatchEvent(new Event('loadstart'));
  };
  XMLHttpRequest.prototype.abort = function () {
    if (this.__id && xhrs[this.__id]) {
      delete xhrs[this.__id];
      N.xhrAbort(this.__id);
      this.readyState = 4;
      this.dispatchEvent(new Event('readystatechange'));
      this.dispatchEvent(new Event('abort'));
      this.dispatchEvent(new Event('loadend'));
    }
  };
  wk.xhrDone = function (id, r) {
    var x = xhrs[id];
    if (!x) return;
    delete xhrs[id];
    var end = performance.now();
    resourceEntries.push({ entryType: 'resource', initiatorType: 'xmlhttprequest', name: x.__url,
      startTime: x.__start, duration: end - x.__start, fetchStart: x.__start, responseEnd: end,
      domainLookupStart: x.__start + (r.dnsStart || 0), domainLookupEnd: x.__start + (r.dnsEnd || 0),
      connectStart: x.__start + (r.connectStart || 0), connectEnd: x.__start + (r.connectEnd || 0),
      secureConnectionStart: r.secureStart ? x.__start + r.secureStart : 0,
      requestStart: x.__start + (r.requestStart || 0), responseStart: x.__start + (r.responseStart || 0),
      transferSize: r.body ? r.body.length : 0, encodedBodySize: r.body ? r.body.length : 0,
      responseStatus: r.status || 0 });
    x.readyState = 4;
    if (r.error) {
      x.status = 0;
      x.dispatchEvent(new Event('readystatechange'));
      x.dispatchEvent(new Event(r.timedOut ? 'timeout' : 'error', { message: r.error }));
    } else {
      x.status = r.status;
      x.statusText = r.statusText || '';
      x.__resHeaders = r.headers || '';
      x.responseText = x.response = r.body || '';
      x.dispatchEvent(new Event('readystatechange'));
      x.dispatchEvent(new Event('load'));
    }
    x.dispatchEvent(new Event('loadend'));
  };
  global.XMLHttpRequest = XMLHttpRequest;

  // ---- native to page ----
  wk.setHandlers = function (names) {
    var handlers = {};
    names.forEach(function (name) {
      handlers[name] = {
        postMessage: function (body) {
          if (typeof body === 'string') { N.postMessage(name, true, body); return; }
          var json;
          try { json = JSON.stringify(body); } catch (e) { throw new TypeError('the message cannot be serialized'); }
          N.postMessage(name, false, json === undefined ? 'null' : json);
        }
      };
    });
    global.webkit.messageHandlers = handlers;
  };
  wk.begin = function (href, referrer) {
    setCurrent(href);
    entries = [{ url: href, state: null }];
    index = 0;
    doc.referrer = referrer || '';
    timing.fetchStart = timing.navigationStart;
    timing.responseEnd = nowMs();
    timing.domLoading = timing.responseEnd;
  };
  wk.setTitle = function (t) { doc.title = t; };
  wk.interactive = function () {
    doc.readyState = 'interactive';
    timing.domInteractive = nowMs();
    doc.dispatchEvent(new Event('readystatechange'));
    timing.domContentLoadedEventStart = nowMs();
    doc.dispatchEvent(new Event('DOMContentLoaded'));
    timing.domContentLoadedEventEnd = nowMs();
  };
  wk.complete = function () {
    doc.readyState = 'complete';
    timing.domComplete = nowMs();
    doc.dispatchEvent(new Event('readystatechange'));
    timing.loadEventStart = nowMs();
    global.dispatchEvent(new Event('load'));
    timing.loadEventEnd = nowMs();
  };
  Object.defineProperty(global, '__wk', { value: wk, enumerable: false });
})(this);
)JS";

}  // namespace tarvo::plat::webview
