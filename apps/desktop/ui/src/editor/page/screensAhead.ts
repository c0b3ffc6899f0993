// The pictures whose screen renditions the back end makes ahead while one is open: the next four
// of the list and the previous one. The two next to it come last: the editor warms those itself
// once the open image is drawn, so the back end's idle thread is best spent on the ones beyond.
export function screensAhead(ids: readonly number[], at: number): number[] {
  if (at < 0 || at >= ids.length) return [];
  const order = [at + 2, at + 3, at + 4, at + 1, at - 1];
  return order.filter((i) => i >= 0 && i < ids.length).map((i) => ids[i]);
}
