// A burst of keys followed at once by a click on Save. The desktop window hands the page one key
// event at a time and sends the next only once the page has handled the last, while a click
// travels on its own and overtakes the keys still waiting when the page is busy. Such a click
// would save a cut-off text and take the focus from the field, so that the keys behind it went
// nowhere. The button leaves the focus in the field on a press, and its save waits until the
// window holds no more keys.
//
// How long the keys take says nothing under load (a loaded machine spaced them over 400 ms
// apart), so the wait asks the shell instead: a call leaves the page after the page's answer to
// the key it handled last, so the window has sent the next key, if it held one, before the shell
// answers. A round trip during which no key event came means no key is left behind the click.
import { useMemo } from 'react';
import { shellRoundTrip } from './transport';

// Presses and releases alike: the window queues both, and a release can stand before a press.
let keyEvents = 0;
if (typeof window !== 'undefined') {
  for (const type of ['keydown', 'keyup'])
    window.addEventListener(
      type,
      () => {
        keyEvents++;
      },
      true,
    );
}

// Promises settle between two listeners of one event, before the page has answered the window
// for it and before the listeners after them have run: calls and counts are made from a task.
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export interface TypingGuard {
  // Spread onto the button that saves: a press does not move the focus away from the field.
  button: { onMouseDown: (e: { preventDefault: () => void }) => void };
  // Settles once the window holds no more keys for the page; keys that keep coming (one held
  // down) are waited for too, so the save stores the text as it ends.
  settled: () => Promise<void>;
}

export function typingGuard(roundTrip: () => Promise<void> = shellRoundTrip): TypingGuard {
  return {
    button: { onMouseDown: (e) => e.preventDefault() },
    settled: async () => {
      for (;;) {
        await nextTask();
        const seen = keyEvents;
        await roundTrip();
        await nextTask();
        if (keyEvents === seen) return;
      }
    },
  };
}

export function useTypingGuard(): TypingGuard {
  return useMemo(() => typingGuard(), []);
}
