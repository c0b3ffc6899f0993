import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';

const run = (id: number, hasWeights = true) => ({
  id,
  name: `run ${id}`,
  hasWeights,
  engine: 'torchvision',
  config: { model: 'fasterrcnn_mobilenet_v3_large_fpn' },
  bestMap50: null,
});

const RANKING = [
  { imageId: 9, score: 1.1, detail: '1 个拿不准的目标，0 个有把握' },
  { imageId: 4, score: 0.6, detail: '1 个拿不准的目标，1 个有把握' },
  { imageId: 5, score: 0, detail: '0 个拿不准的目标，1 个有把握' },
];

async function mountDialog(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: UncertainDialog } = await import('../src/dialogs/UncertainDialog');
  const { appStore } = await import('../src/store');
  const project = {
    path: '/p/a',
    name: 'a',
    task: 'detect' as const,
    stats: { total: 12, todo: 12, labeled: 0, reviewed: 0, skipped: 0 },
  };
  appStore.getState().setProject(project);
  const view = (open: boolean) => (
    <AntApp>
      <UncertainDialog project={project} open={open} onClose={() => {}} />
    </AntApp>
  );
  const r = render(view(true));
  return { f, appStore, reopen: () => (r.rerender(view(false)), r.rerender(view(true))) };
}

const limitInput = () =>
  document.querySelector('[data-pick="limit"] input, input[data-pick="limit"]') as HTMLInputElement;
const tiles = () => [...document.querySelectorAll('.thumbs .thumb')];
const calls = (f: { calls: { cmd: string; args: Record<string, unknown> }[] }, cmd: string) =>
  f.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

afterEach(() => installShell(null));

describe('most-uncertain picker', { timeout: 60000 }, () => {
  it('shows the no-model Empty when no run has weights', async () => {
    await mountDialog((cmd) => (cmd === 'list_runs' ? [run(1, false), run(2, false)] : null));
    await screen.findByText('还没有训练好的模型，先训练一个再来挑');
    expect(document.querySelector('[data-pick="start"]')).toBeNull();
  });

  it('a failed run list also leaves the no-model Empty', async () => {
    await mountDialog((cmd) => {
      if (cmd === 'list_runs') throw '还没有打开项目';
      return null;
    });
    await screen.findByText('还没有训练好的模型，先训练一个再来挑');
  });

  it('picks with the chosen run, shows the progress, ranks the tiles and opens the editor on the queue', async () => {
    let answer!: (v: unknown) => void;
    const { f, appStore } = await mountDialog((cmd) => {
      if (cmd === 'list_runs') return [run(1, false), run(2), run(3)];
      if (cmd === 'uncertain_images') return new Promise((r) => (answer = r));
      return null;
    });
    await waitFor(() => expect(document.querySelector('[data-pick="run"]')?.textContent).toContain('run 2 · '));
    fireEvent.click(document.querySelector('[data-pick="start"]')!);
    await waitFor(() => expect(calls(f, 'uncertain_images')).toEqual([{ runId: 2, limit: 100 }]));
    await waitFor(() => expect(f.listenerCount('prelabel-progress')).toBe(1));
    const bar = () => document.querySelector('[data-pick="progress"] .ant-progress-text')?.textContent;
    expect(bar()).toBe('0%');
    act(() => f.emit('prelabel-progress', { done: 32, total: 40 }));
    await waitFor(() => expect(bar()).toBe('80%'));
    act(() => answer(RANKING));
    await waitFor(() => expect(tiles()).toHaveLength(3));
    expect(document.querySelector('[data-pick="progress"]')).toBeNull();
    expect(f.listenerCount('prelabel-progress')).toBe(0);
    screen.getByText('按「拿不准」程度从高到低');
    expect(tiles().map((t) => t.querySelector('.nm')!.textContent)).toEqual(['1. 1.10', '2. 0.60', '3. 0.00']);
    expect(tiles()[0].querySelector('img')!.getAttribute('src')).toMatch(/thumb\/9/);
    fireEvent.click(document.querySelector('[data-pick="annotate"]')!);
    expect(appStore.getState().queue).toEqual({ ids: [9, 4, 5], name: '模型挑选' });
    expect(appStore.getState().page).toBe('annotate');
  });

  it('keeps the number between 10 and 2000 and picks 100 when it is emptied', async () => {
    const { f } = await mountDialog((cmd) => {
      if (cmd === 'list_runs') return [run(2)];
      if (cmd === 'uncertain_images') return [];
      return null;
    });
    await waitFor(() => expect(limitInput()).toBeTruthy());
    const pickWith = async (typed: string) => {
      fireEvent.change(limitInput(), { target: { value: typed } });
      fireEvent.blur(limitInput());
      fireEvent.click(document.querySelector('[data-pick="start"]')!);
      await waitFor(() => expect(document.querySelector('[data-pick="progress"]')).toBeNull());
      return calls(f, 'uncertain_images').at(-1)!.limit;
    };
    expect(await pickWith('5')).toBe(10);
    expect(await pickWith('5000')).toBe(2000);
    expect(await pickWith('')).toBe(100);
    expect(await pickWith('350')).toBe(350);
    // an empty ranking says so and cannot be sent to the editor
    await screen.findByText('没有未标注的图');
    expect(document.querySelector('[data-pick="annotate"]')).toBeDisabled();
  });

  it('a failed pick shows its text and no ranking; a reopened dialog keeps the run that still has weights', async () => {
    let runs = [run(2), run(3)];
    const { f, reopen } = await mountDialog((cmd) => {
      if (cmd === 'list_runs') return runs;
      if (cmd === 'uncertain_images') throw '没有未标注的图片';
      return null;
    });
    await waitFor(() => expect(document.querySelector('[data-pick="run"]')).toBeTruthy());
    fireEvent.mouseDown(document.querySelector('[data-pick="run"] .ant-select-selector')!);
    fireEvent.click(await screen.findByTitle(/^run 3 · /));
    fireEvent.click(document.querySelector('[data-pick="start"]')!);
    await screen.findByText('没有未标注的图片');
    expect(screen.queryByText('按「拿不准」程度从高到低')).toBeNull();
    expect(calls(f, 'uncertain_images')[0].runId).toBe(3);

    reopen();
    await waitFor(() => expect(calls(f, 'list_runs')).toHaveLength(2));
    await waitFor(() => expect(document.querySelector('[data-pick="run"]')?.textContent).toContain('run 3'));
    runs = [run(2), run(3, false)];
    reopen();
    await waitFor(() => expect(calls(f, 'list_runs')).toHaveLength(3));
    await waitFor(() => expect(document.querySelector('[data-pick="run"]')?.textContent).toContain('run 2'));
  });
});
