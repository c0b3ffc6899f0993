// Work that can wait until the frame being made is on screen; a window that paints no frame
// (hidden) still gets it a moment later.
export function afterNextPaint(f: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    f();
  };
  if (typeof window.requestAnimationFrame === 'function')
    window.requestAnimationFrame(() => window.setTimeout(once, 0));
  window.setTimeout(once, 250);
}
