/* The settings button's pop-over: whether updates install without asking (the backend's
   auto_update setting) and a few lines of help. Escape or a second click closes it. */

var qzHelp = (function () {
  var panel = null;

  function close() {
    if (!panel) return;
    panel.remove();
    panel = null;
  }

  function saveAutoUpdate(on) {
    fetch('/api/settings', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ auto_update: on })
    }).catch(function () { /* the lights show a lost backend */ });
  }

  function open(control) {
    panel = document.createElement('div');
    panel.className = 'qz-help';
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-label', 'Settings');
    panel.innerHTML =
      '<h2>Settings</h2>' +
      '<p><label><input type="checkbox"> Install updates automatically</label></p>' +
      '<p>Drag the title bar to move the window.</p>' +
      '<p>Click the active view\u2019s button to fold the window into its icon. ' +
      '<kbd>Esc</kbd> closes this panel.</p>';
    document.body.appendChild(panel);
    qzAnchor(panel, control);
    var box = panel.querySelector('input');
    fetch('/api/settings', { cache: 'no-store' })
      .then(function (reply) { return reply.ok ? reply.json() : {}; })
      .then(function (settings) { box.checked = settings.auto_update === true; })
      .catch(function () { /* left unchecked */ });
    box.addEventListener('change', function () { saveAutoUpdate(box.checked); });
  }

  qzOnAction('toggleSettings', function (control) {
    if (panel) close();
    else open(control);
  });

  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape') close();
  });

  return { close: close };
})();
