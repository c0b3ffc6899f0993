import { describe, expect, it } from 'vitest';
import { formToTemplate, parseSkeleton, templateToForm } from '../../src/editor/page/skeletonText';
import { DEFAULT_KEYPOINT_TEMPLATE } from '../../src/editor/shapes';

describe('skeleton text', () => {
  it.each([
    ['1-2', [[0, 1]]],
    ['1，2', [[0, 1]]],
    ['1—2', [[0, 1]]],
    ['3–4', [[2, 3]]],
    ['5,6', [[4, 5]]],
    ['1 2', [[0, 1]]],
    ['  7 - 8  ', [[6, 7]]],
    [
      '10-11\n\n  \n12 ，13\r',
      [
        [9, 10],
        [11, 12],
      ],
    ],
    ['', []],
  ])('reads %j', (text, want) => {
    expect(parseSkeleton(text)).toEqual({ ok: true, skeleton: want });
  });

  it.each([
    ['1-', '1-'],
    ['1--2', '1--2'],
    ['a-b', 'a-b'],
    ['1-2-3', '1-2-3'],
    ['1.5-2', '1.5-2'],
    ['1-2\n 3 ~ 4 \n5-', '3 ~ 4'],
  ])('stops at the first bad line of %j', (text, line) => {
    expect(parseSkeleton(text)).toEqual({ ok: false, error: `连线「${line}」格式不对，应该写成 1-2` });
  });

  it('round-trips a template through the form, dropping blank point lines', () => {
    const form = templateToForm(DEFAULT_KEYPOINT_TEMPLATE);
    expect(form.skeleton.split('\n')).toHaveLength(DEFAULT_KEYPOINT_TEMPLATE.skeleton.length);
    const back = formToTemplate({ ...form, points: `\n${form.points}\n  \n` });
    expect(back).toEqual({ ok: true, template: DEFAULT_KEYPOINT_TEMPLATE });
  });
});
