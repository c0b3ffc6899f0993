import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { burstThenClick, fakeShell, installShell, type InvokeHandler } from './helpers';
import { appendLog, buildOptions, formatSize, formatSpeed, LOG_LIMIT, remainingText } from '../src/pages/settingsRules';
import type { EnvStatus } from '../src/types';

function status(over: Partial<EnvStatus> = {}): EnvStatus {
  return {
    python: null,
    managed: true,
    ready: false,
    info: null,
    gpu: { name: 'RTX 4090', vramMb: 24564, driver: '570.1', cuda: '12.8' },
    variant: 'cu128',
    uv: null,
    installing: false,
    error: null,
    settings: {
      python: null,
      uv: '/opt/uv',
      mirror: 'china',
      envRoot: null,
      ffmpeg: '/usr/bin/ffmpeg',
      aiUrl: null,
      aiKey: null,
    },
    envDir: '/home/u/.local/share/com.dovecrest.tagloom/env',
    ...over,
  };
}

async function mount(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: SettingsPage } = await import('../src/pages/SettingsPage');
  const utils = render(
    <AntApp>
      <SettingsPage />
    </AntApp>,
  );
  await waitFor(() => expect(document.querySelector('[data-card="env"] .ant-descriptions')).not.toBeNull());
  return { f, ...utils };
}

const card = (name: string) => document.querySelector(`[data-card="${name}"]`) as HTMLElement;

beforeEach(() => localStorage.clear());
afterEach(() => installShell(null));

describe('settings formats', () => {
  it('sizes, speeds and the time left', () => {
    expect(formatSize(1610612736)).toBe('1.50 GB');
    expect(formatSize(524288)).toBe('0.5 MB');
    expect(formatSpeed(512000)).toBe('500 KB/s');
    expect(formatSpeed(3 * 2 ** 20)).toBe('3.0 MB/s');
    const cases: [number, number, number, string][] = [
      [0, 90, 1, ' · 剩余约 1 分 30 秒'],
      [0, 45, 1, ' · 剩余约 45 秒'],
      [0, 60, 1, ' · 剩余约 1 分 0 秒'],
      [0, 100, 0, ''],
      [100, 100, 5, ''],
      [10, 5, 5, ''],
    ];
    for (const [done, total, speed, want] of cases) expect(remainingText(done, total, speed)).toBe(want);
  });

  it('keeps only the last 401 log lines', () => {
    let lines: string[] = [];
    for (let i = 0; i < 1000; i++) lines = appendLog(lines, `line ${i}`);
    expect(lines).toHaveLength(LOG_LIMIT);
    expect(lines[0]).toBe('line 599');
    expect(lines[400]).toBe('line 999');
  });

  it('offers the macOS build alone for mps, the five others otherwise with the recommended one marked', () => {
    expect(buildOptions('mps').map((o) => o.value)).toEqual(['mps']);
    expect(buildOptions('mps')[0].label).toBe('macOS 版（Apple 芯片用 MPS 加速）（推荐）');
    const cuda = buildOptions('cu126');
    expect(cuda.map((o) => o.value)).toEqual(['cu130', 'cu128', 'cu126', 'cu118', 'cpu']);
    expect(cuda.filter((o) => o.label.endsWith('（推荐）')).map((o) => o.value)).toEqual(['cu126']);
    expect(cuda[2].label).toBe('CUDA 12.6（推荐）');
  });
});

describe('settings page', () => {
  it('shows the card and installs with progress and log, then checks again', async () => {
    let release: (v: unknown) => void = () => {};
    let ready = false;
    const { f } = await mount((cmd) => {
      if (cmd === 'env_status') return status({ ready, python: ready ? '/env/bin/python' : null });
      if (cmd === 'env_install') return new Promise((resolve) => (release = resolve));
      return null;
    });
    expect(card('env').textContent).toContain('RTX 4090 · 24 GB · 驱动 570.1 · 支持 CUDA 12.8');
    expect(card('env').textContent).toContain('未就绪');
    fireEvent.click(within(card('env')).getByRole('button', { name: /一键安装/ }));
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'env_install')).toBe(true));
    expect(f.calls.find((c) => c.cmd === 'env_install')!.args).toEqual({ variant: 'cu128' });
    act(() => {
      f.emit('env-log', '【1/5】准备 uv（Python 环境管理工具）');
      f.emit('env-progress', { file: 'torch', downloaded: 0, total: 0, speed: 0 });
    });
    expect(card('env').querySelector('[data-field="log"]')!.textContent).toBe('【1/5】准备 uv（Python 环境管理工具）');
    expect(card('env').querySelector('[data-field="progress"]')).toBeNull();
    act(() => f.emit('env-progress', { file: 'torch', downloaded: 2 ** 29, total: 2 ** 31, speed: 2 ** 24 }));
    const progress = card('env').querySelector('[data-field="progress"]')!;
    expect(progress.textContent).toContain('25%');
    expect(progress.textContent).toContain('torch · 512.0 MB / 2.00 GB · 16.0 MB/s · 剩余约 1 分 36 秒');
    ready = true;
    await act(async () => release(null));
    await waitFor(() => expect(card('env').querySelector('[data-tag="ready"]')!.textContent).toBe('就绪'));
    expect(document.body.textContent).toContain('训练环境安装完成');
    expect(f.calls.filter((c) => c.cmd === 'env_status').map((c) => c.args)).toEqual([
      { refresh: false },
      { refresh: true },
    ]);
    expect(card('env').querySelector('[data-field="progress"]')).toBeNull();
    expect(card('env').querySelector('[data-field="log"]')).not.toBeNull(); // the log stays
  });

  it('shows a failed install in a dialog', async () => {
    await mount((cmd) => {
      if (cmd === 'env_status') return status();
      if (cmd === 'env_install')
        throw '下载 uv 失败：a；b。可以自己下载 uv，放进 PATH 里的文件夹或 ~/.local/bin/uv，然后重试';
      return null;
    });
    fireEvent.click(within(card('env')).getByRole('button', { name: /一键安装/ }));
    await waitFor(() => expect(document.querySelector('.ant-modal-confirm-title')?.textContent).toBe('安装没有完成'));
    expect(document.querySelector('.ant-modal pre')!.textContent).toBe(
      '下载 uv 失败：a；b。可以自己下载 uv，放进 PATH 里的文件夹或 ~/.local/bin/uv，然后重试',
    );
  });

  it('saves the whole settings object with one key changed, and the install location only when it differs', async () => {
    const { f } = await mount((cmd) => (cmd === 'env_status' ? status() : null));
    const save = within(card('env')).getByRole('button', { name: /保\s*存/ });
    expect(save).toBeDisabled();
    const root = card('env').querySelector('[data-field="envRoot"]') as HTMLInputElement;
    fireEvent.change(root, { target: { value: '  /big/disk  ' } });
    expect(save).toBeEnabled();
    fireEvent.click(save);
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'save_settings')).toBe(true));
    expect(f.calls.find((c) => c.cmd === 'save_settings')!.args).toEqual({
      settings: {
        python: null,
        uv: '/opt/uv',
        mirror: 'china',
        envRoot: '/big/disk',
        ffmpeg: '/usr/bin/ffmpeg',
        aiUrl: null,
        aiKey: null,
      },
    });
    // The next status refills the field from what is stored, dropping what was typed.
    await waitFor(() => expect(root.value).toBe(''));
  });

  it('measures both sources, selects the faster and shows unreachable ones', async () => {
    let answer: unknown = { china: 1.25, official: 8.5, recommend: 'official' };
    const { f } = await mount((cmd) => {
      if (cmd === 'env_status') return status();
      if (cmd === 'speed_test') return answer;
      return null;
    });
    fireEvent.click(within(card('source')).getByRole('button', { name: /测速并推荐/ }));
    await waitFor(() => expect(screen.getByText('推荐使用官方源，已自动选择')).toBeTruthy());
    expect(f.calls.find((c) => c.cmd === 'speed_test')!.args).toEqual({ variant: 'cu128' });
    const saved = f.calls.filter((c) => c.cmd === 'save_settings');
    expect(saved).toHaveLength(1);
    expect((saved[0].args.settings as { mirror: string }).mirror).toBe('official');
    expect(card('source').querySelector('[data-speed="official"]')!.textContent).toBe('8.5 MB/s · 更快');
    expect(card('source').querySelector('[data-speed="china"]')!.textContent).toBe('1.3 MB/s');

    answer = { china: null, official: null, recommend: 'china' };
    fireEvent.click(within(card('source')).getByRole('button', { name: /测速并推荐/ }));
    await waitFor(() => expect(within(card('source')).getAllByText('连不上')).toHaveLength(2));
    // The stored mirror is still "china" in this fake, so nothing more is saved.
    expect(f.calls.filter((c) => c.cmd === 'save_settings')).toHaveLength(1);
  });

  it('offers install controls only for the managed environment', async () => {
    await mount((cmd) =>
      cmd === 'env_status'
        ? status({
            managed: false,
            python: '/opt/py/bin/python3.11',
            settings: { ...status().settings, python: '/opt/py/bin/python3.11' },
          })
        : null,
    );
    expect(within(card('env')).queryByRole('button', { name: /一键安装/ })).toBeNull();
    expect(card('python').textContent).toContain('正在使用你指定的 Python 环境');
    expect((card('python').querySelector('[data-field="python"]') as HTMLInputElement).value).toBe(
      '/opt/py/bin/python3.11',
    );
  });

  it('saves the whole Python path when the click overtakes the last keys of a burst', async () => {
    const { f } = await mount((cmd) => (cmd === 'env_status' ? status() : null));
    const input = card('python').querySelector('[data-field="python"]') as HTMLInputElement;
    const save = card('python').querySelector('[data-action="save-python"]')!;
    expect(burstThenClick(input, '/opt/envs/torch', save, '/bin/python3.11')).toBe(true);
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'save_settings')).toBe(true), { timeout: 3000 });
    const saved = f.calls.filter((c) => c.cmd === 'save_settings');
    expect(saved).toHaveLength(1);
    expect((saved[0].args.settings as { python: unknown }).python).toBe('/opt/envs/torch/bin/python3.11');
  });

  it('stores an emptied Python path as null', async () => {
    const { f } = await mount((cmd) =>
      cmd === 'env_status'
        ? status({ managed: false, settings: { ...status().settings, python: '/opt/py/bin/python3' } })
        : null,
    );
    const input = card('python').querySelector('[data-field="python"]') as HTMLInputElement;
    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.click(card('python').querySelector('[data-action="save-python"]')!);
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'save_settings')).toBe(true));
    expect((f.calls.find((c) => c.cmd === 'save_settings')!.args.settings as { python: unknown }).python).toBeNull();
  });
});
