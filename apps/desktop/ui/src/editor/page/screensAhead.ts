// The pictures whose screen renditions the back end makes ahead while one is open: the next four
// of the list and the previous one, nearest first.
export function screensAhead(ids: readonly number[], at: number): number[] {
  if (at < 0 || at >= ids.length) return [];
  const order = [at + 1, at - 1, at + 2, at + 3, at + 4];
  return order.filter((i) => i >= 0 && i < ids.length).map((i) => ids[i]);
}
