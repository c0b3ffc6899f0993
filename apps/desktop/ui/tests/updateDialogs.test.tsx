import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';
import { downloadPercent, downloadText, isNewer, parseVersion, whatsNewEntries } from '../src/dialogs/updateRules';
import { EMAIL_FORMAT, feedbackRequest } from '../src/dialogs/FeedbackDialog';
import type { UpdateInfo } from '../src/types';

const INFO: UpdateInfo = {
  current: '0.5.2',
  latest: '0.6.0',
  newer: true,
  url: 'https://tagloom.app/release/0.6.0',
  notes: '',
  downloadUrl: 'https://tagloom.app/download/tloom_0.6.0_amd64.deb',
  sha256: 'a'.repeat(64),
};

// Resolves or rejects a pending call when the test says so.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function mountUpdate(handler: InvokeHandler, info: UpdateInfo | null = INFO) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: UpdateDialog } = await import('../src/dialogs/UpdateDialog');
  const onClose = vi.fn();
  render(
    <AntApp>
      <UpdateDialog info={info} open onClose={onClose} />
    </AntApp>,
  );
  return { f, onClose };
}

// Ant Design spaces out two-character Chinese button labels ("发 送").
function button(label: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.replace(/\s/g, '') === label);
  if (!found) throw new Error(`no button ${label}`);
  return found as HTMLButtonElement;
}

beforeEach(() => localStorage.clear());
afterEach(() => installShell(null));

describe('versions', () => {
  it('compares the first three numbers', () => {
    const cases: [string, string, boolean][] = [
      ['0.5.10', '0.5.9', true],
      ['v0.5.2', '0.5.2', false],
      ['0.5.2-beta', '0.5.1', true],
      ['1.0', '0.9.9', true],
      ['0.5.2', '0.5.2', false],
      ['0.5.1', '0.5.2', false],
    ];
    for (const [a, b, want] of cases) expect(isNewer(a, b), `${a} > ${b}`).toBe(want);
    expect(parseVersion('v1.2x.y')).toEqual([1, 2, 0]);
  });

  it("picks the what's-new entries", () => {
    const versions = (v: string, last: string, earlier: boolean) =>
      whatsNewEntries(v, last, earlier).map((e) => e.version);
    expect(versions('0.5.2', '0.4.2', true)).toEqual(['0.5.2', '0.5.1', '0.5.0']);
    expect(versions('0.5.2', '0.5.1', true)).toEqual(['0.5.2']);
    expect(versions('0.5.2', '0.5.2', true)).toEqual([]);
    expect(versions('0.5.1', '0.5.2', true)).toEqual([]);
    expect(versions('0.5.2', '', false)).toEqual([]);
    expect(versions('0.5.2', '', true)).toEqual(['0.5.2']);
  });

  it('words the download and its bar', () => {
    expect(downloadText({ downloaded: 5 * 1048576, total: 0 })).toBe('正在下载安装包…');
    expect(downloadPercent({ downloaded: 5 * 1048576, total: 0 })).toBe(0);
    expect(downloadText({ downloaded: 1572864, total: 10485760 })).toBe('正在下载安装包（1.5 / 10.0 MB）');
    expect(downloadPercent({ downloaded: 1572864, total: 10485760 })).toBe(15);
  });
});

describe('update dialog', () => {
  it('falls back to the installer, shows its progress and its failure with the website', async () => {
    const install = deferred<null>();
    const { f, onClose } = await mountUpdate((cmd, args) => {
      if (cmd === 'auto_update') return Promise.reject('自动更新不可用：no key');
      if (cmd === 'install_update') return install.promise;
      if (cmd === 'reveal_path') return Promise.reject(`没有文件管理器能打开它，位置在：${args.path}`);
      return null;
    });
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'install_update')).toBe(true));
    expect(f.calls.find((c) => c.cmd === 'install_update')!.args).toEqual({
      url: INFO.downloadUrl,
      sha256: INFO.sha256,
    });
    expect(screen.getByText('更新到 v0.6.0')).toBeInTheDocument();
    expect([...document.querySelectorAll('button')].some((b) => b.textContent?.replace(/\s/g, '') === '关闭')).toBe(
      false,
    );
    f.emit('update-progress', { downloaded: 1048576, total: 4194304 });
    await screen.findByText('正在下载安装包（1.0 / 4.0 MB）');
    expect(document.querySelector('.ant-progress')?.getAttribute('aria-valuenow')).toBe('25');
    f.emit('update-package', { path: '/home/u/.cache/com.dovecrest.tagloom/update/t.deb' });
    install.reject('打开安装程序失败：no agent。安装包在 /home/u/.cache/com.dovecrest.tagloom/update/t.deb');
    await screen.findByText('更新失败');
    expect(screen.getByText(/打开安装程序失败：no agent/)).toBeInTheDocument();
    fireEvent.click(screen.getByText('去官网下载'));
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'open_url' && c.args.url === INFO.url)).toBe(true));
    fireEvent.click(screen.getByText('打开所在文件夹'));
    await waitFor(() =>
      expect(f.calls.find((c) => c.cmd === 'reveal_path')?.args).toEqual({
        path: '/home/u/.cache/com.dovecrest.tagloom/update/t.deb',
      }),
    );
    // No file manager took it: the dialog says so, with the place.
    await screen.findByText('没有文件管理器能打开它，位置在：/home/u/.cache/com.dovecrest.tagloom/update/t.deb');
    fireEvent.click(button('关闭'));
    expect(onClose).toHaveBeenCalled();
  });

  it('without an installer address says to download from the website', async () => {
    const { f } = await mountUpdate((cmd) => (cmd === 'auto_update' ? Promise.reject('x') : null), {
      ...INFO,
      downloadUrl: '',
      sha256: '',
    });
    await screen.findByText('自动更新没成功，请到官网下载新版安装包，直接覆盖安装即可');
    expect(screen.getByText('去官网下载')).toBeInTheDocument();
    expect(f.calls.some((c) => c.cmd === 'install_update')).toBe(false);
  });

  it('the built-in updater installing ends it; unknown sizes keep the bar at zero', async () => {
    const auto = deferred<boolean>();
    const { f } = await mountUpdate((cmd) => (cmd === 'auto_update' ? auto.promise : null));
    await waitFor(() => expect(f.listenerCount('update-progress')).toBe(1));
    f.emit('update-progress', { downloaded: 3000, total: 0 });
    await screen.findByText('正在下载安装包…');
    expect(document.querySelector('.ant-progress')?.getAttribute('aria-valuenow')).toBe('0');
    auto.resolve(true);
    await screen.findByText('新版本已下载，正在安装');
    expect(f.calls.some((c) => c.cmd === 'install_update')).toBe(false);
  });

  it('cancels a download, which then falls back to nothing', async () => {
    const auto = deferred<boolean>();
    const { f, onClose } = await mountUpdate((cmd) => {
      if (cmd === 'auto_update') return auto.promise;
      if (cmd === 'cancel_update') {
        auto.reject('已取消下载');
        return null;
      }
      return null;
    });
    await waitFor(() => expect(f.listenerCount('update-progress')).toBe(1));
    f.emit('update-progress', { downloaded: 1048576, total: 4194304 });
    await screen.findByText('正在下载安装包（1.0 / 4.0 MB）');
    fireEvent.click(button('取消'));
    expect(onClose).toHaveBeenCalled();
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'cancel_update')).toBe(true));
    await new Promise((r) => setTimeout(r, 20));
    expect(f.calls.some((c) => c.cmd === 'install_update')).toBe(false);
  });

  it('offers no cancel once the whole package is in', async () => {
    const { f } = await mountUpdate((cmd) => (cmd === 'auto_update' ? new Promise(() => {}) : null));
    await waitFor(() => expect(f.listenerCount('update-progress')).toBe(1));
    expect(button('取消')).toBeInTheDocument();
    f.emit('update-progress', { downloaded: 4194304, total: 4194304 });
    await screen.findByText('正在下载安装包（4.0 / 4.0 MB）');
    expect([...document.querySelectorAll('button')].some((b) => b.textContent?.replace(/\s/g, '') === '取消')).toBe(
      false,
    );
  });
});

describe("what's-new dialog", () => {
  async function mountWhatsNew(version: string) {
    vi.resetModules();
    const f = fakeShell((cmd) => (cmd === 'plugin:app|version' ? version : null));
    installShell(f.shell);
    const { default: WhatsNewDialog } = await import('../src/dialogs/WhatsNewDialog');
    render(
      <AntApp>
        <WhatsNewDialog />
      </AntApp>,
    );
    await waitFor(() => expect(localStorage.getItem('tloom.lastVersion')).toBe(version));
  }

  it('lists the skipped versions under headings after an update', async () => {
    localStorage.setItem('tloom.lastVersion', '0.4.2');
    await mountWhatsNew('0.5.2');
    await screen.findByText('Tagloom 已更新到 v0.5.2');
    expect([...document.querySelectorAll('[data-whats-new]')].map((e) => e.getAttribute('data-whats-new'))).toEqual([
      '0.5.2',
      '0.5.1',
      '0.5.0',
    ]);
    expect(screen.getByText('v0.5.1')).toBeInTheDocument();
  });

  it('tells an update from 0.4.1 only what this build is', async () => {
    localStorage.setItem('tloom.lastVersion', '0.4.1');
    await mountWhatsNew('0.5.2');
    const items = await waitFor(() => {
      const list = [...document.querySelectorAll('[data-whats-new="0.4.2"] li')].map((e) => e.textContent ?? '');
      expect(list.length).toBeGreaterThan(0);
      return list;
    });
    expect(items.filter((t) => /ARM64|AppImage/.test(t))).toEqual([]);
    expect(items).toContain('用 .deb 安装的 Linux 版也能软件内全自动更新了。');
    expect(items).toHaveLength(5);
  });

  it('shows nothing on a fresh installation', async () => {
    await mountWhatsNew('0.5.2');
    expect(document.querySelector('[data-whats-new]')).toBeNull();
  });
});

describe('feedback dialog', () => {
  it('reads e-mail addresses and builds the request', () => {
    for (const ok of ['a@b.c', 'me.you@mail.example.org']) expect(EMAIL_FORMAT.test(ok), ok).toBe(true);
    for (const bad of ['a@b', 'a b@c.d', '@b.c', 'a@.', 'a@b.']) expect(EMAIL_FORMAT.test(bad), bad).toBe(false);
    expect(feedbackRequest('  hi ', ' ', null, true, 'logs', false)).toEqual({
      message: 'hi',
      screenshot: null,
      logs: null,
    });
    expect(feedbackRequest('hi', ' a@b.c ', 'data:x', true, '', true)).toEqual({
      message: 'hi',
      contact: 'a@b.c',
      screenshot: 'data:x',
      logs: '',
    });
  });

  async function mountFeedback(handler: InvokeHandler, shot: string | null = 'data:image/jpeg;base64,AAA') {
    vi.resetModules();
    const f = fakeShell(handler);
    installShell(f.shell);
    const { default: FeedbackDialog } = await import('../src/dialogs/FeedbackDialog');
    const onClose = vi.fn();
    render(
      <AntApp>
        <FeedbackDialog open shot={shot} onClose={onClose} />
      </AntApp>,
    );
    return { f, onClose };
  }

  it('refuses blanks and a bad address before any call, then sends and remembers the address', async () => {
    const sent = deferred<null>();
    const { f, onClose } = await mountFeedback((cmd) => {
      if (cmd === 'feedback_logs') return 'Tagloom 0.5.2 · linux x86_64\n';
      if (cmd === 'submit_feedback') return sent.promise;
      return null;
    });
    await screen.findByText('附带运行日志（训练环境、最近两次训练的日志和出错信息，不含图片和标注）');
    const send = button('发送');
    fireEvent.change(document.querySelector('[data-feedback="message"]')!, { target: { value: '   ' } });
    fireEvent.click(send);
    await screen.findByText('请先填写问题描述');
    fireEvent.change(document.querySelector('[data-feedback="message"]')!, { target: { value: ' 框偏了 ' } });
    fireEvent.change(document.querySelector('[data-feedback="email"]')!, { target: { value: 'me@mail' } });
    fireEvent.click(send);
    await screen.findByText('邮箱格式不对，检查一下；不想留可以空着');
    expect(f.calls.some((c) => c.cmd === 'submit_feedback')).toBe(false);

    fireEvent.change(document.querySelector('[data-feedback="email"]')!, { target: { value: 'me@mail.cn' } });
    fireEvent.click(screen.getByText('附带当前界面截图'));
    fireEvent.click(send);
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'submit_feedback')).toBe(true));
    expect(f.calls.find((c) => c.cmd === 'submit_feedback')!.args).toEqual({
      input: { message: '框偏了', contact: 'me@mail.cn', screenshot: null, logs: 'Tagloom 0.5.2 · linux x86_64\n' },
    });
    expect(button('取消')).toBeDisabled();
    sent.resolve(null);
    await screen.findByText('反馈已提交，处理好了会发邮件告诉你，谢谢！');
    expect(onClose).toHaveBeenCalled();
    expect(localStorage.getItem('tloom.feedbackEmail')).toBe('me@mail.cn');
  });

  it('keeps what was typed when the service refuses it', async () => {
    const { onClose } = await mountFeedback(
      (cmd) =>
        cmd === 'submit_feedback' ? Promise.reject('提交太频繁，请稍后再试') : cmd === 'feedback_logs' ? '' : null,
      null,
    );
    expect(screen.getByText('（这次没能自动截到界面，直接文字描述即可）')).toBeInTheDocument();
    fireEvent.change(document.querySelector('[data-feedback="message"]')!, { target: { value: 'x' } });
    fireEvent.click(button('发送'));
    await screen.findByText('提交太频繁，请稍后再试');
    expect(onClose).not.toHaveBeenCalled();
    expect((document.querySelector('[data-feedback="message"]') as HTMLTextAreaElement).value).toBe('x');
    expect(document.querySelector('[data-feedback="logs"]')).toBeNull();
  });
});

describe('about and updates card', () => {
  async function mountCard(handler: InvokeHandler) {
    vi.resetModules();
    const f = fakeShell(handler);
    installShell(f.shell);
    const { default: UpdateCard } = await import('../src/pages/UpdateCard');
    render(
      <AntApp>
        <UpdateCard />
      </AntApp>,
    );
    return f;
  }

  it('names the version, checks, offers the update, shows a failure and stores the start-up switch', async () => {
    let reply: unknown = { ...INFO, notes: '修正了几处问题' };
    const f = await mountCard((cmd) => {
      if (cmd === 'check_update') return reply instanceof Error ? Promise.reject(reply.message) : reply;
      if (cmd === 'auto_update') return new Promise(() => {});
      if (cmd === 'plugin:app|version') return '0.5.2';
      return null;
    });
    // The card names the program's version before any check.
    expect((await screen.findByText('当前是 v0.5.2。')).closest('[data-update="version"]')).not.toBeNull();
    fireEvent.click(screen.getByText('检查更新'));
    await screen.findByText('立即更新');
    expect(document.querySelector('[data-update="newer"]')?.textContent).toBe('有新版本 v0.6.0（当前 v0.5.2）');
    expect(screen.getByText('修正了几处问题')).toBeInTheDocument();
    fireEvent.click(screen.getByText('立即更新'));
    await screen.findByText('更新到 v0.6.0');
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'auto_update')).toBe(true));

    reply = new Error('网络连接失败：refused');
    fireEvent.click(screen.getByText('检查更新'));
    await screen.findByText('网络连接失败：refused');
    reply = { ...INFO, newer: false, latest: '0.5.2' };
    // The button takes clicks again only once it has drawn itself out of its loading state, a
    // moment after the failure shows.
    const button = document.querySelector('[data-update="check"]')!;
    await waitFor(() => expect(button.classList.contains('ant-btn-loading')).toBe(false));
    fireEvent.click(button);
    await screen.findByText('当前 v0.5.2，已经是最新版');
    expect(document.querySelector('[data-update="error"]')).toBeNull();

    fireEvent.click(document.querySelector('[data-update="at-start"]')!);
    expect(localStorage.getItem('tloom.updateCheck')).toBe('0');
  });
});
