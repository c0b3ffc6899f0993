// The collaboration page's sharing card over a scripted back end: start, live options, who is
// online and stop.
import { join } from 'node:path';
import { SHARE_REPLIES, SHARE_RUNNING, SHARE_STOPPED } from './scripted-bridge.js';

const card = '[data-card="share"]';

export function registerShareFlows(test, { expect, shots, project }) {
  test(
    'sharing card starts, changes an option, shows who is online and stops',
    async ({ open }) => {
      const page = await open({
        storage: { 'tloom.lang': 'zh', 'tloom.vistary': '0' },
        script: {
          ...SHARE_REPLIES,
          current_project: { ok: project },
          list_images: { ok: { total: 0, items: [] } },
          last_import: { ok: null },
          team_members: {
            ok: [
              {
                id: 1,
                name: 'Ann',
                role: 'annotator',
                disabled: false,
                createdAt: 1,
                assigned: 2,
                done: 0,
                rejected: 0,
              },
            ],
          },
          team_stats: { ok: [] },
          team_activity: { ok: [] },
        },
      });
      await page.waitForSelector('[data-nav="team"]:not([disabled])', { timeout: 10000 });
      await page.click('[data-nav="team"]');
      await page.waitForSelector(`${card} [data-testid="share-start"]`, { timeout: 10000 });
      expect(!(await page.isVisible('text=在线 · 澄眺官方中转')), 'no official relay with the platform off');

      await page.fill('[data-testid="share-host"]', '老王');
      await page.click('[data-testid="share-start"]');
      await page.waitForSelector('.ant-message-success:has-text("协作已开启")', { timeout: 10000 });
      const calls = () => page.evaluate(() => window.__bridgeCalls);
      const start = (await calls()).find((c) => c.cmd === 'share_start');
      expect(
        start?.args?.options?.hostName === '老王' && start.args.options.port === 8765,
        `start ${JSON.stringify(start?.args)}`,
      );
      await page.waitForSelector(`${card} >> text=局域网 · 0 人在线`);
      const urls = await page.locator(`${card} [data-testid="share-url"]`).allTextContents();
      expect(urls.join(' ') === SHARE_RUNNING.lanUrls.join(' '), `addresses ${urls}`);
      expect(await page.isVisible('.presence-dot'), 'the navigation shows the sharing dot');

      // a live option is sent at once, with the rest of the options
      await page.click(`${card} [data-flag="watermark"]`);
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'share_save_options'));
      const saved = (await calls()).find((c) => c.cmd === 'share_save_options');
      expect(
        saved.args.options.watermark === true && saved.args.options.shareId === SHARE_RUNNING.options.shareId,
        `saved ${JSON.stringify(saved.args)}`,
      );

      await page.evaluate(() =>
        window.__bridgeEmit('share-event', {
          kind: 'presence',
          online: [{ memberId: 1, name: 'Ann', role: 'annotator', imageId: 2, since: 1700000000 }],
        }),
      );
      await page.waitForSelector(`${card} >> text=1 人在线`);
      await page.screenshot({ path: join(shots, 'share-running.png'), fullPage: true });

      await page.evaluate((stopped) => {
        window.__bridgeScript.share_status = { ok: stopped };
      }, SHARE_STOPPED);
      await page.click('[data-testid="share-stop"]');
      await page.waitForSelector('.ant-modal-confirm:has-text("停止协作？")');
      await page.click('.ant-modal-confirm .ant-btn-primary');
      await page.waitForSelector(`${card} [data-testid="share-start"]`, { timeout: 10000 });
      expect(
        (await calls()).some((c) => c.cmd === 'share_stop'),
        'share_stop was called',
      );
      await page.waitForFunction(() => !document.querySelector('.presence-dot'));
    },
    { scriptedOnly: true },
  );
}

// A member's browser against a host played by the test: the page's HTTP calls and its socket are
// answered here, so the flow needs no back end.
const MEMBER = {
  id: 4,
  name: 'Ann',
  role: 'annotator',
  disabled: false,
  createdAt: 1,
  assigned: 2,
  done: 0,
  rejected: 0,
};
const HOST_OPTIONS = { allowAi: true, watermark: true, membersEditLabels: true };
const NO_INFO = { assignee: 'Ann', labeledBy: null, reviewedBy: null, rejectReason: '' };

function memberHost(project, picture) {
  const calls = [];
  const replies = {
    whoami: {
      member: MEMBER,
      project: { name: project.name, task: project.task },
      hostName: '老王',
      options: HOST_OPTIONS,
    },
    current_project: { ...project, path: 'share:' + project.name },
    my_stats: { member: MEMBER, all: null, today: null },
    list_image_ids: [11, 12],
    list_labels: [{ id: 1, name: '安全帽', color: '#e5534b', count: 0, prompt: null, description: null }],
    lock_image: { holder: null, info: NO_INFO },
    unlock_image: null,
    project_stats: project.stats,
  };
  const handle = async (route) => {
    const req = route.request();
    const path = new URL(req.url()).pathname;
    const send = (status, body) =>
      route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    if (path.endsWith('/api/info'))
      return send(200, { app: 'tagloom', project: project.name, task: project.task, hostName: '老王' });
    if (path.endsWith('/api/login')) {
      const { name, password } = JSON.parse(req.postData() ?? '{}');
      if (name !== 'Ann' || password !== 'pw-1') return send(401, { error: '名字或密码不对' });
      return send(200, { ...replies.whoami, token: 'ab'.repeat(24) });
    }
    if (path.endsWith('/api/logout')) return send(200, {});
    if (/\/api\/(image|screen|thumb)\//.test(path))
      return route.fulfill({ status: 200, contentType: 'image/png', body: picture });
    const m = /\/api\/call\/(\w+)$/.exec(path);
    if (!m) return route.continue();
    if (req.headers().authorization !== 'Bearer ' + 'ab'.repeat(24)) return send(401, { error: '请先登录' });
    const cmd = m[1];
    calls.push(cmd);
    if (cmd === 'load_annotations') {
      const { imageId } = JSON.parse(req.postData() ?? '{}');
      return send(200, {
        id: imageId,
        name: `p${imageId}.png`,
        width: 64,
        height: 48,
        status: 'todo',
        annotations: [],
      });
    }
    if (cmd in replies) return send(200, replies[cmd]);
    return send(400, { error: '这个功能只能在发起人的电脑上用' });
  };
  return { calls, handle };
}

export function registerMemberFlows(test, { expect, shots, project, png }) {
  test(
    'a member signs in in the browser, works in the editor and sees the closed view',
    async ({ open }) => {
      const page = await open({ storage: { 'tloom.lang': 'zh' }, noBridge: true });
      const host = memberHost(project, png(64, 48, [30, 120, 200]));
      const ctx = page.context();
      await ctx.route('**/api/**', host.handle);
      const frames = [];
      let socket = null;
      await ctx.routeWebSocket('**/api/ws**', (ws) => {
        socket = ws;
        ws.onMessage((m) => frames.push(String(m)));
      });
      await page.reload();
      await page.waitForSelector('text=项目「helmet」· 发起人 老王', { timeout: 10000 });
      expect((await page.title()) === 'helmet · Tagloom 协作', `title ${await page.title()}`);

      await page.fill('[data-testid="login-name"]', 'Ann');
      await page.fill('[data-testid="login-password"]', 'wrong');
      await page.click('[data-testid="login-submit"]');
      await page.waitForSelector('.ant-message-error:has-text("名字或密码不对")');
      await page.fill('[data-testid="login-password"]', 'pw-1');
      await page.click('[data-testid="login-submit"]');
      await page.waitForSelector('[data-testid="remote-me"]:has-text("Ann · 标注员")', { timeout: 10000 });
      await page.waitForFunction(() => document.querySelector('.image-name')?.textContent === 'p11.png', null, {
        timeout: 10000,
      });
      expect(host.calls.includes('lock_image'), `lock taken: ${host.calls}`);
      await page.waitForSelector('[data-testid="watermark"]');
      const deadline = Date.now() + 5000;
      while (!frames.some((f) => f === '{"type":"view","imageId":11}') && Date.now() < deadline)
        await page.waitForTimeout(100);
      expect(frames.includes('{"type":"view","imageId":11}'), `socket frames ${frames}`);
      await page.screenshot({ path: join(shots, 'member-editor.png') });

      // the host turns the watermark off, then stops sharing
      socket.send(JSON.stringify({ name: 'share-event', payload: { kind: 'options', watermark: false } }));
      await page.waitForSelector('[data-testid="watermark"]', { state: 'detached' });
      socket.send(JSON.stringify({ name: 'share-event', payload: { kind: 'closed' } }));
      await page.waitForSelector('text=发起人已经停止了协作', { timeout: 10000 });
    },
    { scriptedOnly: true },
  );
}
