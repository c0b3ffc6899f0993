// The editor page mounted over a fake shell, with a canvas stand-in that shows the model-assist
// gestures and what it is given to draw; shared by the assist and platform-source tests.
import { act, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { expect, vi } from 'vitest';
import { fakeShell, installShell } from '../helpers';
import type { Annotation } from '../../src/types';
// The canvas's SAM gestures and what it is given to draw, without a drawing surface.
vi.mock('../../src/editor/AnnotationCanvas', () => ({
  default: (p: {
    tool: string;
    boxes: { source: string; x: number }[];
    polys: { source: string }[];
    sam?: { points: number[][]; preview: number[] | null } | null;
    onSamClick?: (x: number, y: number, exclude: boolean) => void;
    onSamBox?: (r: { x: number; y: number; w: number; h: number }) => void;
  }) => (
    <div
      data-testid="canvas"
      data-tool={p.tool}
      data-preview={p.sam?.preview?.length ?? 0}
      data-sam-points={p.sam?.points.length ?? 0}
      data-shapes={[...p.boxes, ...p.polys].map((s) => s.source).join(',')}
    >
      <button type="button" onClick={() => p.onSamClick?.(20, 30, false)}>
        sam-click
      </button>
      <button type="button" onClick={() => p.onSamClick?.(5, 6, true)}>
        sam-exclude
      </button>
      <button type="button" onClick={() => p.onSamBox?.({ x: 10, y: 10, w: 30, h: 20 })}>
        sam-box
      </button>
    </div>
  ),
}));

export type Handler = (args: Record<string, unknown>) => unknown;

export const RUN = { id: 7, name: 'run 7', hasWeights: true, bestMap50: 0.8123, engine: 'torchvision', config: {} };
export const LABELS = [{ id: 1, name: '猫', color: '#e5534b', count: 0, prompt: null, description: null }];

export async function mountEditor(
  task: string,
  over: Record<string, Handler> = {},
  stored: Record<string, string> = {},
) {
  vi.resetModules();
  localStorage.clear();
  for (const [k, v] of Object.entries(stored)) localStorage.setItem('tloom.' + k, v);
  const annotations: Annotation[] = [];
  const base: Record<string, Handler> = {
    list_image_ids: (a) => (a.status === 'todo' ? [1] : [1, 2]),
    load_annotations: (a) => ({
      id: a.imageId,
      name: `i${a.imageId}.jpg`,
      width: 100,
      height: 80,
      status: 'todo',
      annotations,
    }),
    save_annotations: () => 'labeled',
    list_labels: () => LABELS,
    list_runs: () => [{ ...RUN, id: 3, hasWeights: false }, RUN],
    project_stats: () => ({ total: 2, todo: 2, labeled: 0, reviewed: 0, skipped: 0 }),
    keypoint_template: () => ({ name: 't', points: ['a', 'b'], skeleton: [] }),
    fill_label_prompts: () => 0,
  };
  const handlers = { ...base, ...over };
  const f = fakeShell((cmd, args) => {
    const h = handlers[cmd];
    return h ? h(args) : null;
  });
  installShell(f.shell);
  const { default: EditorPage } = await import('../../src/pages/EditorPage');
  const project = { path: '/p', name: 'p', task, stats: { total: 2, todo: 2, labeled: 0, reviewed: 0, skipped: 0 } };
  render(
    <AntApp>
      <EditorPage project={project as never} />
    </AntApp>,
  );
  await waitFor(() => expect(document.querySelector('.image-name')?.textContent).toBe('i1.jpg'));
  await screen.findByTestId('canvas');
  return f;
}

export const cmds = (f: { calls: { cmd: string; args: Record<string, unknown> }[] }, name: string) =>
  f.calls.filter((c) => c.cmd === name).map((c) => c.args);
export const press = (key: string, extra: Partial<KeyboardEventInit> = {}) =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, ...extra }));
  });
export const canvas = () => screen.getByTestId('canvas');

export function gate<T>() {
  let open!: (v: T) => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    open = res;
    fail = rej;
  });
  return { promise, open, fail };
}
