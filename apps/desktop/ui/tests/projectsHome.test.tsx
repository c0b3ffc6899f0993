import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';

const now = () => Math.floor(Date.now() / 1000);
const PROJECT = {
  path: '/w/new',
  name: 'new',
  task: 'segment',
  stats: { total: 0, todo: 0, labeled: 0, reviewed: 0, skipped: 0 },
};

async function mountHome(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: ProjectsHome } = await import('../src/pages/ProjectsHome');
  const { appStore } = await import('../src/store');
  render(
    <AntApp>
      <ProjectsHome />
    </AntApp>,
  );
  return { f, appStore };
}

const card = (path: string) => document.querySelector(`[data-path="${path}"]`) as HTMLElement;

afterEach(() => {
  installShell(null);
  localStorage.clear();
});

describe('projects home', () => {
  it('dims a missing folder, asks summaries only for existing ones and shows their counts', async () => {
    const recent = [
      { path: '/w/a', name: 'a', task: 'detect', openedAt: now() - 30, exists: true },
      { path: '/w/gone', name: 'gone', task: 'pose', openedAt: now() - 31 * 86400, exists: false },
    ];
    const { f } = await mountHome((cmd) => {
      if (cmd === 'recent_projects') return recent;
      if (cmd === 'project_summary') return { images: 0, labeled: 0, runs: 0, cover: null };
      if (cmd === 'env_status') return { ready: false };
      return null;
    });
    await waitFor(() => expect(card('/w/a').textContent).toContain('0 张图，已标 0 张'));
    expect(f.calls.filter((c) => c.cmd === 'project_summary').map((c) => c.args.path)).toEqual(['/w/a']);
    expect(card('/w/a').textContent).toContain('还没训练');
    expect(card('/w/a').textContent).toContain('刚刚打开');
    expect(card('/w/gone')).not.toHaveClass('click');
    expect(card('/w/gone').textContent).toContain('找不到文件夹');
    fireEvent.click(card('/w/gone'));
    expect(f.calls.some((c) => c.cmd === 'open_project')).toBe(false);
    // step 2 is done once the list has an entry; with no environment step 1 is current
    await waitFor(() => expect(document.querySelectorAll('.guide-step')[0]).toHaveClass('cur'));
    expect(document.querySelectorAll('.guide-step')[1]).toHaveClass('done');
    fireEvent.click(card('/w/gone').querySelector('button')!);
    await waitFor(() => expect(f.calls.filter((c) => c.cmd === 'recent_projects')).toHaveLength(2));
    expect(f.calls.find((c) => c.cmd === 'remove_recent')!.args).toEqual({ path: '/w/gone' });
  });

  it('reloads the list when opening fails and hands a project to the store when it works', async () => {
    let fail = true;
    const { f, appStore } = await mountHome((cmd) => {
      if (cmd === 'recent_projects')
        return [{ path: '/w/a', name: 'a', task: 'detect', openedAt: now(), exists: true }];
      if (cmd === 'open_project')
        return fail ? Promise.reject('这个文件夹不是项目（缺少 project.json）：/w/a') : PROJECT;
      return null;
    });
    await waitFor(() => expect(card('/w/a')).toBeTruthy());
    fireEvent.click(card('/w/a'));
    await screen.findByText('这个文件夹不是项目（缺少 project.json）：/w/a');
    await waitFor(() => expect(f.calls.filter((c) => c.cmd === 'recent_projects')).toHaveLength(2));
    expect(appStore.getState().project).toBeNull();
    fail = false;
    fireEvent.click(card('/w/a'));
    await waitFor(() => expect(appStore.getState().page).toBe('data'));
    expect(appStore.getState().project).toEqual(PROJECT);
  });

  it('creates a project, remembers its parent, and keeps the dialog when creation fails', async () => {
    let fail = true;
    const { f, appStore } = await mountHome((cmd) => {
      if (cmd === 'recent_projects') return [];
      if (cmd === 'plugin:dialog|open') return '/w';
      if (cmd === 'create_project') return fail ? Promise.reject('文件夹已存在且不为空：/w/new') : PROJECT;
      return null;
    });
    fireEvent.click(await screen.findByText('新建第一个项目'));
    const ok = () => document.querySelector('.ant-modal-footer .ant-btn-primary') as HTMLElement;
    await waitFor(() => expect(ok()).toBeTruthy());
    fireEvent.click(ok());
    await screen.findByText('请输入项目名');
    expect(f.calls.some((c) => c.cmd === 'create_project')).toBe(false);
    fireEvent.change(screen.getByPlaceholderText('例如：工地安全帽检测'), { target: { value: 'new' } });
    fireEvent.click(screen.getByText('浏览').closest('button')!);
    await waitFor(() =>
      expect((screen.getByPlaceholderText('项目会建在这个文件夹下') as HTMLInputElement).value).toBe('/w'),
    );
    fireEvent.click(screen.getByText('实例分割'));
    fireEvent.click(ok());
    await screen.findByText('文件夹已存在且不为空：/w/new');
    expect(localStorage.getItem('tloom.lastParent')).toBeNull();
    expect((screen.getByPlaceholderText('例如：工地安全帽检测') as HTMLInputElement).value).toBe('new');
    fail = false;
    fireEvent.click(ok());
    await screen.findByText('项目「new」已创建');
    expect(f.calls.filter((c) => c.cmd === 'create_project').pop()!.args).toEqual({
      parent: '/w',
      name: 'new',
      task: 'segment',
    });
    expect(localStorage.getItem('tloom.lastParent')).toBe('/w');
    expect(appStore.getState().project).toEqual(PROJECT);
  });

  it('hiding the guide is remembered and can be undone', async () => {
    await mountHome(() => null);
    fireEvent.click(await screen.findByTitle('不再显示'));
    expect(localStorage.getItem('tloom.guideHidden')).toBe('1');
    expect(document.querySelector('.guide-steps')).toBeNull();
    fireEvent.click(screen.getByText('显示新手引导'));
    expect(localStorage.getItem('tloom.guideHidden')).toBe('0');
    expect(document.querySelector('.guide-steps')).toBeTruthy();
  });

  it("the tutorial opens the maker's guide page, and a failure to open it stays quiet", async () => {
    const { f } = await mountHome((cmd) => {
      if (cmd === 'open_url') throw new Error('no browser');
      return null;
    });
    fireEvent.click(await screen.findByText('看使用教程'));
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'open_url')).toBe(true));
    // The site is a build setting (https://tagloom.app/ unless the build says otherwise).
    expect(__TAGLOOM_MAKER_SITE__).toMatch(/^https:\/\/.+\/$/);
    expect(f.calls.find((c) => c.cmd === 'open_url')!.args).toEqual({ url: `${__TAGLOOM_MAKER_SITE__}guide.html` });
    expect(document.querySelector('.ant-message-error')).toBeNull();
  });
});
