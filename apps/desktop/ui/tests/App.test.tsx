import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';

const PROJECT = {
  path: '/data/helmet',
  name: 'helmet',
  task: 'detect',
  stats: { total: 3, todo: 3, labeled: 0, reviewed: 0, skipped: 0 },
};

async function mountFrame(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: App } = await import('../src/App');
  const { appStore } = await import('../src/store');
  const utils = render(
    <AntApp>
      <App />
    </AntApp>,
  );
  return { f, appStore, ...utils };
}

const navButton = (key: string) => document.querySelector(`[data-nav="${key}"]`) as HTMLButtonElement;
const crumb = () => document.querySelector('.crumb')!.textContent;

afterEach(() => {
  installShell(null);
  vi.useRealTimers();
});

describe('desktop frame', () => {
  it('starts on the projects home with project pages disabled', async () => {
    const { f } = await mountFrame(() => null);
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'current_project')).toBe(true));
    expect(crumb()).toBe('项目');
    for (const key of ['data', 'annotate', 'health', 'train', 'eval', 'deploy', 'team'])
      expect(navButton(key)).toBeDisabled();
    expect(navButton('home')).toBeEnabled();
    expect(navButton('settings')).toBeEnabled();
    expect(navButton('home')).toHaveClass('on');
    expect(screen.queryByText('关闭项目')).toBeNull();
  });

  it('takes up the project the back end still holds and lands on the data page', async () => {
    await mountFrame((cmd) => (cmd === 'current_project' ? PROJECT : null));
    await waitFor(() => expect(crumb()).toBe('helmet · 目标检测 / 数据'));
    expect(navButton('data')).toHaveClass('on');
    expect(navButton('train')).toBeEnabled();
    fireEvent.click(navButton('train'));
    expect(crumb()).toBe('helmet · 目标检测 / 训练');
  });

  it('takes up a project named late without leaving the page the user went to meanwhile', async () => {
    let answer!: (p: typeof PROJECT) => void;
    const late = new Promise<typeof PROJECT>((resolve) => (answer = resolve));
    const { f } = await mountFrame((cmd) => (cmd === 'current_project' ? late : null));
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'current_project')).toBe(true));
    fireEvent.click(navButton('settings'));
    expect(navButton('settings')).toHaveClass('on');
    await act(async () => answer(PROJECT));
    await waitFor(() => expect(navButton('data')).toBeEnabled());
    expect(navButton('settings')).toHaveClass('on');
    expect(crumb()).toMatch(/^helmet · 目标检测 \/ /);
  });

  it('keeps the project when closing fails, returns home when it works', async () => {
    let closeFails = true;
    const { f } = await mountFrame((cmd) => {
      if (cmd === 'current_project') return PROJECT;
      if (cmd === 'close_project' && closeFails) throw '关闭失败';
      return null;
    });
    await waitFor(() => screen.getByText('关闭项目'));
    fireEvent.click(screen.getByText('关闭项目'));
    await waitFor(() => expect(f.calls.filter((c) => c.cmd === 'close_project')).toHaveLength(1));
    expect(crumb()).toBe('helmet · 目标检测 / 数据');
    closeFails = false;
    fireEvent.click(screen.getByText('关闭项目'));
    await waitFor(() => expect(crumb()).toBe('项目'));
  });

  it('shows the sharing dot from share_status and the share-status event', async () => {
    const { f } = await mountFrame((cmd) => (cmd === 'share_status' ? { running: true } : null));
    await waitFor(() => expect(navButton('team').querySelector('.presence-dot')).not.toBeNull());
    await waitFor(() => expect(f.listenerCount('share-status')).toBe(1));
    act(() => f.emit('share-status', { running: false }));
    expect(navButton('team').querySelector('.presence-dot')).toBeNull();
    act(() => f.emit('share-status', { running: true }));
    expect(navButton('team').querySelector('.presence-dot')).not.toBeNull();
  });

  it('survives start-up queries whose commands do not exist yet', async () => {
    await mountFrame((cmd) => {
      throw `unknown command ${cmd}`;
    });
    await waitFor(() => expect(crumb()).toBe('项目'));
    expect(navButton('team').querySelector('.presence-dot')).toBeNull();
  });

  it('raises one training notification per run', async () => {
    const { f } = await mountFrame(() => null);
    await waitFor(() => expect(f.listenerCount('train-event')).toBe(1));
    const finish = (runId: number, status = 'done') =>
      act(() => f.emit('train-event', { runId, event: { type: 'finished', status } }));
    finish(1);
    finish(2);
    finish(2);
    finish(3, 'failed');
    act(() => f.emit('train-event', { runId: 4, event: { type: 'progress' } }));
    await waitFor(() => expect(screen.getAllByText('训练完成')).toHaveLength(2));
    fireEvent.click(screen.getAllByText('去评估')[0]);
    await waitFor(() => expect(screen.getAllByText('训练完成')).toHaveLength(1));
  });
});

describe('update notice', () => {
  const newer = {
    current: '0.5.2',
    latest: '0.6.0',
    newer: true,
    url: 'https://example.test/dl',
    notes: '修复了一些问题',
    downloadUrl: '',
    sha256: '',
  };

  async function afterDelay(reply: unknown) {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const m = await mountFrame((cmd) => {
      if (cmd === 'check_update') {
        if (reply instanceof Error) throw reply.message;
        return reply;
      }
      return null;
    });
    await act(async () => {
      vi.advanceTimersByTime(3000);
    });
    return m;
  }

  it('is shown once a day and stays until closed', async () => {
    await afterDelay(newer);
    await waitFor(() => screen.getByText('Tagloom 有新版本 v0.6.0'));
    expect(screen.getByText(/当前是 v0\.5\.2。/)).toBeInTheDocument();
    expect(localStorage.getItem('tloom.updateNotified')).toBe(new Date().toDateString());
  });

  it.each([
    ['no newer version', { ...newer, newer: false }, {}],
    ['skipped version', newer, { 'tloom.updateSkip': '0.6.0' }],
    ['already shown today', newer, { 'tloom.updateNotified': new Date().toDateString() }],
    ['check switched off', newer, { 'tloom.updateCheck': '0' }],
    ['failing check', new Error('网络连接失败'), {}],
  ])('is not shown: %s', async (_n, reply, stored: Record<string, string>) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const { f } = await afterDelay(reply);
    await act(async () => {});
    expect(screen.queryByText(/有新版本/)).toBeNull();
    expect(f.calls.some((c) => c.cmd === 'check_update')).toBe(stored['tloom.updateCheck'] !== '0');
    if (!stored['tloom.updateNotified']) expect(localStorage.getItem('tloom.updateNotified')).toBeNull();
  });

  it('announces the next version after a skipped one', async () => {
    localStorage.setItem('tloom.updateSkip', '0.6.0');
    await afterDelay({ ...newer, latest: '0.7.0' });
    await waitFor(() => screen.getByText('Tagloom 有新版本 v0.7.0'));
  });

  it('"这个版本不再提醒" stores the version and closes the notice', async () => {
    await afterDelay(newer);
    await waitFor(() => screen.getByText('这个版本不再提醒'));
    fireEvent.click(screen.getByText('这个版本不再提醒'));
    expect(localStorage.getItem('tloom.updateSkip')).toBe('0.6.0');
    await waitFor(() => expect(screen.queryByText('Tagloom 有新版本 v0.6.0')).toBeNull());
  });

  it('is cancelled when the frame goes within the delay', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { f, unmount } = await mountFrame(() => newer);
    unmount();
    await act(async () => {
      vi.advanceTimersByTime(5000);
    });
    expect(f.calls.some((c) => c.cmd === 'check_update')).toBe(false);
  });

  it('puts the notes under the current version, their line breaks kept', async () => {
    await afterDelay({ ...newer, notes: '修复了导出。\n新增了主题。' });
    const notes = await waitFor(() => {
      const e = document.querySelector('[data-update="notes"]') as HTMLElement | null;
      expect(e).not.toBeNull();
      return e!;
    });
    expect(notes.textContent).toBe('修复了导出。\n新增了主题。');
    expect(notes.style.whiteSpace).toBe('pre-wrap');
    // Not run into the sentence before them.
    expect(notes.parentElement!.firstChild!.textContent).toBe('当前是 v0.5.2。');
  });

  it('renders outside texts as text, never as markup', async () => {
    await afterDelay({ ...newer, notes: '<img src=x onerror="window.__owned=1">' });
    await waitFor(() => screen.getByText(/<img src=x/));
    expect(document.querySelector('img[src="x"]')).toBeNull();
  });
});
