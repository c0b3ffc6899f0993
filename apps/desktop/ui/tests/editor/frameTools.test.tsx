import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FrameTools, type FrameToolsProps } from '../../src/editor/page/FrameTools';
import {
  frameToolsShown,
  interpDisabled,
  interpMessage,
  progressPercent,
  readTrackCount,
  trackMessage,
  trackStartDisabled,
} from '../../src/editor/page/frameOps';

const mocks = vi.hoisted(() => ({
  interpolateFrames: vi.fn(),
  trackFrames: vi.fn(),
  progress: null as null | ((e: { payload: unknown }) => void),
  unlisten: vi.fn(),
}));
vi.mock('../../src/api', () => ({
  api: { interpolateFrames: mocks.interpolateFrames, trackFrames: mocks.trackFrames },
}));
vi.mock('../../src/transport', async (original) => ({
  ...(await original<typeof import('../../src/transport')>()),
  listen: vi.fn(async (event: string, handler: (e: { payload: unknown }) => void) => {
    if (event === 'track-progress') mocks.progress = handler;
    return mocks.unlisten;
  }),
}));

describe('frame tool rules', () => {
  it('assembles the result messages', () => {
    const cases: [Parameters<typeof trackMessage>[0], string][] = [
      [
        { frames: 12, objects: 2, lost: 0, hitKeyframe: false, lastId: 9 },
        '跟踪了 12 帧。已跳到最后一帧，框偏了就拖正，再接着跟踪',
      ],
      [
        { frames: 3, objects: 2, lost: 1, hitKeyframe: false, lastId: 9 },
        '跟踪了 3 帧，1 个目标中途跟丢。已跳到最后一帧，框偏了就拖正，再接着跟踪',
      ],
      [
        { frames: 3, objects: 2, lost: 0, hitKeyframe: true, lastId: 9 },
        '跟踪了 3 帧，碰到后面手动标过的帧停下。已跳到最后一帧，框偏了就拖正，再接着跟踪',
      ],
      [
        { frames: 0, objects: 2, lost: 2, hitKeyframe: true, lastId: null },
        '跟踪了 0 帧，2 个目标中途跟丢，碰到后面手动标过的帧停下。已跳到最后一帧，框偏了就拖正，再接着跟踪',
      ],
    ];
    for (const [r, text] of cases) expect(trackMessage(r)).toBe(text);
    expect(interpMessage({ fromId: 1, frames: 3, objects: 2, unmatched: 0 })).toBe('已在中间 3 帧上插值 2 个目标');
    expect(interpMessage({ fromId: 1, frames: 3, objects: 2, unmatched: 1 })).toBe(
      '已在中间 3 帧上插值 2 个目标，1 个目标两头对不上，没有插值',
    );
  });

  it('shows the tools to the desktop user of box projects only', () => {
    expect(frameToolsShown('detect', false)).toBe(true);
    expect(frameToolsShown('pose', false)).toBe(true);
    expect(frameToolsShown('segment', false)).toBe(false);
    expect(frameToolsShown('classify', false)).toBe(false);
    expect(frameToolsShown('detect', true)).toBe(false);
  });

  it('disables interpolation on the first image, without objects and during a frame operation', () => {
    const ok = { isFirst: false, op: null, hasObjects: true } as const;
    expect(interpDisabled(ok)).toBe(false);
    expect(interpDisabled({ ...ok, isFirst: true })).toBe(true);
    expect(interpDisabled({ ...ok, hasObjects: false })).toBe(true);
    expect(interpDisabled({ ...ok, op: 'track' })).toBe(true);
    expect(interpDisabled({ ...ok, op: 'interp' })).toBe(true);
    expect(trackStartDisabled({ op: null, hasObjects: true })).toBe(false);
    expect(trackStartDisabled({ op: null, hasObjects: false })).toBe(true);
    expect(trackStartDisabled({ op: 'interp', hasObjects: true })).toBe(true);
  });

  it('reads the stored frame count and the progress', () => {
    expect(['0', 'x', '', '-4', '12', '900', '7.9'].map(readTrackCount)).toEqual([30, 30, 30, 30, 12, 500, 7]);
    expect(progressPercent({ done: 0, total: 0 })).toBe(0);
    expect(progressPercent({ done: 2, total: 3 })).toBe(66);
    expect(progressPercent({ done: 3, total: 3 })).toBe(100);
  });
});

function setup(over: Partial<FrameToolsProps> = {}) {
  const props: FrameToolsProps = {
    task: 'detect',
    remote: false,
    imageId: 7,
    isFirst: false,
    hasObjects: true,
    flush: vi.fn(async () => true),
    refreshStats: vi.fn(),
    onTracked: vi.fn(),
    ...over,
  };
  const view = render(
    <AntApp>
      <FrameTools {...props} />
    </AntApp>,
  );
  const button = (name: string) => view.container.querySelector<HTMLButtonElement>(`button[data-tool="${name}"]`);
  return { props, view, button };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

describe('frame tools', () => {
  beforeEach(() => {
    mocks.interpolateFrames.mockReset();
    mocks.trackFrames.mockReset();
    mocks.unlisten.mockReset();
    mocks.progress = null;
    localStorage.clear();
  });

  it('renders nothing for segment projects and remote members', () => {
    expect(setup({ task: 'segment' }).button('interp')).toBeNull();
    expect(setup({ remote: true }).button('track')).toBeNull();
  });

  it('interpolates after the save, reports and blocks a second run meanwhile', async () => {
    const reply = deferred<unknown>();
    mocks.interpolateFrames.mockReturnValue(reply.promise);
    const { props, button } = setup();
    fireEvent.click(button('interp')!);
    await waitFor(() => expect(mocks.interpolateFrames).toHaveBeenCalledWith(7));
    expect(props.flush).toHaveBeenCalledBefore(mocks.interpolateFrames);
    expect(button('interp')!.disabled).toBe(true);
    expect(button('track')!.disabled).toBe(true);
    await act(async () => reply.resolve({ fromId: 3, frames: 3, objects: 2, unmatched: 1 }));
    expect(await screen.findByText('已在中间 3 帧上插值 2 个目标，1 个目标两头对不上，没有插值')).toBeInTheDocument();
    expect(props.refreshStats).toHaveBeenCalled();
    expect(button('interp')!.disabled).toBe(false);
  });

  it('shows a failed interpolation and runs nothing when the save failed', async () => {
    mocks.interpolateFrames.mockRejectedValue('上一个关键帧就是前一帧，中间没有要插值的帧');
    const { button } = setup();
    fireEvent.click(button('interp')!);
    expect(await screen.findByText('上一个关键帧就是前一帧，中间没有要插值的帧')).toBeInTheDocument();
    const other = setup({ flush: vi.fn(async () => false) });
    fireEvent.click(other.button('interp')!);
    await waitFor(() => expect(other.props.flush).toHaveBeenCalled());
    expect(mocks.interpolateFrames).toHaveBeenCalledTimes(1);
  });

  it('tracks from the popover with progress, stores the count and jumps to the last frame', async () => {
    const reply = deferred<unknown>();
    mocks.trackFrames.mockReturnValue(reply.promise);
    const { props, button } = setup();
    fireEvent.click(button('track')!);
    const field = await screen.findByRole('spinbutton');
    expect((field as HTMLInputElement).value).toBe('30');
    fireEvent.change(field, { target: { value: '12' } });
    fireEvent.click(screen.getByRole('button', { name: /跟\s?踪/ }));
    await waitFor(() => expect(mocks.trackFrames).toHaveBeenCalledWith(7, 12));
    expect(localStorage.getItem('tloom.trackCount')).toBe('12');
    expect(props.flush).toHaveBeenCalled();
    expect(button('interp')!.disabled).toBe(true);
    act(() => mocks.progress!({ payload: { done: 1, total: 4 } }));
    expect(document.querySelector('.track-progress')?.textContent).toContain('25%');
    await act(async () => reply.resolve({ frames: 4, objects: 2, lost: 1, hitKeyframe: true, lastId: 41 }));
    expect(
      await screen.findByText(
        '跟踪了 4 帧，1 个目标中途跟丢，碰到后面手动标过的帧停下。已跳到最后一帧，框偏了就拖正，再接着跟踪',
      ),
    ).toBeInTheDocument();
    expect(props.onTracked).toHaveBeenCalledWith(41);
    expect(props.refreshStats).toHaveBeenCalled();
    expect(mocks.unlisten).toHaveBeenCalled();
  });

  it('a tracking run that wrote nothing stays on the image; a failure shows its text', async () => {
    mocks.trackFrames.mockResolvedValueOnce({ frames: 0, objects: 1, lost: 0, hitKeyframe: false, lastId: null });
    mocks.trackFrames.mockRejectedValueOnce('下一帧已经手动标过了');
    const { props, button } = setup();
    fireEvent.click(button('track')!);
    fireEvent.click(await screen.findByRole('button', { name: /跟\s?踪/ }));
    await screen.findByText('跟踪了 0 帧。已跳到最后一帧，框偏了就拖正，再接着跟踪');
    expect(props.onTracked).not.toHaveBeenCalled();
    fireEvent.click(button('track')!);
    fireEvent.click(await screen.findByRole('button', { name: /跟\s?踪/ }));
    expect(await screen.findByText('下一帧已经手动标过了')).toBeInTheDocument();
    expect(mocks.unlisten).toHaveBeenCalledTimes(2);
  });

  it('hides both hints while the tracking popover is open', async () => {
    const { button } = setup();
    const hint = (text: string) =>
      [...document.querySelectorAll('.ant-tooltip:not(.ant-tooltip-hidden)')].some((t) => t.textContent === text);
    const trackHint = '往后跟踪：从这一帧的框自动跟到后面的帧';
    const interpHint =
      '关键帧插值：先在前面某一帧和这一帧都标好框，点这里把中间的帧自动补上（按类别和位置对应同一个目标）';
    fireEvent.mouseEnter(button('interp')!.parentElement ?? button('interp')!);
    fireEvent.mouseEnter(button('interp')!);
    fireEvent.mouseEnter(button('track')!);
    await waitFor(() => expect(hint(trackHint)).toBe(true));
    fireEvent.click(button('track')!);
    await screen.findByRole('spinbutton');
    await waitFor(() => expect(hint(trackHint)).toBe(false));
    expect(hint(interpHint)).toBe(false);
  });

  it('cannot start tracking without objects', async () => {
    const { button } = setup({ hasObjects: false });
    expect(button('interp')!.disabled).toBe(true);
    fireEvent.click(button('track')!);
    expect((await screen.findByRole('button', { name: /跟\s?踪/ })).hasAttribute('disabled')).toBe(true);
  });
});
