/* Shared by the overlay page's scripts, which are classic scripts sharing one global scope and
   loaded in the template's order. It holds the shell's interface when the page runs in the
   overlay window (none in a plain browser, where every native call is skipped), the page's
   actions by their data-act name, the status lights and the update badge on the icon. */

var qzShell = window.__overlayShell || null;

// A shell command; resolves with its answer, or with null without a shell or on a refusal.
function qzInvoke(command, args) {
  if (!qzShell) return Promise.resolve(null);
  return qzShell.invoke(command, args).catch(function (error) {
    console.warn('[overlay] ' + command + ': ' + error.message);
    return null;
  });
}

var qzActions = Object.create(null);

function qzOnAction(name, handler) {
  qzActions[name] = handler;
}

document.addEventListener('click', function (event) {
  var control = event.target instanceof Element ? event.target.closest('[data-act]') : null;
  var handler = control && qzActions[control.dataset.act];
  if (!handler) return;
  event.preventDefault();
  handler(control, event);
});

// The maker's web site opens in the system's browser; a plain link would take over this
// frameless window.
qzOnAction('openExternal', function (control) {
  var url = control.dataset.url;
  if (!url) return;
  if (qzShell) qzInvoke('plugin:opener|open_url', { url: url });
  else window.open(url, '_blank', 'noopener');
});

var qzLights = (function () {
  // The backend's health is asked for only while a view is open: folded into the icon, where the
  // page spends most of its time, it stays quiet. Polls start at least POLL_MS apart, however
  // often a view opens and closes.
  var POLL_MS = 5000;
  var NAMES = { camera: 'Camera', autodetect: 'Autodetect', session: 'Session', outputs: 'Outputs' };
  var states = { camera: null, autodetect: null, session: null, outputs: null };

  function set(name, state) {
    states[name] = state;
    document.querySelectorAll('.icon-light[data-light="' + name + '"]').forEach(function (light) {
      if (state) light.dataset.state = state;
      else delete light.dataset.state;
    });
    var pop = document.getElementById('ovLightsPop');
    if (pop) {
      pop.textContent = Object.keys(NAMES).map(function (key) {
        return NAMES[key] + ': ' + (states[key] || 'off');
      }).join('\n');
    }
  }

  // The backend answers or it does not; the page says "reconnecting…" while it does not.
  function connected(up) {
    var lights = document.getElementById('ovLights');
    if (lights) lights.classList.toggle('is-down', !up);
    set('session', up ? 'ok' : 'error');
  }

  var watching = false;
  var asking = false;
  var timer = null;
  var lastAsked = -Infinity;

  function schedule() {
    if (!watching || asking || timer !== null) return;
    timer = setTimeout(poll, Math.max(0, lastAsked + POLL_MS - performance.now()));
  }

  function poll() {
    timer = null;
    if (!watching) return;
    asking = true;
    lastAsked = performance.now();
    fetch('/health', { cache: 'no-store' })
      .then(function (reply) { connected(reply.ok); }, function () { connected(false); })
      .then(function () { asking = false; schedule(); });
  }

  // The view switcher's report: true while a view is open. Opening asks at once unless the last
  // poll is less than POLL_MS old.
  function watch(open) {
    watching = open;
    if (!open && timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    schedule();
  }

  return { set: set, watch: watch };
})();

(function () {
  var identity = document.getElementById('ovIdentity');
  if (identity && window.QZ_IDENTITY) identity.textContent = window.QZ_IDENTITY;
})();

// Updates announce themselves with the "qz-app-update" event: a badge on the icon.
if (qzShell) {
  qzShell.listen('qz-app-update', function (event) {
    var badge = document.getElementById('iconBadge');
    var update = event.payload || {};
    if (!badge) return;
    badge.hidden = false;
    if (update.phase === 'failed') {
      badge.textContent = '!';
      badge.title = 'The update failed' + (update.message ? ': ' + update.message : '');
    } else {
      badge.textContent = '\u2191';
      badge.title = (update.phase === 'installing' ? 'Installing ' : 'Downloading ') +
        'version ' + update.version;
    }
  }).catch(function (error) {
    console.warn('[overlay] no update events: ' + error.message);
  });
}
