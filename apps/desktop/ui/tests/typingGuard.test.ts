import { describe, expect, it } from 'vitest';
import { typingGuard } from '../src/typingGuard';

type KeyEvent = 'keydown' | 'keyup';
const key = (type: KeyEvent) => window.dispatchEvent(new KeyboardEvent(type, { key: 'a' }));

// The shell as the window orders it: each round trip brings the next key event the window still
// holds. `late`: the answer settles before that key's handling has ended.
function shell(held: KeyEvent[], late = false) {
  let trips = 0;
  return {
    roundTrip: async () => {
      trips++;
      const next = held.shift();
      if (next && late) setTimeout(() => key(next), 0);
      else if (next) key(next);
    },
    trips: () => trips,
  };
}

describe('typing guard', () => {
  it('settles after one round trip without keys, and waits on while round trips bring keys', async () => {
    const idle = shell([]);
    await typingGuard(idle.roundTrip).settled();
    expect(idle.trips()).toBe(1);
    // A release counts too: the press behind it is still on its way.
    const busy = shell(['keyup', 'keydown', 'keyup']);
    await typingGuard(busy.roundTrip).settled();
    expect(busy.trips()).toBe(4);
  });

  it('counts a key whose handling the answer settles in', async () => {
    const s = shell(['keydown', 'keyup'], true);
    await typingGuard(s.roundTrip).settled();
    expect(s.trips()).toBe(3);
  });

  it('keeps the focus in the field when its button is pressed', () => {
    let prevented = false;
    typingGuard().button.onMouseDown({ preventDefault: () => (prevented = true) });
    expect(prevented).toBe(true);
  });
});
