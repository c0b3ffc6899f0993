// A burst of keys followed at once by a click on Save. The desktop window hands the page one key
// at a time and waits until each is handled, while a click travels on its own and overtakes the
// keys still waiting when the page is busy. Such a click would save a cut-off text and take the
// focus from the field, so that the keys behind it went nowhere. A field whose text a click saves
// marks its keys here; the button leaves the focus in the field and saves once the keys have
// stopped coming.
import { useMemo } from 'react';

// Longer than a waiting key takes to reach a busy page, short enough to pass unnoticed after a click.
export const TYPING_QUIET_MS = 300;

export interface TypingGuard {
  // Spread onto every text field the click saves.
  field: { onKeyDown: () => void; onInput: () => void; onCompositionEnd: () => void };
  // Spread onto the button that saves: a press does not move the focus away from the field.
  button: { onMouseDown: (e: { preventDefault: () => void }) => void };
  // Settles once no key has come for TYPING_QUIET_MS: at once when the last one is that old.
  settled: () => Promise<void>;
}

export function typingGuard(
  now: () => number = () => performance.now(),
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
): TypingGuard {
  let last = -Infinity;
  const mark = () => {
    last = now();
  };
  return {
    field: { onKeyDown: mark, onInput: mark, onCompositionEnd: mark },
    button: { onMouseDown: (e) => e.preventDefault() },
    settled: async () => {
      for (let left = TYPING_QUIET_MS - (now() - last); left > 0; left = TYPING_QUIET_MS - (now() - last))
        await sleep(left);
    },
  };
}

export function useTypingGuard(): TypingGuard {
  return useMemo(() => typingGuard(), []);
}
