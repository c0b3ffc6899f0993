import { describe, expect, it } from 'vitest';
import { keyCommand, type KeyContext } from '../../src/editor/page/keys';

const base: KeyContext = { classify: false, placing: false, samBusy: false, drawing: false };
const div = () => document.createElement('div');

function press(
  key: string,
  mods: { ctrl?: boolean; meta?: boolean; shift?: boolean; target?: EventTarget } = {},
  ctx: Partial<KeyContext> = {},
) {
  return keyCommand(
    { key, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, shiftKey: !!mods.shift, target: mods.target ?? div() },
    { ...base, ...ctx },
  );
}

describe('editor keys', () => {
  it.each([
    ['v', {}, {}, { kind: 'tool', tool: 'select' }],
    ['R', {}, {}, { kind: 'tool', tool: 'draw' }],
    ['s', {}, {}, { kind: 'tool', tool: 'sam' }],
    ['v', {}, { classify: true }, null],
    ['3', {}, {}, { kind: 'pickRow', row: 2 }],
    ['0', {}, {}, null],
    ['Delete', {}, {}, { kind: 'delete' }],
    ['Backspace', {}, {}, { kind: 'delete' }],
    ['d', {}, {}, { kind: 'next' }],
    ['ArrowLeft', {}, {}, { kind: 'previous' }],
    ['Enter', {}, {}, { kind: 'approve' }],
    ['/', { shift: true }, {}, { kind: 'help' }],
    ['/', {}, {}, null],
    ['z', { ctrl: true }, {}, { kind: 'undo' }],
    ['Z', { ctrl: true, shift: true }, {}, { kind: 'redo' }],
    ['y', { meta: true }, {}, { kind: 'redo' }],
    ['d', { ctrl: true }, {}, { kind: 'copyPrevious' }],
    ['s', { ctrl: true }, {}, null],
    // placing keypoints takes the keys first
    ['d', {}, { placing: true }, null],
    ['5', {}, { placing: true }, null],
    ['n', {}, { placing: true }, { kind: 'skipKpt' }],
    ['Backspace', {}, { placing: true }, { kind: 'backKpt' }],
    ['Escape', {}, { placing: true }, { kind: 'finishPlacing' }],
    [' ', {}, { placing: true }, { kind: 'swallow' }],
    ['z', { ctrl: true }, { placing: true }, { kind: 'undo' }],
    // a SAM selection in progress
    ['Delete', {}, { samBusy: true }, null],
    ['Backspace', {}, { samBusy: true }, { kind: 'samUndoPoint' }],
    ['Enter', {}, { samBusy: true }, { kind: 'samAccept' }],
    ['Escape', {}, { samBusy: true }, { kind: 'samClear' }],
    // a polygon being drawn owns Enter and Backspace
    ['Enter', {}, { drawing: true }, null],
  ])('%s %j in %j', (key, mods, ctx, want) => {
    expect(press(key, mods, ctx)).toEqual(want);
  });

  it('ignores keys typed into fields, dialogs and Enter on a button', () => {
    const input = document.createElement('input');
    const area = document.createElement('textarea');
    const modal = document.createElement('div');
    modal.className = 'ant-modal';
    const inside = document.createElement('span');
    modal.appendChild(inside);
    const button = document.createElement('button');
    for (const target of [input, area, inside]) {
      expect(press('d', { target })).toBeNull();
      expect(press('1', { target })).toBeNull();
    }
    expect(press('Enter', { target: button })).toBeNull();
    expect(press('d', { target: button })).toEqual({ kind: 'next' });
  });
});
