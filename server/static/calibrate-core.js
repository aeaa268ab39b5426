/* The Calibrate view. This backend has no camera, so the view says what calibration needs. */

(function () {
  var status = document.getElementById('calibrateStatus');
  qzViews.register('calibrate', function () {
    if (status) status.textContent = 'No camera is connected to this backend.';
  }, function () {
    if (status) status.textContent = '';
  });
})();
