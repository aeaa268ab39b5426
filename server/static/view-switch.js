/* Views, the floating icon and the exit confirmation. The views are mutually exclusive;
   clicking the active view's button folds the page into the icon, and clicking the icon brings
   back that same view. Each view script registers its enter and exit hooks here. The exit
   button opens the page's own confirmation, and only its last button closes the window. */

var qzViews = (function () {
  var hooks = Object.create(null);
  var current = 'play';
  var collapsed = document.body.classList.contains('state-collapsed');
  var backdrop = document.getElementById('exitBackdrop');
  var icon = document.getElementById('overlayIcon');

  function register(name, enter, exit) {
    hooks[name] = { enter: enter, exit: exit };
  }

  function run(name, which) {
    var hook = hooks[name] && hooks[name][which];
    if (!hook) return;
    try { hook(); } catch (error) { console.error(error); }
  }

  function mark(name) {
    document.querySelectorAll('.view').forEach(function (view) {
      view.classList.toggle('active', view.id === 'view-' + name);
    });
    document.querySelectorAll('.view-btn').forEach(function (button) {
      button.classList.toggle('on', button.dataset.view === name);
    });
    qzMarkProfile(name);
  }

  function expand(name) {
    if (!document.getElementById('view-' + name) || (!collapsed && name === current)) return;
    if (!collapsed) run(current, 'exit');
    current = name;
    collapsed = false;
    mark(name);
    qzLights.watch(true);
    qzApplyProfile(name).then(function () {
      if (collapsed) return; // folded again meanwhile
      document.body.classList.remove('state-collapsed');
      run(name, 'enter');
      qzOnboarding.show();
    });
  }

  function collapse() {
    if (collapsed) return;
    run(current, 'exit');
    collapsed = true;
    qzLights.watch(false);
    qzHelp.close();
    qzOnboarding.hide();
    closeExit();
    document.body.classList.add('state-collapsed');
    qzApplyProfile('collapsed');
  }

  qzOnAction('setView', function (control) {
    var name = control.dataset.view;
    if (!collapsed && name === current) collapse();
    else expand(name);
  });

  // The icon opens the page on a click and drags the window on press-and-move.
  var press = null;
  var DRAG_DISTANCE = 4;
  icon.addEventListener('mousedown', function (event) {
    press = event.button === 0 ? { x: event.screenX, y: event.screenY, dragged: false } : null;
  });
  window.addEventListener('mousemove', function (event) {
    if (!press || press.dragged || !(event.buttons & 1)) return;
    if (Math.abs(event.screenX - press.x) + Math.abs(event.screenY - press.y) < DRAG_DISTANCE) return;
    press.dragged = true;
    qzInvoke('plugin:window|start_dragging');
  });
  icon.addEventListener('click', function () {
    var dragged = press && press.dragged;
    press = null;
    if (!dragged) expand(current);
  });

  function openExit() {
    backdrop.classList.add('open');
    var cancel = backdrop.querySelector('[data-act="closeExitConfirm"]');
    if (cancel) cancel.focus();
  }

  function closeExit() {
    backdrop.classList.remove('open');
  }

  qzOnAction('openExitConfirm', openExit);
  qzOnAction('closeExitConfirm', closeExit);
  qzOnAction('confirmExit', function () {
    closeExit();
    if (qzShell) qzInvoke('plugin:window|close');
    else window.close();
  });

  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape') closeExit();
  });

  return { register: register, expand: expand, collapse: collapse };
})();
