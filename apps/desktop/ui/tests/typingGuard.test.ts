import { describe, expect, it } from 'vitest';
import { TYPING_QUIET_MS, typingGuard } from '../src/typingGuard';

// A clock the test moves: sleeping advances it, and a key can come in while a save waits.
function clock() {
  let t = 1000;
  const waits: number[] = [];
  const during: (() => void)[] = [];
  return {
    now: () => t,
    sleep: async (ms: number) => {
      waits.push(ms);
      t += ms;
      during.shift()?.();
    },
    advance: (ms: number) => {
      t += ms;
    },
    waits,
    during,
  };
}

describe('typing guard', () => {
  it('settles at once without keys, and once the keys have been quiet long enough', async () => {
    const c = clock();
    const g = typingGuard(c.now, c.sleep);
    await g.settled();
    expect(c.waits).toEqual([]);
    g.field.onKeyDown();
    c.advance(100);
    await g.settled();
    expect(c.waits).toEqual([TYPING_QUIET_MS - 100]);
    c.advance(TYPING_QUIET_MS);
    c.waits.length = 0;
    await g.settled();
    expect(c.waits).toEqual([]);
  });

  it('waits on while keys keep coming during the wait', async () => {
    const c = clock();
    const g = typingGuard(c.now, c.sleep);
    g.field.onInput();
    c.during.push(
      () => g.field.onKeyDown(),
      () => g.field.onCompositionEnd(),
    );
    await g.settled();
    expect(c.waits).toEqual([TYPING_QUIET_MS, TYPING_QUIET_MS, TYPING_QUIET_MS]);
  });

  it('keeps the focus in the field when its button is pressed', () => {
    let prevented = false;
    typingGuard().button.onMouseDown({ preventDefault: () => (prevented = true) });
    expect(prevented).toBe(true);
  });
});
