/* The Play view: the latest result, a hint under it and the recent results. This backend
   reports no rolls, so the view shows that it is waiting for one. */

(function () {
  var hint = document.getElementById('playHint');
  qzViews.register('play', function () {
    if (hint) hint.textContent = 'Waiting for a roll\u2026';
  }, null);
})();
