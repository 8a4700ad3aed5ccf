/* Page agent of the web-view bridge (ES5). Reads window.__webview_rum,
 * reports the page view, route changes, requests and uncaught errors to
 * the native handler "TVKBridge", and answers the native side through
 * window.__TVKBridge.handleMessageFromNative. */
(function (w) {
  'use strict';
  if (w.__TVKBridge) return;
  var config = w.__webview_rum || {};
  var nextId = 1, callbacks = {};
  var viewId = hex(16), viewName = (w.location && w.location.pathname) || '';
  function hex(n) { var s = ''; while (s.length < n) s += Math.floor(Math.random() * 16).toString(16); return s; }
  function on(name) {
    var c = config.collectors || {};
    return c[name] === undefined || c[name] === true || c[name] === 'true';
  }
  function post(type, data, cb) {
    var h = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.TVKBridge;
    if (!h) return;
    var msg = { type: type, data: data };
    if (cb) { msg.callback_id = 'cb' + (nextId++); callbacks[msg.callback_id] = cb; }
    h.postMessage(JSON.stringify(msg));
  }
  function send(events) {
    post('event', { user: {}, view: { id: viewId, name: viewName }, events: events });
  }
  w.__TVKBridge = {
    handleMessageFromNative: function (text) {
      var msg;
      try { msg = JSON.parse(text); } catch (e) { return; }
      if (msg.type === 'updateConfig' || msg.type === 'getConfig') {
        try { if (typeof msg.data === 'string') config = JSON.parse(msg.data); } catch (e2) {}
      }
      var cb = callbacks[msg.callback_id];
      if (cb) { delete callbacks[msg.callback_id]; cb(msg); }
    },
    config: function () { return config; }
  };
  function viewItem(loading) {
    return { event_type: 'view', type: 'pv', id: viewId, name: viewName, url: String(w.location.href),
             referrer: (w.document && w.document.referrer) || '', loading_type: loading, times: 1 };
  }
  // Routes.
  function route() {
    var path = w.location.pathname + (w.location.hash || '');
    if (path === viewName || config.spaMode === 'false') return;
    viewName = path;
    viewId = hex(16);
    send([viewItem('route_change')]);
  }
  if (w.history && config.spaMode !== 'false') {
    ['pushState', 'replaceState'].forEach(function (k) {
      var orig = w.history[k];
      w.history[k] = function () { var r = orig.apply(w.history, arguments); route(); return r; };
    });
    w.addEventListener('popstate', route);
    w.addEventListener('hashchange', route);
  }
  // Errors.
  if (on('jsError')) {
    w.addEventListener('error', function (e) {
      var err = e.error || {};
      send([{ event_type: 'exception', type: 'error', name: err.name || 'Error', message: e.message || '',
              file: e.filename || '', line: e.lineno || 0, column: e.colno || 0, stack: err.stack || '',
              source: 'window.onerror', times: 1 }]);
    });
  }
  // Requests, with trace headers when a rule matches.
  function traceFor(url) {
    var t = config.tracing;
    if (!t || t.enable !== 'true' || !t.allowedUrls) return null;
    for (var i = 0; i < t.allowedUrls.length; i++) {
      var rule = t.allowedUrls[i];
      if (url.indexOf(rule.match) === 0) return rule.propagatorTypes || [];
    }
    return null;
  }
  var XHR = w.XMLHttpRequest;
  if (XHR && on('api')) {
    var open = XHR.prototype.open, sendReq = XHR.prototype.send, setHeader = XHR.prototype.setRequestHeader;
    XHR.prototype.open = function (method, url) {
      this.__tvk = { method: String(method).toUpperCase(), url: url, traceparent: null };
      return open.apply(this, arguments);
    };
    XHR.prototype.setRequestHeader = function (name, value) {
      if (this.__tvk && String(name).toLowerCase() === 'traceparent') this.__tvk.traceparent = String(value);
      return setHeader.apply(this, arguments);
    };
    XHR.prototype.send = function () {
      var x = this, info = x.__tvk || {};
      var full = x.__url || info.url;
      var types = traceFor(String(full)), traceId = '';
      // The page's own trace header goes out as the page set it, and the
      // event carries its trace id; otherwise a trace id only when a header
      // of ours goes out.
      var own = info.traceparent && /^[0-9a-f]{2}-([0-9a-f]{32})-[0-9a-f]{16}-[0-9a-f]{2}$/.exec(info.traceparent);
      if (own) {
        traceId = own[1];
      } else if (!info.traceparent && types && types.indexOf('tracecontext') >= 0) {
        traceId = hex(32);
        setHeader.call(x, 'traceparent', '00-' + traceId + '-' + hex(16) + '-01');
      }
      var start = Date.now();
      x.addEventListener('loadend', function () {
        send([{ event_type: 'resource', type: 'api', method: info.method, name: String(full), url: String(full),
                status_code: x.status, success: x.status > 0 ? 1 : 0, duration: Date.now() - start,
                trace_id: traceId, times: 1 }]);
      });
      return sendReq.apply(x, arguments);
    };
  }
  // Actions.
  if (on('action') && w.document) {
    w.document.addEventListener('click', function (e) {
      var t = e.target || {};
      send([{ event_type: 'action', type: 'click', name: t.textContent || t.tagName || '',
              target_name: t.tagName || '', snapshots: '', duration: 0, times: 1 }]);
    });
  }
  // The page view, when the document has loaded: its timings and the view
  // in one message, which the bridge reads into one view event (the last
  // item's type, "pv", is the view's type).
  w.addEventListener('load', function () {
    var tm = (w.performance && w.performance.timing) || {};
    var s = tm.navigationStart || 0;
    var perf = { event_type: 'view', type: 'perf', id: viewId, name: viewName, url: String(w.location.href),
                 dom_content_loaded: (tm.domContentLoadedEventEnd || s) - s, dom_interactive: (tm.domInteractive || s) - s,
                 load_event: (tm.loadEventStart || s) - s, dom_complete: (tm.domComplete || s) - s,
                 first_paint: 0, first_contentful_paint: 0, snapshots: '', times: 1 };
    send([perf, viewItem('initial_load')]);
  });
  post('getConfig', {}, function () {});
})(window);
