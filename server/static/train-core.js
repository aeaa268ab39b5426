/* The Train view. This backend records no rolls, so there is nothing to label yet. */

(function () {
  var status = document.getElementById('trainStatus');
  qzViews.register('train', function () {
    if (status) status.textContent = 'No rolls recorded yet.';
  }, function () {
    if (status) status.textContent = '';
  });
})();
