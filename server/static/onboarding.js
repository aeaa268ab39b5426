/* A first-run hint: the first time the page opens from the icon, a bubble next to the title
   bar says how to move the window and fold it back. Dismissed once, it stays away. */

var qzOnboarding = (function () {
  var KEY = 'qz-onboarded';
  var bubble = null;

  function seen() {
    try { return localStorage.getItem(KEY) === '1'; } catch (e) { return true; }
  }

  function dismiss() {
    try { localStorage.setItem(KEY, '1'); } catch (e) { /* not remembered, then */ }
    hide();
  }

  function hide() {
    if (!bubble) return;
    bubble.remove();
    bubble = null;
    var target = document.querySelector('.qz-onboard-target');
    if (target) target.classList.remove('qz-onboard-target');
  }

  function show() {
    var target = document.querySelector('.ov-drag');
    if (bubble || !target || seen()) return;
    bubble = document.createElement('div');
    bubble.className = 'qz-onboard';
    bubble.setAttribute('role', 'note');
    bubble.innerHTML =
      '<p class="qz-onboard-title">Move the window</p>' +
      '<p class="qz-onboard-body">Drag the title bar to move it. Click the active view again ' +
      'to fold it into the icon.</p>' +
      '<div class="qz-onboard-actions"><button type="button">Got it</button></div>';
    document.body.appendChild(bubble);
    target.classList.add('qz-onboard-target');
    qzAnchor(bubble, target);
    bubble.querySelector('button').addEventListener('click', dismiss);
  }

  return { show: show, hide: hide };
})();
