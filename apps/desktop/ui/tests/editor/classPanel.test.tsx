import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from '../helpers';
import type { Label } from '../../src/types';

const label = (id: number, name: string): Label => ({
  id,
  name,
  color: '#3d8bfd',
  count: 0,
  prompt: null,
  description: null,
});

async function load(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const mod = await import('../../src/editor/page/ClassPanel');
  const shapes = await import('../../src/editor/shapes');
  return { f, ...mod, CLASS_COLORS: shapes.CLASS_COLORS };
}

afterEach(() => installShell(null));

describe('class panel', () => {
  it('adds a trimmed name with the palette colour after the existing classes, wrapping after ten', async () => {
    const { f, ClassPanel, CLASS_COLORS } = await load((cmd) => (cmd === 'add_label' ? label(99, 'x') : null));
    const reload = vi.fn(async () => undefined);
    const labels = Array.from({ length: 10 }, (_, i) => label(i + 1, `c${i}`));
    render(
      <AntApp>
        <ClassPanel
          task="detect"
          labels={labels}
          activeId={1}
          mayEdit
          remote={false}
          autoNext
          onAutoNext={() => {}}
          onPick={() => {}}
          reload={reload}
          beforeDelete={async () => true}
          afterDelete={() => {}}
        />
      </AntApp>,
    );
    const field = screen.getByPlaceholderText('新类别名，回车添加') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '   ' } });
    fireEvent.keyDown(field, { key: 'Enter', keyCode: 13 });
    fireEvent.keyUp(field, { key: 'Enter', keyCode: 13 });
    fireEvent.change(field, { target: { value: '  头盔 ' } });
    fireEvent.keyDown(field, { key: 'Enter', keyCode: 13 });
    fireEvent.keyUp(field, { key: 'Enter', keyCode: 13 });
    await waitFor(() => expect(reload).toHaveBeenCalledWith(99));
    expect(f.calls.filter((c) => c.cmd === 'add_label').map((c) => c.args)).toEqual([
      { name: '头盔', color: CLASS_COLORS[0] },
    ]);
    expect(field.value).toBe('');
    // key hints only for the first nine rows
    expect([...document.querySelectorAll('.lbl .key')].map((k) => k.textContent)).toEqual([
      '1',
      '2',
      '3',
      '4',
      '5',
      '6',
      '7',
      '8',
      '9',
    ]);
  });

  it.each([
    ['a desktop user', false, true, true, true],
    ['a remote member allowed to edit', true, true, true, false],
    ['a remote member not allowed to edit', true, false, false, false],
  ])('shows %s the add field %#', async (_who, remote, mayEdit, editable, deletable) => {
    const { ClassPanel } = await load(() => null);
    render(
      <AntApp>
        <ClassPanel
          task="detect"
          labels={[label(1, '猫')]}
          activeId={1}
          mayEdit={mayEdit}
          remote={remote}
          autoNext
          onAutoNext={() => {}}
          onPick={() => {}}
          reload={async () => undefined}
          beforeDelete={async () => true}
          afterDelete={() => {}}
        />
      </AntApp>,
    );
    expect(screen.queryByPlaceholderText('新类别名，回车添加') != null).toBe(editable);
    expect(document.querySelector('.lbl .edit') != null).toBe(editable);
    expect(document.querySelector('.lbl .del') != null).toBe(deletable);
  });
});

describe('keypoint template dialog', () => {
  it('refuses a bad connection line without saving, then saves 0-based edges', async () => {
    const { f, TemplateSection } = await load(() => null);
    const reload = vi.fn(async () => undefined);
    render(
      <AntApp>
        <TemplateSection
          template={{ name: '手', points: ['a', 'b', 'c'], skeleton: [[0, 1]] }}
          remote={false}
          reload={reload}
        />
      </AntApp>,
    );
    expect(screen.getByText('3 点')).toBeTruthy();
    fireEvent.click(screen.getByText('编辑'));
    const areas = await waitFor(() => {
      const a = document.querySelectorAll('.ant-modal textarea');
      expect(a).toHaveLength(2);
      return a;
    });
    expect((areas[1] as HTMLTextAreaElement).value).toBe('1-2');
    fireEvent.change(areas[1], { target: { value: '1-2\n2-' } });
    fireEvent.click(screen.getByText(/^保\s?存$/));
    await screen.findByText('连线「2-」格式不对，应该写成 1-2');
    expect(f.calls.some((c) => c.cmd === 'save_keypoint_template')).toBe(false);

    fireEvent.change(areas[1], { target: { value: '1-2\n2，3' } });
    fireEvent.click(screen.getByText(/^保\s?存$/));
    await waitFor(() => expect(reload).toHaveBeenCalled());
    expect(f.calls.find((c) => c.cmd === 'save_keypoint_template')?.args).toEqual({
      template: {
        name: '手',
        points: ['a', 'b', 'c'],
        skeleton: [
          [0, 1],
          [1, 2],
        ],
      },
    });
    await screen.findByText('模板已保存');
  });
});
