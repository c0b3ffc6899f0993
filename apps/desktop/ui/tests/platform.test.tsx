import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { burstThenClick, fakeShell, installShell, type InvokeHandler } from './helpers';
import {
  LOGIN_EXPIRED,
  pollDeviceLogin,
  pullOptions,
  pullSummary,
  quotaRemaining,
  readAccount,
  DEFAULT_PULL,
  type LoginDeps,
} from '../src/pages/platformRules';
import type { DeviceLogin, EnvStatus, LoginPoll, PullResult, Settings } from '../src/types';

const settings = (over: Partial<Settings> = {}): Settings => ({
  python: null,
  uv: null,
  mirror: 'china',
  envRoot: null,
  ffmpeg: null,
  aiUrl: null,
  aiKey: null,
  ...over,
});

function status(s: Settings): EnvStatus {
  return {
    python: null,
    managed: true,
    ready: true,
    info: null,
    gpu: null,
    variant: 'cpu',
    uv: null,
    installing: false,
    error: null,
    settings: s,
    envDir: '/home/u/.local/share/com.dovecrest.tagloom/env',
  } as EnvStatus;
}

const MODELS = [
  { code: 'classes', name: '按项目类别识别（推荐）', description: '' },
  { code: 'helmet', name: '安全帽', description: '' },
  { code: 'llm', name: '大模型通用识别', description: '' },
];

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('tloom.vistary', '1');
});
afterEach(() => {
  vi.useRealTimers();
  installShell(null);
});

describe('device login loop', () => {
  const start: DeviceLogin = { deviceCode: 'd', userCode: 'U', verifyUrl: 'https://v', expiresIn: 600, interval: 2 };
  function deps(replies: LoginPoll['status'][], over: Partial<LoginDeps> = {}) {
    let clock = 0;
    const waits: number[] = [];
    const d: LoginDeps = {
      poll: vi.fn(async () => ({ status: replies.shift() ?? 'pending' }) as LoginPoll),
      sleep: async (ms) => {
        waits.push(ms);
        clock += ms;
      },
      now: () => clock,
      current: () => true,
      ...over,
    };
    return { d, waits };
  }

  it('slows down by 5 s for each slow_down and ends at ok', async () => {
    const { d, waits } = deps(['slow_down', 'slow_down', 'pending', 'ok']);
    const r = await pollDeviceLogin(start, d);
    expect(r?.status).toBe('ok');
    expect(waits).toEqual([2000, 7000, 12000, 12000]);
  });

  it('fails with the expiry text past expiresIn, although the platform still says pending', async () => {
    const { d, waits } = deps([], { sleep: undefined });
    let clock = 0;
    d.now = () => clock;
    d.sleep = async (ms) => {
      waits.push(ms);
      clock += 100_000;
    };
    await expect(pollDeviceLogin(start, d)).rejects.toThrow(LOGIN_EXPIRED);
    expect(d.poll).toHaveBeenCalledTimes(6); // at 100 … 600 s; the wake-up at 700 s fails
  });

  it.each([
    ['expired', LOGIN_EXPIRED],
    ['denied', '你在网页上选了拒绝'],
  ] as const)('%s ends with its text', async (reply, text) => {
    const { d } = deps([reply]);
    await expect(pollDeviceLogin(start, d)).rejects.toThrow(text);
  });

  it('stops silently once abandoned', async () => {
    let live = true;
    const { d } = deps(['pending', 'denied'], {
      current: () => live,
      poll: vi.fn(async () => {
        live = false;
        return { status: 'denied' } as LoginPoll;
      }),
    });
    expect(await pollDeviceLogin(start, d)).toBeNull();
  });
});

describe('texts', () => {
  it('reads only the account members of their type', () => {
    expect(
      readAccount({
        name: 5,
        plan: { name: 'pro' },
        quota: [{ name: 'a', total: '9', used: 1 }, { name: 'b', used: 2 }, 'x', null],
      }),
    ).toEqual({
      name: undefined,
      plan: undefined,
      quota: [{ name: 'b', total: null, used: 2, unit: undefined, expiresAt: null }],
    });
    expect(readAccount(null)).toBeNull();
    expect(readAccount([1])).toBeNull();
  });

  it('quota remaining', () => {
    expect(quotaRemaining({ total: 100, used: 130 })).toEqual({ left: '0', of: ' / 100' });
    expect(quotaRemaining({ total: 100 })).toEqual({ left: '100', of: ' / 100' });
    expect(quotaRemaining({ total: null, used: 5 })).toEqual({ left: '不限', of: '' });
  });

  it('pull options and summary', () => {
    expect(pullOptions(DEFAULT_PULL)).toEqual({ days: 7, model: null, max: 200, withBoxes: true });
    expect(pullOptions({ ...DEFAULT_PULL, max: null, model: 'helmet' })).toEqual({
      days: 7,
      model: 'helmet',
      max: 200,
      withBoxes: true,
    });
    const r: PullResult = {
      fetched: 5,
      added: 0,
      duplicated: 5,
      failed: 0,
      noImage: 0,
      boxes: 3,
      folder: 'images/v_1',
    };
    expect(pullSummary(r, false)).toEqual({
      counts: '5 条告警，新增 0 张图，5 张已经有了',
      boxes: null,
      folder: '图片在项目的 images/v_1 文件夹',
    });
    const all = pullSummary({ ...r, added: 1, failed: 2, noImage: 1 }, true);
    expect(all.counts).toBe(
      '5 条告警，新增 1 张图，5 张已经有了，2 张下载失败，1 条没有原图（平台加原图功能之前的告警）',
    );
    expect(all.boxes).toContain('加成了 3 个预标注');
  });
});

// A back end holding one settings file; the login and account routes are the test's.
function backend(stored: Settings, over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const state = { stored };
  const handler: InvokeHandler = (cmd, args) => {
    if (over[cmd]) return over[cmd](args);
    if (cmd === 'env_status') return status(state.stored);
    if (cmd === 'save_settings') {
      state.stored = args.settings as Settings;
      return null;
    }
    if (cmd === 'ai_models') return MODELS;
    if (cmd === 'vy_account') return null;
    return null;
  };
  return { state, handler };
}

async function mountSettings(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: SettingsPage } = await import('../src/pages/SettingsPage');
  render(
    <AntApp>
      <SettingsPage />
    </AntApp>,
  );
  await waitFor(() => expect(document.querySelector('[data-card="platform"]')).not.toBeNull());
  return f;
}

const platformCard = () => document.querySelector('[data-card="platform"]') as HTMLElement;
const count = (f: ReturnType<typeof fakeShell>, cmd: string) => f.calls.filter((c) => c.cmd === cmd).length;

describe('platform card', () => {
  it('shows account, plan, quotas and methods of a stored key', async () => {
    const { handler } = backend(settings({ aiKey: 'vy_k' }), {
      vy_account: () => ({
        name: '甲公司',
        plan: '未开通套餐',
        quota: [
          { name: '识别', total: 100, used: 130, unit: '次' },
          { name: '大模型', total: null, used: 3, unit: '张', expiresAt: '2027-01-01T00:00:00Z' },
        ],
      }),
    });
    await mountSettings(handler);
    await waitFor(() =>
      expect(platformCard().querySelector('[data-field="account-name"]')?.textContent).toBe('甲公司'),
    );
    const quota = platformCard().querySelector('[data-field="quota"]') as HTMLElement;
    expect(quota.querySelector('[data-quota="0"]')?.textContent).toBe('识别：剩 0 / 100 次');
    expect(quota.querySelector('[data-quota="1"]')?.textContent).toMatch(/^大模型：剩 不限 张（.+ 到期）$/);
    expect(platformCard().querySelector('[data-field="plan"]')?.textContent).toBe('未开通套餐');
    expect(platformCard().querySelector('[data-field="no-plan"]')).not.toBeNull();
    const tags = [...platformCard().querySelectorAll('[data-field="methods"] .ant-tag')];
    expect(tags.map((t) => t.textContent)).toEqual(['按项目类别识别（推荐）', '安全帽', '大模型通用识别']);
    expect(tags.map((t) => t.className.includes('blue'))).toEqual([true, false, true]);
  });

  it('without a key makes no check and offers the login', async () => {
    const { handler } = backend(settings());
    const f = await mountSettings(handler);
    await waitFor(() => expect(platformCard().querySelector('[data-action="platform-login"]')).not.toBeNull());
    expect(count(f, 'ai_models')).toBe(0);
  });

  it('warns of a plain http address while editing and while signed in', async () => {
    const { handler } = backend(settings({ aiKey: 'vy_k', aiUrl: 'http://10.0.0.5:8080' }));
    await mountSettings(handler);
    await waitFor(() => expect(screen.getByTestId('platform-ok')).toBeTruthy());
    expect(screen.getAllByTestId('platform-plain-warning')).toHaveLength(1);
    fireEvent.click(platformCard().querySelector('[data-action="platform-advanced"]')!);
    expect(screen.getAllByTestId('platform-plain-warning')).toHaveLength(2);
    const url = platformCard().querySelector('[data-field="aiUrl"]') as HTMLInputElement;
    fireEvent.change(url, { target: { value: 'https://10.0.0.5' } });
    expect(screen.getAllByTestId('platform-plain-warning')).toHaveLength(1);
    fireEvent.change(url, { target: { value: '  HTTP://lan' } });
    expect(screen.getAllByTestId('platform-plain-warning')).toHaveLength(2);
  });

  it('signs in through the dialog, stores the typed address first, and a later save keeps the key', async () => {
    const polls: string[] = ['pending', 'ok'];
    const b = backend(settings({ mirror: 'china' }));
    const order: string[] = [];
    b.handler = ((inner) => (cmd: string, args: Record<string, unknown>) => {
      order.push(cmd);
      return inner(cmd, args);
    })(b.handler);
    const over = {
      vy_login_start: () => ({
        deviceCode: 'dev',
        userCode: 'AB-12',
        verifyUrl: 'https://v/x',
        expiresIn: 600,
        interval: 0,
      }),
      vy_login_poll: () => {
        const s = polls.shift() ?? 'pending';
        if (s === 'ok') b.state.stored = { ...b.state.stored, aiKey: 'vy_new' };
        return s === 'ok' ? { status: 'ok', account: { name: '乙' }, keyName: null } : { status: s };
      },
    };
    const handler: InvokeHandler = (cmd, args) =>
      cmd in over ? over[cmd as keyof typeof over]() : b.handler(cmd, args);
    const f = await mountSettings(handler);
    fireEvent.click(platformCard().querySelector('[data-action="platform-advanced"]')!);
    fireEvent.change(platformCard().querySelector('[data-field="aiUrl"]')!, {
      target: { value: ' https://p.example ' },
    });
    fireEvent.click(platformCard().querySelector('[data-action="platform-login"]')!);
    await waitFor(() => expect(screen.getByTestId('platform-ok')).toBeTruthy(), { timeout: 5000 });
    const saves = f.calls.filter((c) => c.cmd === 'save_settings');
    expect((saves[0].args.settings as Settings).aiUrl).toBe('https://p.example');
    expect(f.calls.findIndex((c) => c.cmd === 'save_settings')).toBeLessThan(
      f.calls.findIndex((c) => c.cmd === 'vy_login_start'),
    );
    await waitFor(() => expect(document.body.textContent).toContain('已登录澄眺 AI：乙'));

    // A key stored behind the page's back (another window's sign-in) survives a save of this page.
    b.state.stored = { ...b.state.stored, aiKey: 'vy_elsewhere' };
    fireEvent.click(screen.getByText('官方源（PyPI、download.pytorch.org）'));
    await waitFor(() => expect(b.state.stored.mirror).toBe('official'));
    expect(b.state.stored.aiKey).toBe('vy_elsewhere');
  });

  it('saves the whole address and key when the click overtakes the last keys of a burst', async () => {
    const { state, handler } = backend(settings());
    await mountSettings(handler);
    fireEvent.click(platformCard().querySelector('[data-action="platform-advanced"]')!);
    const url = platformCard().querySelector('[data-field="aiUrl"]') as HTMLInputElement;
    const key = platformCard().querySelector(
      '[data-field="aiKey"] input, input[data-field="aiKey"]',
    ) as HTMLInputElement;
    const save = platformCard().querySelector('[data-action="platform-save"]')!;
    // Both fields carry keys still on their way when the click comes.
    burstThenClick(url, 'https://p.exa', save, 'mple');
    expect(burstThenClick(key, 'vy_ab', save, 'cdef')).toBe(true);
    await waitFor(() => expect(state.stored.aiKey).toBe('vy_abcdef'), { timeout: 3000 });
    expect(state.stored.aiUrl).toBe('https://p.example');
  });

  it('a cancelled login never speaks up, and a new one goes on', async () => {
    let releaseFirst: (v: LoginPoll) => void = () => {};
    let starts = 0;
    const { handler: base } = backend(settings());
    const handler: InvokeHandler = (cmd, args) => {
      if (cmd === 'vy_login_start') {
        starts++;
        return {
          deviceCode: `d${starts}`,
          userCode: `C${starts}`,
          verifyUrl: 'https://v',
          expiresIn: 600,
          interval: 0,
        };
      }
      if (cmd === 'vy_login_poll') {
        if (args.deviceCode === 'd1') return new Promise<LoginPoll>((r) => (releaseFirst = r));
        return { status: 'pending' };
      }
      return base(cmd, args);
    };
    const f = await mountSettings(handler);
    fireEvent.click(platformCard().querySelector('[data-action="platform-login"]')!);
    await waitFor(() => expect(screen.getByTestId('login-dialog').textContent).toContain('C1'));
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'vy_login_poll')).toBe(true));
    fireEvent.click(document.querySelector('[data-action="login-cancel"]')!);
    fireEvent.click(platformCard().querySelector('[data-action="platform-login"]')!);
    await waitFor(() => expect(screen.getByTestId('login-dialog').textContent).toContain('C2'));
    await act(async () => releaseFirst({ status: 'denied' }));
    await new Promise((r) => setTimeout(r, 50));
    expect(document.body.textContent).not.toContain('你在网页上选了拒绝');
    expect(screen.getByTestId('login-dialog').textContent).toContain('C2');
  });
});

async function mountPull(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: AlarmPullDialog } = await import('../src/dialogs/AlarmPullDialog');
  const done = vi.fn();
  const close = vi.fn();
  render(
    <AntApp>
      <AlarmPullDialog open onClose={close} onDone={done} />
    </AntApp>,
  );
  return { f, done, close };
}

describe('alarm pull dialog', () => {
  const result: PullResult = {
    fetched: 3,
    added: 1,
    duplicated: 0,
    failed: 1,
    noImage: 1,
    boxes: 0,
    folder: 'images/vistary_x',
  };

  it('pulls with the defaults, platform models only, a cleared number as 200', async () => {
    const { f, done, close } = await mountPull((cmd) =>
      cmd === 'ai_models' ? MODELS : cmd === 'vy_pull_alarms' ? result : null,
    );
    await waitFor(() =>
      expect(document.querySelector('[data-field="pull-model"] .ant-select-selection-item')?.textContent).toBe(
        '全部模型',
      ),
    );
    fireEvent.mouseDown(document.querySelector('[data-field="pull-model"] .ant-select-selector')!);
    await waitFor(() => expect(document.querySelectorAll('.ant-select-item-option').length).toBeGreaterThan(0));
    const labels = [...document.querySelectorAll('.ant-select-item-option')].map((o) => o.textContent);
    expect(labels).toEqual(['全部模型', '安全帽']);
    expect(document.querySelector('[data-field="pull-days"] .ant-select-selection-item')?.textContent).toBe(
      '最近 7 天',
    );
    const max = document.querySelector(
      'input[data-field="pull-max"], [data-field="pull-max"] input',
    ) as HTMLInputElement;
    expect(max.value).toBe('200');
    fireEvent.change(max, { target: { value: '' } });
    fireEvent.blur(max);
    fireEvent.click(document.querySelector('[data-action="pull-start"]')!);
    await waitFor(() => expect(done).toHaveBeenCalled());
    expect(close).toHaveBeenCalled();
    expect(f.calls.find((c) => c.cmd === 'vy_pull_alarms')?.args).toEqual({
      options: { days: 7, model: null, max: 200, withBoxes: true },
    });
    await waitFor(() => expect(screen.getByTestId('pull-summary').textContent).toContain('3 条告警，新增 1 张图'));
    expect(screen.getByTestId('pull-summary').textContent).toContain('平台的识别框加成了 0 个预标注');
    expect(f.listenerCount('vistary-progress')).toBe(0);
  });

  it('a model list that cannot load stops the pull', async () => {
    await mountPull((cmd) => {
      if (cmd === 'ai_models')
        throw new Error(
          '还没有填澄眺 AI 的 API Key。请到「设置 → 澄眺 AI」填写（在澄眺 AI 控制台的「API Key」页创建）',
        );
      return null;
    });
    await waitFor(() =>
      expect(screen.getByTestId('pull-load-error').textContent).toContain('还没有填澄眺 AI 的 API Key'),
    );
    expect((document.querySelector('[data-action="pull-start"]') as HTMLButtonElement).disabled).toBe(true);
  });
});

async function mountUpload(handler: InvokeHandler, task = 'detect') {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: PlatformUploadPanel, MODEL_POLL_MS } = await import('../src/pages/PlatformUploadPanel');
  render(
    <AntApp>
      <PlatformUploadPanel project={{ name: '工地', task }} run={{ id: 4, name: 'r4' }} />
    </AntApp>,
  );
  return { f, MODEL_POLL_MS };
}

describe('upload panel', () => {
  const model = (status: string) => ({
    id: 'm1',
    code: 'cm-1',
    name: 'n',
    status,
    enabled: false,
    message: '',
    createdAt: 1,
  });

  it('outside detection says so and calls nothing', async () => {
    const { f } = await mountUpload(() => [], 'segment');
    expect(document.body.textContent).toContain('澄眺平台目前只支持目标检测模型。');
    expect(f.calls).toEqual([]);
  });

  it('follows the list to "校验通过" and stops polling', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let listed = [model('pending')];
    const { f, MODEL_POLL_MS } = await mountUpload((cmd) => {
      if (cmd === 'vy_models') return listed;
      if (cmd === 'vy_upload_model')
        return {
          id: 'm1',
          code: 'cm-1',
          status: 'pending',
          enabled: false,
          message: '',
          consoleUrl: 'https://p/console',
        };
      return null;
    });
    await waitFor(() => expect(document.querySelector('[data-model="m1"]')).not.toBeNull());
    expect((document.querySelector('[data-field="upload-name"]') as HTMLInputElement).value).toBe('工地 r4');
    fireEvent.click(document.querySelector('[data-action="upload"]')!);
    await waitFor(() => expect(screen.getByTestId('upload-result').getAttribute('data-status')).toBe('pending'));
    expect(f.calls.find((c) => c.cmd === 'vy_upload_model')?.args).toEqual({ runId: 4, name: '工地 r4' });

    listed = [model('ready')];
    const before = count(f, 'vy_models');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(MODEL_POLL_MS);
    });
    expect(count(f, 'vy_models')).toBe(before + 1);
    expect(screen.getByTestId('upload-result').getAttribute('data-status')).toBe('ready');
    expect(screen.getByTestId('upload-result').textContent).toContain('已上传，校验通过');
    expect(document.querySelector('[data-model="m1"]')?.textContent).toContain('校验通过');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(MODEL_POLL_MS * 3);
    });
    expect(count(f, 'vy_models')).toBe(before + 1);
  });

  it('a failed list keeps its error and the way to Settings; unknown statuses show raw', async () => {
    let fail = true;
    await mountUpload((cmd) => {
      if (cmd === 'vy_models') {
        if (fail) throw new Error('连不上澄眺 AI：x');
        return [model('weird')];
      }
      return null;
    });
    await waitFor(() =>
      expect(document.querySelector('[data-field="models-error"]')?.textContent).toContain('连不上澄眺 AI：x'),
    );
    expect(document.querySelector('[data-action="go-settings"]')).not.toBeNull();
    fail = false;
    fireEvent.click(document.querySelector('[data-action="models-refresh"]')!);
    await waitFor(() => expect(document.querySelector('[data-model="m1"]')?.textContent).toContain('weird'));
  });
});
