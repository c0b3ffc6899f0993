import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import {
  ImageClassSection,
  KeypointsSection,
  ObjectsSection,
  PlaceHint,
  ROW_HEIGHT,
  ToolButtons,
  rowWindow,
} from '../../src/editor/EditorPanels';
import { useEditingModel, type EditingHandlers } from '../../src/editor/useEditingModel';
import type { PoseShape } from '../../src/editor/shapes';
import type { ImageAnnotations } from '../../src/types';

const classOf = (id: number | null) =>
  id === 1 ? { name: '猫', color: '#e5534b' } : { name: '未分类', color: '#9aa1ab' };

describe('objects section', () => {
  it('lists boxes, polygons and poses with their descriptions and non-manual sources', () => {
    const onPick = vi.fn();
    const onDelete = vi.fn();
    const { container } = render(
      <ObjectsSection
        task="detect"
        pointCount={3}
        classOf={classOf}
        showNames
        onShowNames={() => {}}
        onPick={onPick}
        onDelete={onDelete}
        state={{
          boxes: [{ key: 'b1', labelId: 1, x: 0, y: 0, w: 10.4, h: 20.6, source: 'model', score: 0.5 }],
          polygons: [{ key: 'b2', labelId: 1, points: [0, 0, 1, 0, 1, 1, 0, 1], source: 'manual', score: null }],
          poses: [
            {
              key: 'b3',
              labelId: null,
              x: 0,
              y: 0,
              w: 5,
              h: 5,
              kpts: [1, 1, 2, 0, 0, 0],
              source: 'weird',
              score: null,
            },
          ],
          selected: 'b2',
        }}
      />,
    );
    const rows = [...container.querySelectorAll('.obj')];
    expect(rows.map((r) => r.querySelector('.n')?.textContent)).toEqual([
      '1. 猫 10×21',
      '2. 猫 4 点',
      '3. 未分类 1/3 点',
    ]);
    expect(rows.map((r) => r.className)).toEqual(['obj', 'obj on', 'obj']);
    expect(rows.map((r) => r.querySelector('.ant-tag')?.textContent ?? null)).toEqual(['模型', null, 'weird']);
    fireEvent.click(rows[2]);
    expect(onPick).toHaveBeenCalledWith('b3');
    fireEvent.click(rows[0].querySelector('.del')!);
    expect(onDelete).toHaveBeenCalledWith('b1');
    expect(onPick).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['segment', '还没有轮廓，按 R 在目标边缘逐点点击，或按 S 智能选取'],
    ['pose', '还没有目标，按 R 画框后逐个点关键点'],
    ['detect', '还没有框，按 R 在图上拖动画框'],
  ] as const)('empty %s project', (task, text) => {
    render(
      <ObjectsSection
        task={task}
        pointCount={0}
        classOf={classOf}
        showNames={false}
        onShowNames={() => {}}
        onPick={() => {}}
        onDelete={() => {}}
        state={{ boxes: [], polygons: [], poses: [], selected: null }}
      />,
    );
    expect(screen.getByText(text)).toBeInTheDocument();
  });
});

describe('objects section with many objects', () => {
  const many = (n: number) =>
    Array.from({ length: n }, (_, i) => ({
      key: 'k' + i,
      labelId: 1,
      x: 0,
      y: 0,
      w: 10 + i,
      h: 10,
      source: 'manual',
      score: null,
    }));

  it('renders the rows in sight of the scroll box, numbered and selectable as the full list', () => {
    const onPick = vi.fn();
    const { container } = render(
      <div className="side" style={{ overflowY: 'auto' }}>
        <ObjectsSection
          task="detect"
          pointCount={0}
          classOf={classOf}
          showNames
          onShowNames={() => {}}
          onPick={onPick}
          onDelete={() => {}}
          state={{ boxes: many(500), polygons: [], poses: [], selected: 'k100' }}
        />
      </div>,
    );
    const box = container.querySelector('.side') as HTMLElement;
    const list = container.querySelector('.obj-list') as HTMLElement;
    expect(container.querySelector('h3')?.textContent).toContain('500');
    expect(list.style.height).toBe(`${500 * ROW_HEIGHT}px`);
    const shown = () => [...container.querySelectorAll('.obj')];
    expect(shown().length).toBeLessThan(60);
    expect(shown()[0].querySelector('.n')?.textContent).toBe('1. 猫 10×10');

    // scrolled to row 100: the list's top is 100 rows above the box's
    Object.defineProperty(box, 'clientHeight', { configurable: true, value: 10 * ROW_HEIGHT });
    box.getBoundingClientRect = () => ({ top: 0 }) as DOMRect;
    list.getBoundingClientRect = () => ({ top: -100 * ROW_HEIGHT }) as DOMRect;
    act(() => {
      fireEvent.scroll(box);
    });
    const rows = shown();
    const texts = rows.map((r) => r.querySelector('.n')?.textContent ?? '');
    expect(texts).toContain('101. 猫 110×10');
    expect(texts).toContain('110. 猫 119×10');
    expect(texts).not.toContain('1. 猫 10×10');
    const on = rows.filter((r) => r.className === 'obj on');
    expect(on.map((r) => r.getAttribute('data-key'))).toEqual(['k100']);
    fireEvent.click(on[0]);
    expect(onPick).toHaveBeenCalledWith('k100');
  });

  it.each([
    ['top of the list', 500, 0, 320, { first: 0, last: 20 }],
    ['middle', 500, 3200, 320, { first: 90, last: 120 }],
    ['past the end', 50, 10000, 320, { first: 50, last: 50 }],
    ['list below the visible part', 500, -400, 320, { first: 0, last: 20 }],
  ])('row window: %s', (_n, count, offset, viewport, want) => {
    expect(rowWindow(count, offset, viewport, 32)).toEqual(want);
  });
});

describe('image class section', () => {
  it.each([
    ['a model tag shows its source and score', { labelId: 1, source: 'model', score: 0.456 }, '模型 0.46'],
    ['a manual tag shows no source', { labelId: 1, source: 'manual', score: null }, null],
  ])('%s', (_n, tag, want) => {
    const { container } = render(<ImageClassSection tag={tag} classOf={classOf} onDelete={() => {}} />);
    expect(container.querySelector('.ant-tag')?.textContent ?? null).toBe(want);
    expect(screen.getByText('猫')).toBeInTheDocument();
  });
});

describe('keypoints section', () => {
  const pose: PoseShape = {
    key: 'p',
    labelId: 1,
    x: 0,
    y: 0,
    w: 9,
    h: 9,
    kpts: [1, 1, 2, 2, 2, 1],
    source: 'manual',
    score: null,
  };

  it('marks each point and tells a row click from a mark click', () => {
    const onPlace = vi.fn();
    const onToggle = vi.fn();
    const onClear = vi.fn();
    const { container } = render(
      <KeypointsSection
        pose={pose}
        pointNames={['鼻子', '左眼', '右眼']}
        placing={{ key: 'p', index: 2, single: true }}
        onPlace={onPlace}
        onToggle={onToggle}
        onClear={onClear}
      />,
    );
    const rows = [...container.querySelectorAll('.kpt-row')];
    expect(rows.map((r) => r.querySelector('.kpt-mark')?.textContent)).toEqual(['●', '○', '—']);
    expect(rows.map((r) => r.className)).toEqual(['kpt-row', 'kpt-row', 'kpt-row on']);
    expect(rows.map((r) => r.querySelector('.del') !== null)).toEqual([true, true, false]);
    expect(container.querySelector('h3')?.textContent).toContain('2/3');
    fireEvent.click(rows[1].querySelector('.kpt-mark')!);
    expect(onToggle).toHaveBeenCalledWith(1);
    fireEvent.click(rows[2].querySelector('.kpt-mark')!);
    expect(onPlace).toHaveBeenCalledWith(2, true);
    fireEvent.click(rows[0].querySelector('.del')!);
    expect(onClear).toHaveBeenCalledWith(0);
    expect(onPlace).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByText('重放关键点'));
    expect(onPlace).toHaveBeenLastCalledWith(0, false);
  });
});

describe('place hint and tool buttons', () => {
  it('puts the point name in bold inside the text', () => {
    const { container } = render(
      <PlaceHint placing={{ key: 'p', index: 1, single: false }} pointNames={['鼻子', '左眼']} />,
    );
    expect(container.querySelector('.place-hint b')?.textContent).toBe('左眼');
    expect(container.textContent).toBe('点击 左眼（2/2） · Shift+点击 = 被遮挡 · N 跳过 · 退格 回退 · Esc 结束');
  });

  it('shows no drawing tools in a classify project and disables empty history', () => {
    const { container } = render(
      <ToolButtons
        task="classify"
        tool="select"
        onTool={() => {}}
        canUndo={false}
        canRedo
        onUndo={() => {}}
        onRedo={() => {}}
        canCopy={false}
        onCopy={() => {}}
      />,
    );
    const names = [...container.querySelectorAll('button')].map((b) => [b.dataset.tool, b.disabled]);
    expect(names).toEqual([
      ['undo', true],
      ['redo', false],
      ['copy', true],
    ]);
  });
});

describe('useEditingModel', () => {
  const handlers = () => ({
    message: vi.fn<EditingHandlers['message']>(),
    markDirty: vi.fn<EditingHandlers['markDirty']>(),
    next: vi.fn<EditingHandlers['next']>(),
  });
  const prev: ImageAnnotations = {
    id: 1,
    name: 'a.jpg',
    width: 10,
    height: 10,
    status: 'labeled',
    annotations: [{ type: 'bbox', data: [0, 0, 5, 5], score: null, labelId: 1, source: 'manual' }],
  };

  it('shows the error text of a failed load', async () => {
    const h = handlers();
    const { result } = renderHook(() => useEditingModel('detect', h));
    await act(() =>
      result.current.copyPrevious(
        1,
        10,
        10,
        String,
        () => true,
        () => Promise.reject('图片不存在：1'),
      ),
    );
    expect(h.message).toHaveBeenCalledWith('error', '图片不存在：1');
  });

  it('drops the reply when another image was opened meanwhile', async () => {
    const h = handlers();
    const { result } = renderHook(() => useEditingModel('detect', h));
    act(() => result.current.dispatch({ type: 'setClass', labelId: 1 }));
    await act(() =>
      result.current.copyPrevious(
        1,
        10,
        10,
        String,
        () => false,
        () => Promise.resolve(prev),
      ),
    );
    expect(result.current.state.boxes).toEqual([]);
    await act(() =>
      result.current.copyPrevious(
        1,
        10,
        10,
        String,
        () => true,
        () => Promise.resolve(prev),
      ),
    );
    expect(result.current.state.boxes).toHaveLength(1);
    expect(h.markDirty).toHaveBeenCalledTimes(1);
  });

  it('steps within one handler build on each other', () => {
    const h = handlers();
    const { result } = renderHook(() => useEditingModel('detect', h));
    act(() => {
      result.current.dispatch({ type: 'setClass', labelId: 1 });
      result.current.dispatch({ type: 'create', rect: { x: 0, y: 0, w: 5, h: 5 } });
      result.current.dispatch({ type: 'create', rect: { x: 1, y: 1, w: 5, h: 5 } });
    });
    expect(result.current.state.boxes).toHaveLength(2);
    expect(h.message).not.toHaveBeenCalled();
  });
});
