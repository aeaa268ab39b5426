#include "platform/page_scripts.h"

#include <nlohmann/json.hpp>

namespace brindlemar {

namespace {

// Names every message of the bridge on window.postMessage, so that the page's own messages
// pass it by: "call" (page to relay), "reply" and "event" (relay to page).
constexpr std::string_view kMark = "__overlayShellBridge";

// The shell's interface. Answers and events count only when they come from this window
// itself, which a frame of another origin cannot fake.
constexpr std::string_view kShellInterface = R"js((function () {
  'use strict';
  if (window.__overlayShell) return;
  var MARK = '@MARK@';
  var post = window.postMessage.bind(window);
  var calls = new Map();
  var listeners = new Map();
  var nextId = 1;

  function message(kind, fields) {
    var m = {};
    m[MARK] = kind;
    Object.keys(fields).forEach(function (k) { m[k] = fields[k]; });
    return m;
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      calls.set(id, { resolve: resolve, reject: reject });
      try {
        post(message('call', { id: id, cmd: String(command), args: args === undefined ? null : args }), '*');
      } catch (error) {
        calls.delete(id);
        reject(error);
      }
    });
  }

  function settle(data) {
    var call = calls.get(data.id);
    if (!call) return;
    calls.delete(data.id);
    var reply;
    try { reply = JSON.parse(data.reply); } catch (e) { reply = null; }
    if (reply && reply.ok === true) call.resolve(reply.value);
    else call.reject(new Error(reply && typeof reply.error === 'string' ? reply.error : 'the shell gave no answer'));
  }

  function deliver(data) {
    var payload;
    try { payload = JSON.parse(data.payload); } catch (e) { return; }
    listeners.forEach(function (entry, id) {
      if (entry.event !== data.event) return;
      try { entry.callback({ event: data.event, id: id, payload: payload }); }
      catch (error) { setTimeout(function () { throw error; }); }
    });
  }

  window.addEventListener('message', function (event) {
    var data = event.data;
    if (event.source !== window || !data || typeof data !== 'object') return;
    if (data[MARK] === 'reply') settle(data);
    else if (data[MARK] === 'event') deliver(data);
  });

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event: String(event), handler: id });
  }

  function listen(event, callback) {
    if (typeof callback !== 'function')
      return Promise.reject(new TypeError('the listener must be a function'));
    var name = String(event);
    var id = nextId++;
    listeners.set(id, { event: name, callback: callback });
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      return function () { return unlisten(name, id); };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', {
      target: String(target), event: String(event), payload: payload === undefined ? null : payload
    });
  }

  window.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest('[data-overlay-drag]')) return;
    invoke('plugin:window|start_dragging').catch(function () {});
  }, true);

  Object.defineProperty(window, '__overlayShell', {
    value: { invoke: invoke, listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo }
  });
})();
)js";

constexpr std::string_view kDialogComponent = R"js((function () {
  'use strict';
  var shell = window.__overlayShell;
  if (!shell || shell.dialog) return;
  function command(name) {
    return function (options) { return shell.invoke('plugin:dialog|' + name, options || {}); };
  }
  Object.defineProperty(shell, 'dialog', { value: Object.freeze({
    message: function (text, options) {
      return shell.invoke('plugin:dialog|message', Object.assign({}, options, { message: String(text) }));
    },
    open: command('open'),
    save: command('save')
  }) });
})();
)js";

// Link clicks that would leave the frameless window (a new window, or Ctrl/Shift held) go to
// the system's browser instead, within the grant's scope; the page is told nothing either way.
constexpr std::string_view kOpenerComponent = R"js((function () {
  'use strict';
  var shell = window.__overlayShell;
  if (!shell || shell.opener) return;
  function openUrl(url) { return shell.invoke('plugin:opener|open_url', { url: String(url) }); }
  Object.defineProperty(shell, 'opener', { value: Object.freeze({ openUrl: openUrl }) });

  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.button !== 0 || event.metaKey || event.altKey || event.defaultPrevented) return;
    var link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!(link instanceof HTMLAnchorElement) || !link.hasAttribute('href')) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    openUrl(url.href).catch(function () {});
  });
})();
)js";

constexpr std::string_view kUpdaterComponent = R"js((function () {
  'use strict';
  var shell = window.__overlayShell;
  if (!shell || shell.updater) return;
  function command(name) {
    return function (options) { return shell.invoke('plugin:updater|' + name, options || {}); };
  }
  Object.defineProperty(shell, 'updater', { value: Object.freeze({
    check: command('check'),
    download: command('download'),
    install: command('install'),
    downloadAndInstall: command('download_and_install')
  }) });
})();
)js";

// Runs in the shell's own script world, top frame only: page scripts share the DOM with it
// but none of its objects, so the native handler and this code stay out of their reach.
// A call counts only when posted by this very window (a frame's messages have the frame as
// their source); the address sent along is the page's own, never one the page names.
constexpr std::string_view kRelay = R"js((function () {
  'use strict';
  var MARK = '@MARK@';
  var native = window.webkit.messageHandlers['@HANDLER@'];
  var post = window.postMessage.bind(window);

  function send(kind, fields) {
    var m = {};
    m[MARK] = kind;
    Object.keys(fields).forEach(function (k) { m[k] = fields[k]; });
    post(m, '*');
  }

  function refuse(id, text) {
    send('reply', { id: id, reply: JSON.stringify({ ok: false, error: text }) });
  }

  window.addEventListener('message', function (event) {
    var data = event.data;
    if (event.source !== window || !event.isTrusted || !data || typeof data !== 'object') return;
    if (data[MARK] !== 'call') return;
    var id = data.id;
    var request;
    try {
      request = JSON.stringify({ cmd: String(data.cmd), args: data.args, url: location.href });
    } catch (error) {
      refuse(id, 'the arguments cannot be sent to the shell');
      return;
    }
    native.postMessage(request).then(function (reply) {
      send('reply', { id: id, reply: String(reply) });
    }, function (error) {
      refuse(id, String(error && error.message || error));
    });
  });

  globalThis['@DELIVER@'] = function (event, payload) {
    send('event', { event: String(event), payload: String(payload) });
  };
})();
)js";

std::string filled(std::string_view script, std::string_view handler_name = {}) {
  std::string text(script);
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"@MARK@", kMark}, {"@HANDLER@", handler_name}, {"@DELIVER@", kRelayDeliverFunction}};
  for (const auto &[placeholder, value] : fields) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  }
  return text;
}

} // namespace

std::vector<std::string> global_page_scripts() {
  return {filled(kShellInterface), filled(kDialogComponent), filled(kOpenerComponent),
          filled(kUpdaterComponent)};
}

std::string bridge_relay_script(std::string_view handler_name) {
  return filled(kRelay, handler_name);
}

std::string relay_delivery_script(const std::string &event, const std::string &payload_json) {
  // Each text as a script's string literal: ASCII only, so nothing in it can end the literal.
  const auto literal = [](const std::string &text) {
    using nlohmann::json;
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  };
  return std::string(kRelayDeliverFunction) + "(" + literal(event) + ", " + literal(payload_json) +
         ");";
}

} // namespace brindlemar
