/* Window profiles: what the native window looks like in each state of the page. Choosing a
   view applies its profile through the shell's window commands instead of navigating, and the
   body's profile class names the view so that the stylesheets can lay it out. In a plain
   browser there is no native window, and only the class follows. */

var qzProfiles = {
  collapsed: { width: 88, height: 88, onTop: true, clickThrough: false },
  play: { width: 300, height: 220, onTop: true, clickThrough: false },
  calibrate: { width: 380, height: 300, onTop: true, clickThrough: false },
  train: { width: 380, height: 300, onTop: true, clickThrough: false }
};

function qzMarkProfile(view) {
  Object.keys(qzProfiles).forEach(function (name) {
    document.body.classList.toggle('qz-profile-' + name, name === view);
  });
}

// Resolves once the shell has taken the profile (at once without a shell).
function qzApplyProfile(name) {
  var profile = qzProfiles[name];
  if (!profile || !qzShell) return Promise.resolve();
  return Promise.all([
    qzInvoke('plugin:window|set_size', { type: 'Logical', width: profile.width, height: profile.height }),
    qzInvoke('plugin:window|set_always_on_top', { value: profile.onTop }),
    qzInvoke('plugin:window|set_ignore_cursor_events', { value: profile.clickThrough })
  ]);
}
