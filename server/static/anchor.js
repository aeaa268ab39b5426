/* Places a floating element (a first-run hint, a help pop-over) next to the control it belongs
   to: below it when there is room, above it otherwise, and never past the window's edges. */

function qzAnchor(floating, target, gap) {
  var MARGIN = 4;
  if (gap === undefined) gap = 6;
  var at = target.getBoundingClientRect();
  var size = floating.getBoundingClientRect();
  var top = at.bottom + gap;
  if (top + size.height > window.innerHeight && at.top - gap - size.height >= 0)
    top = at.top - gap - size.height;
  var left = at.left + at.width / 2 - size.width / 2;
  left = Math.min(left, window.innerWidth - size.width - MARGIN);
  floating.style.left = Math.max(MARGIN, left) + 'px';
  floating.style.top = Math.max(MARGIN, top) + 'px';
}
