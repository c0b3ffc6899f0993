import { vi } from 'vitest';
import { fireEvent } from '@testing-library/react';
import type { ShellInternals } from '../src/transport';

export type InvokeHandler = (cmd: string, args: Record<string, unknown>) => unknown;

// A stand-in for the desktop shell's injected object: records calls, lets tests emit events.
export function fakeShell(handler: InvokeHandler = () => null) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const callbacks = new Map<number, (m: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextId = 1;
  const shell: ShellInternals = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      if (cmd === 'plugin:event|listen') {
        const id = nextId++;
        listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
        return id;
      }
      if (cmd === 'plugin:event|unlisten') {
        listeners.delete(Number(args.eventId));
        return null;
      }
      return handler(cmd, args);
    }),
    transformCallback: vi.fn((cb: (m: unknown) => void) => {
      const id = nextId++;
      callbacks.set(id, cb);
      return id;
    }),
    unregisterCallback: vi.fn((id: number) => {
      callbacks.delete(id);
    }),
  };
  return {
    shell,
    calls,
    emit(event: string, payload: unknown) {
      for (const [eventId, l] of [...listeners]) {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id: eventId, payload });
      }
    },
    listenerCount: (event: string) => [...listeners.values()].filter((l) => l.event === event).length,
  };
}

export function installShell(shell: ShellInternals | null) {
  const w = window as unknown as Record<string, unknown>;
  if (shell) w.__TAGLOOM_INTERNALS__ = shell;
  else delete w.__TAGLOOM_INTERNALS__;
}

// Modules that read the page's mode at load are imported fresh for each mode.
export async function freshTransport(shell: ShellInternals | null) {
  vi.resetModules();
  installShell(shell);
  return import('../src/transport');
}

export class FakeWebSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static all: FakeWebSocket[] = [];
  readyState = FakeWebSocket.CONNECTING;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(public url: string) {
    FakeWebSocket.all.push(this);
  }
  send(data: string) {
    this.sent.push(data);
  }
  close() {
    this.readyState = FakeWebSocket.CLOSING;
  }
  // the server's side of things
  open() {
    this.readyState = FakeWebSocket.OPEN;
    this.onopen?.();
  }
  message(data: unknown) {
    this.onmessage?.({ data });
  }
  closed() {
    this.readyState = FakeWebSocket.CLOSED;
    this.onclose?.();
  }
}

// Keys typed into `input` one by one, as the window delivers them: a key press, then the change.
export function typeKeys(input: HTMLInputElement, text: string) {
  for (const ch of text) {
    fireEvent.keyDown(input, { key: ch });
    fireEvent.change(input, { target: { value: input.value + ch } });
  }
}

// A burst the save click overtakes: `before` arrives, the click lands, then `after` arrives.
// Returns whether the press on the button left the focus where it was (its default prevented).
export function burstThenClick(input: HTMLInputElement, before: string, button: Element, after: string): boolean {
  typeKeys(input, before);
  const kept = !fireEvent.mouseDown(button);
  fireEvent.mouseUp(button);
  fireEvent.click(button);
  typeKeys(input, after);
  return kept;
}

// The desktop window on a loaded machine: the keys still waiting reach the page one by one,
// `gapMs` apart, longer than any pause a save could wait out; a call to the shell is answered
// after the next key when the window still holds one, as the window orders them.
export function loadedWindow(gapMs: number) {
  const held: (() => void)[] = [];
  let answers: (() => void)[] = [];
  let pumping = false;
  const pump = () => {
    pumping = true;
    setTimeout(() => {
      held.shift()?.();
      const waiting = answers;
      answers = [];
      for (const answer of waiting) answer();
      if (held.length) pump();
      else pumping = false;
    }, gapMs);
  };
  return {
    // Keys the window still holds for `input`.
    hold(input: HTMLInputElement, text: string) {
      for (const ch of text) {
        held.push(() => {
          fireEvent.keyDown(input, { key: ch });
          fireEvent.change(input, { target: { value: input.value + ch } });
          fireEvent.keyUp(input, { key: ch });
        });
      }
      if (!pumping) pump();
    },
    // The shell's answer to the round trip the page makes.
    roundTrip: (): Promise<void> => (held.length ? new Promise((resolve) => answers.push(resolve)) : Promise.resolve()),
  };
}
