import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { ComponentType } from 'react';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { burstThenClick, fakeShell, installShell, type InvokeHandler } from './helpers';
import {
  actionLabel,
  activityDetail,
  csvFileName,
  PASSWORD_ALPHABET,
  passRate,
  periodStart,
  randomPassword,
  workTime,
} from '../src/pages/team/teamRules';

afterEach(() => {
  vi.useRealTimers();
});

describe('team rules', () => {
  it('draws 8 password characters from the unambiguous alphabet by value modulo 31', () => {
    expect(PASSWORD_ALPHABET).toHaveLength(31);
    expect(PASSWORD_ALPHABET).not.toMatch(/[ilo01]/);
    const fixed = (out: Uint32Array) => {
      out.set([0, 30, 31, 62, 4294967295, 9, 1000, 5]);
      return out;
    };
    // 4294967295 % 31 = 3, 1000 % 31 = 8
    expect(randomPassword(fixed)).toBe('a9aadkjf');
    for (let i = 0; i < 50; i++) expect(randomPassword()).toMatch(/^[abcdefghjkmnpqrstuvwxyz2-9]{8}$/);
  });

  it.each([
    [0, '0 秒'],
    [59, '59 秒'],
    [60, '1 分钟'],
    [90, '2 分钟'],
    [3569, '59 分钟'],
    [3570, '1.0 小时'],
    [3590, '1.0 小时'],
    [5400, '1.5 小时'],
    [36000, '10.0 小时'],
  ])('work time of %i s reads %s', (secs, text) => {
    expect(workTime(secs)).toBe(text);
  });

  it.each([
    [0, 0, '—'],
    [3, 1, '75%'],
    [2, 1, '67%'],
    [0, 3, '0%'],
    [1, 15, '6%'],
  ])('pass rate of %i passed and %i rejected is %s', (p, r, text) => {
    expect(passRate(p, r)).toBe(text);
  });

  it('names every action word and shows unknown ones as they are', () => {
    const words = [
      'login',
      'save',
      'submit',
      'pass',
      'reject',
      'label',
      'assign',
      'todo',
      'labeled',
      'reviewed',
      'skipped',
      'login_failed',
    ];
    expect(words.map(actionLabel)).toEqual([
      '登录',
      '保存标注',
      '提交',
      '审核通过',
      '打回',
      '类别',
      '分配任务',
      '改为未标注',
      '改为已标注',
      '改为已审核',
      '跳过',
      '登录失败',
    ]);
    expect(actionLabel('teleport')).toBe('teleport');
  });

  it('explains a row by its detail, its objects, or for failed sign-ins the tries and the sender', () => {
    const row = (action: string, objects: number, detail: string) => activityDetail({ action, objects, detail });
    expect(row('label', 0, '新增类别「帽」')).toBe('新增类别「帽」');
    expect(row('save', 3, '')).toBe('3 个对象');
    expect(row('login', 0, '')).toBe('');
    expect(row('login_failed', 4, '192.168.1.9')).toBe('4 次 · 192.168.1.9');
    expect(row('login_failed', 1, '')).toBe('1 次');
  });

  it('period starts and the CSV name use the local calendar', () => {
    const now = new Date(2026, 2, 7, 0, 30, 15);
    expect(periodStart('today', now)).toBe(Math.floor(new Date(2026, 2, 7).getTime() / 1000));
    const secs = Math.floor(now.getTime() / 1000);
    expect(periodStart('week', now)).toBe(secs - 7 * 86400);
    expect(periodStart('month', now)).toBe(secs - 30 * 86400);
    expect(periodStart('all', now)).toBe(0);
    expect(csvFileName('猫狗', now)).toBe('猫狗_工作量_2026-03-07.csv');
  });
});

// ---------- the page over a scripted back end ----------

const MEMBERS = [
  { id: 1, name: 'Ann', role: 'annotator', disabled: false, createdAt: 1, assigned: 3, done: 1, rejected: 1 },
  { id: 2, name: 'Rex', role: 'reviewer', disabled: false, createdAt: 1, assigned: 0, done: 0, rejected: 0 },
  { id: 3, name: 'Old', role: 'annotator', disabled: true, createdAt: 1, assigned: 2, done: 2, rejected: 0 },
];

const SHARE_OPTIONS = {
  mode: 'lan',
  port: 8765,
  relayUrl: '',
  relaySecret: '',
  vistaryRelayUrl: 'https://relay.vistary.example/',
  hostName: '',
  allowAi: true,
  watermark: false,
  membersEditLabels: true,
  shareId: '',
};
const STOPPED_SHARE = {
  running: false,
  options: SHARE_OPTIONS,
  lanUrls: [],
  relay: { state: 'off', url: '', error: '' },
  online: [],
};

function backend(extra: InvokeHandler = () => undefined): InvokeHandler {
  return (cmd, args) => {
    const own = extra(cmd, args);
    if (own !== undefined) return own;
    if (cmd === 'team_members') return MEMBERS;
    if (cmd === 'team_stats') return [];
    if (cmd === 'team_activity') return [];
    if (cmd === 'share_status') return STOPPED_SHARE;
    return null;
  };
}

// One shell and one import for the whole file: a fresh Ant Design per test is slow on a loaded machine.
let handler: InvokeHandler = () => null;
const f = fakeShell((cmd, args) => handler(cmd, args));
let TeamPage: ComponentType<{ project: never }>;
beforeAll(async () => {
  vi.resetModules();
  installShell(f.shell);
  TeamPage = (await import('../src/pages/TeamPage')).default as unknown as ComponentType<{ project: never }>;
}, 180000);
afterAll(() => installShell(null));

async function mountTeam(h: InvokeHandler) {
  handler = h;
  f.calls.length = 0;
  const project = {
    path: '/p/a',
    name: 'a',
    task: 'detect' as const,
    stats: { total: 0, todo: 0, labeled: 0, reviewed: 0, skipped: 0 },
  };
  const utils = render(
    <AntApp>
      <TeamPage project={project as never} />
    </AntApp>,
  );
  await screen.findByText('成员（3）');
  return { f, ...utils };
}

const count = (f: ReturnType<typeof fakeShell>, cmd: string) => f.calls.filter((c) => c.cmd === cmd).length;

describe('collaboration page data', { timeout: 180000 }, () => {
  it('shows members with their tasks and offers take-back only while work is open', async () => {
    await mountTeam(backend());
    expect(screen.getByText('分配 3 · 已交 1')).toBeInTheDocument();
    expect(screen.getByText('打回 1')).toBeInTheDocument();
    expect(screen.getByText('看全部图')).toBeInTheDocument();
    expect(screen.getByText('已停用')).toBeInTheDocument();
    // Ann has open work; Old's every image is done.
    expect(screen.getAllByText('收回任务')).toHaveLength(1);
  });

  it('adds a member by the whole name when the click overtakes the last keys of a burst', async () => {
    const { f } = await mountTeam(
      backend((cmd, args) =>
        cmd === 'team_add_member' ? { id: 9, name: args.name, role: args.role, disabled: false } : undefined,
      ),
    );
    const name = screen.getByTestId('new-member-name') as HTMLInputElement;
    expect(burstThenClick(name, 'Zh', screen.getByTestId('add-member'), 'ang San')).toBe(true);
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'team_add_member')).toBe(true), { timeout: 3000 });
    const added = f.calls.filter((c) => c.cmd === 'team_add_member').map((c) => c.args);
    expect(added).toHaveLength(1);
    expect(added[0].name).toBe('Zhang San');
  });

  it('offers only enabled annotators for assignment', async () => {
    const { f } = await mountTeam(
      backend((cmd) => (cmd === 'team_assign' ? [{ memberId: 1, name: 'Ann', count: 4 }] : undefined)),
    );
    fireEvent.click(screen.getByText('选全部标注员'));
    await waitFor(() => expect(screen.getByText('Ann（已分配 3）')).toBeInTheDocument());
    expect(screen.queryByText('Rex（已分配 0）')).toBeNull();
    expect(screen.queryByText('Old（已分配 2）')).toBeNull();
    fireEvent.click(screen.getByTestId('assign-go'));
    await screen.findByText('已分配：Ann 4 张');
    expect(f.calls.find((c) => c.cmd === 'team_assign')?.args).toEqual({
      options: { memberIds: [1], scope: 'unassigned', perPerson: null },
    });
  });

  it('keeps the shown data when a reload fails and reports it', async () => {
    let fail = false;
    await mountTeam(
      backend((cmd) => {
        if (fail && cmd === 'team_stats') throw '数据库错误：disk I/O error';
        return undefined;
      }),
    );
    fail = true;
    fireEvent.click(screen.getByTestId('team-reload'));
    await screen.findByText('数据库错误：disk I/O error');
    expect(screen.getByText('成员（3）')).toBeInTheDocument();
  });

  it('reloads once after a burst of share events, never for lock events', async () => {
    const { f } = await mountTeam(backend());
    await waitFor(() => expect(f.listenerCount('share-event')).toBe(1));
    vi.useFakeTimers();
    const before = count(f, 'team_members');
    act(() => {
      f.emit('share-event', { kind: 'lock', imageId: 1 });
      vi.advanceTimersByTime(2000);
    });
    expect(count(f, 'team_members')).toBe(before);
    act(() => {
      f.emit('share-event', { kind: 'status' });
      vi.advanceTimersByTime(1000);
      f.emit('share-event', { kind: 'assign' });
      vi.advanceTimersByTime(1400);
    });
    expect(count(f, 'team_members')).toBe(before);
    await act(async () => {
      vi.advanceTimersByTime(200);
    });
    expect(count(f, 'team_members')).toBe(before + 1);
  });

  it('switching the period asks for statistics from its start', async () => {
    const { f } = await mountTeam(backend());
    fireEvent.click(screen.getByText('全部'));
    await waitFor(() =>
      expect(f.calls.filter((c) => c.cmd === 'team_stats').at(-1)?.args).toEqual({ from: 0, to: 4102444800 }),
    );
    fireEvent.click(screen.getByText('包含每次自动保存'));
    await waitFor(() =>
      expect(f.calls.filter((c) => c.cmd === 'team_activity').at(-1)?.args).toEqual({
        limit: 100,
        memberId: null,
        withSaves: true,
      }),
    );
  });
});
