// Maps one keydown to an editor command. The page carries the command out; this part only decides.
import { isTypingTarget } from '../geometry';

export type KeyCommand =
  | { kind: 'swallow' }
  | { kind: 'skipKpt' }
  | { kind: 'backKpt' }
  | { kind: 'finishPlacing' }
  | { kind: 'samAccept' }
  | { kind: 'samClear' }
  | { kind: 'samUndoPoint' }
  | { kind: 'undo' }
  | { kind: 'redo' }
  | { kind: 'copyPrevious' }
  | { kind: 'tool'; tool: 'select' | 'draw' | 'sam' }
  | { kind: 'pickRow'; row: number }
  | { kind: 'delete' }
  | { kind: 'next' }
  | { kind: 'previous' }
  | { kind: 'approve' }
  | { kind: 'fit' }
  | { kind: 'toggleNames' }
  | { kind: 'predict' }
  | { kind: 'help' }
  | { kind: 'clearSelection' };

export interface KeyInput {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  target: EventTarget | null;
}

export interface KeyContext {
  classify: boolean;
  placing: boolean;
  samBusy: boolean; // the SAM tool has at least one point or a box
  drawing: boolean; // a polygon is being drawn on the canvas
}

// null leaves the key to the browser (and to whatever element has focus).
export function keyCommand(e: KeyInput, c: KeyContext): KeyCommand | null {
  if (isTypingTarget(e.target) || c.drawing) return null;
  const k = e.key.toLowerCase();
  const ctrl = e.ctrlKey || e.metaKey;
  if (c.placing && !ctrl) {
    if (k === 'n') return { kind: 'skipKpt' };
    if (k === 'backspace') return { kind: 'backKpt' };
    if (k === 'escape' || k === 'enter') return { kind: 'finishPlacing' };
    if (k === ' ') return { kind: 'swallow' };
    return null;
  }
  if (c.samBusy && !ctrl) {
    if (k === 'enter') return { kind: 'samAccept' };
    if (k === 'escape') return { kind: 'samClear' };
    if (k === 'backspace') return { kind: 'samUndoPoint' };
    return null;
  }
  if (k === 'enter' && (e.target as Element | null)?.tagName === 'BUTTON') return null;
  if (ctrl) {
    if (k === 'z' && !e.shiftKey) return { kind: 'undo' };
    if (k === 'y' || (k === 'z' && e.shiftKey)) return { kind: 'redo' };
    if (k === 'd') return { kind: 'copyPrevious' };
    return null;
  }
  if (!c.classify) {
    if (k === 'v') return { kind: 'tool', tool: 'select' };
    if (k === 'r') return { kind: 'tool', tool: 'draw' };
    if (k === 's') return { kind: 'tool', tool: 'sam' };
  }
  if (/^[1-9]$/.test(k)) return { kind: 'pickRow', row: Number(k) - 1 };
  switch (k) {
    case 'delete':
    case 'backspace':
      return { kind: 'delete' };
    case 'd':
    case 'arrowright':
      return { kind: 'next' };
    case 'a':
    case 'arrowleft':
      return { kind: 'previous' };
    case 'enter':
      return { kind: 'approve' };
    case 'f':
      return { kind: 'fit' };
    case 'h':
      return { kind: 'toggleNames' };
    case 'p':
      return { kind: 'predict' };
    case '?':
      return { kind: 'help' };
    case '/':
      return e.shiftKey ? { kind: 'help' } : null;
    case 'escape':
      return { kind: 'clearSelection' };
    default:
      return null;
  }
}
