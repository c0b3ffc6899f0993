import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';
import { effectiveKind, extraImages, kindCount, labelName, progressPercent } from '../src/pages/healthRules';
import type { HealthIssue, HealthReport } from '../src/types';

function issue(kind: HealthIssue['kind'], imageId: number, extra: Partial<HealthIssue> = {}): HealthIssue {
  return {
    key: `${kind}:${imageId}:${(extra.bbox ?? [10, 20, 30, 40]).join(',')}`,
    kind,
    imageId,
    labelId: null,
    bbox: [10, 20, 30, 40],
    detail: `${kind} on ${imageId}`,
    ...extra,
  };
}

function report(fields: Partial<HealthReport> = {}): HealthReport {
  return {
    createdAt: 1700000000,
    imagesChecked: 10,
    boxesChecked: 20,
    runId: null,
    runName: null,
    issues: [],
    dupGroups: [],
    classes: [
      { labelId: 1, name: '猫', color: '#ff0000', boxes: 100, images: 40 },
      { labelId: 2, name: '狗', color: '#00ff00', boxes: 10, images: 5 },
    ],
    sizes: [
      ['<8', 2],
      ['8–16', 5],
    ],
    suggestions: [],
    dims: {},
    ...fields,
  };
}

describe('health rules', () => {
  it('keeps a selection with findings, else moves to the first kind that has some', () => {
    const r = report({ issues: [issue('dup_box', 1), issue('no_label', 2)], dupGroups: [[3, 4]] });
    expect(kindCount(r, 'dup_image')).toBe(1);
    expect(kindCount(r, 'missing')).toBe(0);
    expect(effectiveKind(r, null)).toBe('dup_box');
    expect(effectiveKind(r, 'no_label')).toBe('no_label');
    expect(effectiveKind(r, 'dup_image')).toBe('dup_image');
    expect(effectiveKind(r, 'tiny_box')).toBe('dup_box');
    expect(effectiveKind(report(), 'tiny_box')).toBe('missing');
  });

  it('looks label names up in the class list', () => {
    const r = report();
    expect(labelName(r, 2)).toBe('狗');
    expect(labelName(r, 99)).toBe('未分类');
    expect(labelName(r, null)).toBe('未分类');
  });

  it('counts the images a keep-one deletion removes and the progress percentage', () => {
    expect(
      extraImages([
        [1, 2, 3],
        [4, 5],
      ]),
    ).toEqual([2, 3, 5]);
    expect(progressPercent({ done: 2, total: 3 })).toBe(66);
    expect(progressPercent({ done: 0, total: 0 })).toBe(0);
    expect(progressPercent(null)).toBe(0);
  });
});

interface Backend {
  report: HealthReport | null;
  runs?: unknown[];
  extra?: InvokeHandler;
}

async function mountHealth(b: Backend) {
  vi.resetModules();
  const f = fakeShell((cmd, args) => {
    const own = b.extra?.(cmd, args);
    if (own !== undefined) return own;
    if (cmd === 'health_load') return b.report;
    if (cmd === 'list_runs') return b.runs ?? [];
    if (cmd === 'project_stats') return { total: 1, todo: 1, labeled: 0, reviewed: 0, skipped: 0 };
    return null;
  });
  installShell(f.shell);
  const { default: HealthPage } = await import('../src/pages/HealthPage');
  const { appStore } = await import('../src/store');
  const project = {
    path: '/p/a',
    name: 'a',
    task: 'detect' as const,
    stats: { total: 1, todo: 1, labeled: 0, reviewed: 0, skipped: 0 },
  };
  appStore.getState().setProject(project);
  appStore.getState().setPage('health');
  render(
    <AntApp>
      <HealthPage project={project} />
    </AntApp>,
  );
  return { f, appStore };
}

const card = (kind: string) => document.querySelector(`[data-kind="${kind}"]`) as HTMLElement;
const issueCards = () => [...document.querySelectorAll('.issue')].map((e) => e.getAttribute('data-key'));

afterEach(() => {
  installShell(null);
});

describe('health page', { timeout: 60000 }, () => {
  it('a project never checked shows the intro and the start card, then the report after a check', async () => {
    const fresh = report({ issues: [issue('no_label', 3)], dupGroups: [[1, 2]] });
    const { f } = await mountHealth({ report: null, extra: (cmd) => (cmd === 'health_run' ? fresh : undefined) });
    await screen.findByText('还没有体检过');
    expect(screen.getByText('检查标注里的常见问题，找出漏标、错标、重复图片等，点一下就能去改。')).toBeTruthy();
    expect(
      screen.getByText(
        '还没有训练好的模型，现在只能做规则检查。训练一个模型后再体检，可以找出漏标、错标和框画偏的地方。',
      ),
    ).toBeTruthy();
    fireEvent.click(document.querySelector('[data-health="start"]')!);
    await screen.findByText('体检完成，发现 2 处问题');
    expect(f.calls.find((c) => c.cmd === 'health_run')!.args).toEqual({ runId: null });
    expect(card('dup_image').getAttribute('data-selected')).toBe('true');
    expect(screen.queryByText('还没有体检过')).toBeNull();
    await waitFor(() => expect(f.listenerCount('health-progress')).toBe(0));
  });

  it('a report without a model dims the model kinds and explains their empty list', async () => {
    await mountHealth({ report: report() });
    await waitFor(() => expect(card('missing')).toBeTruthy());
    for (const k of ['missing', 'wrong_class', 'loose_box', 'extra_box']) {
      expect(card(k).style.opacity).toBe('0.45');
      expect(card(k).querySelector('.kpi')!.textContent).toBe('—');
    }
    expect(card('tiny_box').style.opacity).toBe('1');
    expect(card('tiny_box').querySelector('.kpi')!.textContent).toBe('0');
    expect(card('missing').getAttribute('data-selected')).toBe('true');
    expect(screen.getByText('选一个训练好的模型再体检，才能检查这一项')).toBeTruthy();
    expect(screen.getByText('数据看起来不错。')).toBeTruthy();
    expect(screen.getByText(/只做了规则检查/)).toBeTruthy();
  });

  it('pages findings by 48 and goes back to 48 on another kind', async () => {
    const many = Array.from({ length: 100 }, (_, i) => issue('tiny_box', i + 1, { bbox: [i, 0, 5, 5] }));
    await mountHealth({ report: report({ issues: [...many, issue('no_label', 7)] }) });
    await waitFor(() => expect(issueCards()).toHaveLength(48));
    expect(card('tiny_box').querySelector('.kpi')!.textContent).toBe('100');
    fireEvent.click(screen.getByText('显示更多'));
    await waitFor(() => expect(issueCards()).toHaveLength(96));
    fireEvent.click(screen.getByText('显示更多'));
    await waitFor(() => expect(issueCards()).toHaveLength(100));
    expect(screen.queryByText('显示更多')).toBeNull();
    fireEvent.click(card('no_label'));
    await waitFor(() => expect(issueCards()).toHaveLength(1));
    fireEvent.click(card('tiny_box'));
    await waitFor(() => expect(issueCards()).toHaveLength(48));
    // A card without findings leaves the selection where the findings are.
    fireEvent.click(card('dup_box'));
    expect(card('tiny_box').getAttribute('data-selected')).toBe('true');
  });

  it('draws the box over the thumbnail only when the image size is known', async () => {
    await mountHealth({
      report: report({ issues: [issue('tiny_box', 3), issue('tiny_box', 4)], dims: { '3': [640, 480] } }),
    });
    await waitFor(() => expect(issueCards()).toHaveLength(2));
    const svg = document.querySelector('[data-issue-thumb="3"] svg')!;
    expect(svg.getAttribute('viewBox')).toBe('0 0 640 480');
    expect(svg.querySelector('rect')!.getAttribute('stroke')).toBe('#9b7bf2');
    expect(document.querySelector('[data-issue-thumb="4"] svg')).toBeNull();
  });

  it('adds the model box once, even when dismissing it afterwards fails', async () => {
    let ignoreFails = true;
    const miss = issue('missing', 5, { predLabelId: 2, score: 0.9, bbox: [1, 2, 3, 4] });
    const { f } = await mountHealth({
      report: report({ runId: 3, runName: 'r1', issues: [miss, issue('missing', 6, { predLabelId: null })] }),
      extra: (cmd) => {
        if (cmd === 'append_annotation') return 'labeled';
        if (cmd === 'health_ignore') return ignoreFails ? Promise.reject('文件读写错误：disk full') : null;
        return undefined;
      },
    });
    await waitFor(() => expect(issueCards()).toHaveLength(2));
    const add = () => document.querySelector(`[data-key="${miss.key}"] [data-act="add"]`) as HTMLButtonElement;
    fireEvent.click(add());
    await screen.findByText('文件读写错误：disk full');
    expect(f.calls.find((c) => c.cmd === 'append_annotation')!.args).toEqual({
      imageId: 5,
      annotation: { labelId: 2, type: 'bbox', data: [1, 2, 3, 4], score: null, source: 'manual' },
    });
    expect(issueCards()).toHaveLength(2);
    expect(add()).toBeDisabled();
    fireEvent.click(add());
    expect(f.calls.filter((c) => c.cmd === 'append_annotation')).toHaveLength(1);

    // A finding without a predicted class adds nothing.
    fireEvent.click(document.querySelector('[data-key="missing:6:10,20,30,40"] [data-act="add"]')!);
    expect(f.calls.filter((c) => c.cmd === 'append_annotation')).toHaveLength(1);

    // Dismissing works once the list can be written.
    ignoreFails = false;
    fireEvent.click(document.querySelector(`[data-key="${miss.key}"] [data-act="ignore"]`)!);
    await waitFor(() => expect(issueCards()).toEqual(['missing:6:10,20,30,40']));
    expect(f.calls.filter((c) => c.cmd === 'health_ignore').at(-1)!.args).toEqual({ keys: [miss.key] });
  });

  it('adds the box, dismisses the finding and names the class', async () => {
    const miss = issue('missing', 5, { predLabelId: 2, bbox: [1, 2, 3, 4] });
    const { f } = await mountHealth({
      report: report({ runId: 3, runName: 'r1', issues: [miss] }),
      extra: (cmd) => (cmd === 'append_annotation' ? 'labeled' : undefined),
    });
    await waitFor(() => expect(issueCards()).toHaveLength(1));
    fireEvent.click(document.querySelector('[data-act="add"]')!);
    await screen.findByText('已加为「狗」');
    expect(issueCards()).toHaveLength(0);
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'project_stats')).toBe(true));
  });

  it("makes the model's class only when its box is added, under the model's name", async () => {
    const miss = issue('missing', 5, { predLabelId: null, predLabel: 'person', bbox: [1, 2, 3, 4] });
    const other = issue('missing', 6, { predLabelId: null, predLabel: 'person', bbox: [5, 6, 7, 8] });
    const labels = [{ id: 1, name: '猫', color: '#ff0000' }];
    const { f } = await mountHealth({
      report: report({ runId: 3, runName: 'r1', issues: [miss, other] }),
      extra: (cmd, args) => {
        if (cmd === 'append_annotation') return 'labeled';
        if (cmd === 'list_labels') return labels;
        if (cmd === 'add_label') {
          const made = { id: 9, name: (args as { name: string }).name, color: '#123456' };
          labels.push(made);
          return made;
        }
        return undefined;
      },
    });
    await waitFor(() => expect(issueCards()).toHaveLength(2));
    expect(f.calls.some((c) => c.cmd === 'add_label')).toBe(false);
    fireEvent.click(document.querySelector(`[data-key="${miss.key}"] [data-act="add"]`)!);
    await screen.findByText('已加为「person」');
    expect(f.calls.find((c) => c.cmd === 'add_label')!.args).toMatchObject({ name: 'person' });
    expect(f.calls.find((c) => c.cmd === 'append_annotation')!.args).toMatchObject({
      imageId: 5,
      annotation: { labelId: 9, data: [1, 2, 3, 4] },
    });
    // The second finding of that class finds it made and adds no other.
    fireEvent.click(document.querySelector(`[data-key="${other.key}"] [data-act="add"]`)!);
    await waitFor(() => expect(f.calls.filter((c) => c.cmd === 'append_annotation')).toHaveLength(2));
    expect(f.calls.filter((c) => c.cmd === 'add_label')).toHaveLength(1);
    expect(f.calls.filter((c) => c.cmd === 'append_annotation').at(-1)!.args).toMatchObject({
      annotation: { labelId: 9 },
    });
  });

  it('opens a finding in the editor with its box highlighted', async () => {
    const { appStore } = await mountHealth({ report: report({ issues: [issue('dup_box', 8)] }) });
    await waitFor(() => expect(issueCards()).toHaveLength(1));
    fireEvent.click(document.querySelector('[data-act="edit"]')!);
    const s = appStore.getState();
    expect(s.page).toBe('annotate');
    expect(s.focusImageId).toBe(8);
    expect(s.highlight).toEqual({ imageId: 8, bbox: [10, 20, 30, 40], text: '重复框' });
  });

  it('deletes all but the first image of a group', async () => {
    const { f } = await mountHealth({
      report: report({
        dupGroups: [
          [1, 2, 3],
          [4, 5],
        ],
      }),
      extra: (cmd) => (cmd === 'delete_images' ? 2 : undefined),
    });
    await waitFor(() => expect(document.querySelectorAll('[data-group]')).toHaveLength(2));
    expect(card('dup_image').querySelector('.kpi')!.textContent).toBe('2');
    expect(screen.getByText('每组只保留一张（删除 3 张）')).toBeTruthy();
    fireEvent.click(document.querySelector('[data-group="1"] [data-act="delete-group"]')!);
    await waitFor(() => expect(screen.getAllByText('删除这组里的 2 张重复图片？').length).toBeGreaterThan(0));
    fireEvent.click(document.querySelector('.ant-modal-confirm-btns .ant-btn-dangerous')!);
    await waitFor(() => expect(document.querySelectorAll('[data-group]')).toHaveLength(1));
    expect(f.calls.find((c) => c.cmd === 'delete_images')!.args).toEqual({ scope: 'ids', ids: [2, 3] });
    expect(card('dup_image').querySelector('.kpi')!.textContent).toBe('1');
    expect(document.querySelector('[data-group="4"] .thumb .nm')!.textContent).toBe('保留');
  });

  it('lists only runs with weights and sends the chosen one', async () => {
    const runs = [
      { id: 4, name: 'r4', hasWeights: false, bestMap50: 0.5 },
      { id: 7, name: 'r7', hasWeights: true, bestMap50: 0.61234 },
      { id: 9, name: 'r9', hasWeights: true, bestMap50: null },
    ];
    const { f } = await mountHealth({
      report: report(),
      runs,
      extra: (cmd) => (cmd === 'health_run' ? Promise.reject('训练记录不存在') : undefined),
    });
    await screen.findByText('用模型检查：r7 · mAP50 0.612');
    expect(
      screen.queryByText(
        '还没有训练好的模型，现在只能做规则检查。训练一个模型后再体检，可以找出漏标、错标和框画偏的地方。',
      ),
    ).toBeNull();
    fireEvent.click(document.querySelector('[data-health="start"]')!);
    await waitFor(() => expect(screen.getAllByText('体检没有完成').length).toBeGreaterThan(0));
    expect(screen.getAllByText('训练记录不存在').length).toBeGreaterThan(0);
    expect(f.calls.find((c) => c.cmd === 'health_run')!.args).toEqual({ runId: 7 });
    // the previous report stays
    expect(card('missing')).toBeTruthy();
  });

  it('shows the progress of a running check', async () => {
    let finish: (v: unknown) => void = () => {};
    const { f } = await mountHealth({
      report: report(),
      extra: (cmd) => (cmd === 'health_run' ? new Promise((r) => (finish = r)) : undefined),
    });
    await waitFor(() => expect(card('missing')).toBeTruthy());
    fireEvent.click(document.querySelector('[data-health="start"]')!);
    await waitFor(() => expect(f.listenerCount('health-progress')).toBe(1));
    await act(async () => f.emit('health-progress', { done: 1, total: 3 }));
    expect(document.querySelector('[data-health="progress"] .ant-progress-text')!.textContent).toBe('33%');
    expect(screen.getByText('比对图片…')).toBeTruthy();
    await act(async () => finish(report()));
    await waitFor(() => expect(document.querySelector('[data-health="progress"]')).toBeNull());
    expect(f.listenerCount('health-progress')).toBe(0);
  });
});
