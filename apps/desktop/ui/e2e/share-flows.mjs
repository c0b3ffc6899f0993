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
