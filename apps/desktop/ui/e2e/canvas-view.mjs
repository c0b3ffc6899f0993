// The editor canvas fits the image with a 4 % margin and centres it: the screen point of an image
// point, from the canvas element's box {left, top, w, h} (w, h: its client size).
export function fittedPoint(box, imgW, imgH, x, y) {
  const s = Math.min(box.w / imgW, box.h / imgH) * 0.96;
  return { x: box.left + (box.w - imgW * s) / 2 + x * s, y: box.top + (box.h - imgH * s) / 2 + y * s };
}

// In the page: that box of the editor canvas.
export function canvasBox() {
  const el = document.querySelector('.annot-canvas');
  const b = el.getBoundingClientRect();
  return { left: b.left, top: b.top, w: el.clientWidth, h: el.clientHeight };
}
