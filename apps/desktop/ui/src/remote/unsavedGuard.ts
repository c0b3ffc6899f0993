// The member page's hold on edits not yet confirmed by the host: the browser asks before the tab
// closes or leaves, and a failed save goes out again as soon as the connection is back.

export interface UnsavedWork {
  readonly hasUnsaved: boolean;
  flush(): Promise<boolean>;
  retryNow(): void;
}

type Target = Pick<Window, 'addEventListener' | 'removeEventListener'>;

// Returns the function that takes the guard away.
export function guardUnsaved(
  work: UnsavedWork,
  listenLive: (onConnected: () => void) => () => void,
  target: Target = window,
): () => void {
  const beforeUnload = (e: BeforeUnloadEvent) => {
    if (!work.hasUnsaved) return;
    // While the browser asks, the pending edit is sent, so staying keeps nothing waiting.
    void work.flush().catch(() => undefined);
    e.preventDefault();
    // Older browsers ask only when a text is set.
    e.returnValue = '';
  };
  const back = () => work.retryNow();
  target.addEventListener('beforeunload', beforeUnload);
  target.addEventListener('online', back);
  const offLive = listenLive(back);
  return () => {
    target.removeEventListener('beforeunload', beforeUnload);
    target.removeEventListener('online', back);
    offLive();
  };
}
