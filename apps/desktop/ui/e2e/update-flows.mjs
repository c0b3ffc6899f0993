// Update check, update dialog and feedback against the real back end and the fake update service
// (e2e/sites.mjs starts it and gives the harness its address through --sites).
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export function registerUpdateFlows(test, { expect, shots }) {
  const checks = (update) => update.requests().filter((r) => r.path.startsWith('/update?'));

  test(
    'update: the start-up check asks once with "1" and never with "0"',
    async ({ open, sites }) => {
      const update = sites.update;
      update.route('/update', { json: {} });
      update.clearLog();
      await open({ storage: { 'tloom.lang': 'zh', 'tloom.updateCheck': '0' } });
      await sleep(6000);
      expect(checks(update).length === 0, 'no request with the check switched off');
      await open({ storage: { 'tloom.lang': 'zh', 'tloom.updateCheck': '1' } });
      const asked = await waitFor('the start-up check', () => checks(update)[0], 20000);
      expect(/^\/update\?v=[^&]+&os=linux&arch=[^&]+&id=[0-9a-f]{24}$/.test(asked.path), `the query: ${asked.path}`);
      await sleep(1000);
      expect(checks(update).length === 1, 'one request');
    },
    { backendOnly: true },
  );

  test(
    'update: a package with a matching digest and a foreign signature is refused',
    async ({ open, sites }) => {
      const update = sites.update;
      const body = readFileSync(join(update.fixtures, 'package.bin'));
      const sha = createHash('sha256').update(body).digest('hex');
      update.route('/download/tloom_0.6.0_amd64.deb', { body: body.toString('utf8') });
      update.route('/download/tloom_0.6.0_amd64.deb.minisig', {
        body: readFileSync(join(update.fixtures, 'package.bin.other.minisig'), 'utf8'),
      });
      update.route('/update', {
        json: {
          latest: '0.6.0',
          url: `${update.base}/release/0.6.0`,
          download: { url: `${update.base}/download/tloom_0.6.0_amd64.deb`, sha256: sha },
        },
      });
      const page = await open({ storage: { 'tloom.lang': 'zh', 'tloom.updateCheck': '0' } });
      await page.click('[data-nav="settings"]');
      await page.click('[data-update="check"]');
      await page.waitForSelector('[data-update="now"]');
      await page.click('[data-update="now"]');
      await page.waitForSelector('text=更新失败', { timeout: 30000 });
      const dialog = await page.textContent('.ant-modal-content');
      expect(dialog.includes('安装包校验不通过'), `the mismatch text: ${dialog}`);
      await page.waitForSelector('.ant-modal-content button:has-text("去官网下载")');
      await page.screenshot({ path: join(shots, 'update-refused.png') });
      expect(
        update.requests().some((r) => r.path === '/download/tloom_0.6.0_amd64.deb.minisig'),
        'the signature was fetched',
      );
    },
    { backendOnly: true },
  );

  test(
    'feedback: the dialog sends its report to the service',
    async ({ open, sites }) => {
      const update = sites.update;
      update.route('/feedback', { json: {} });
      update.clearLog();
      const page = await open({ storage: { 'tloom.lang': 'zh', 'tloom.updateCheck': '0' } });
      await page.click('.top button:has-text("反")');
      await page.waitForSelector('[data-feedback="message"]');
      await page.fill('[data-feedback="message"]', '导出的框偏了');
      await page.fill('[data-feedback="email"]', 'me@example.org');
      await page.click('[data-feedback="send"]');
      await page.waitForSelector('text=反馈已提交，处理好了会发邮件告诉你，谢谢！', { timeout: 30000 });
      const sent = update.requests().filter((r) => r.method === 'POST' && r.path === '/feedback');
      expect(sent.length === 1, 'one report');
      const report = JSON.parse(sent[0].body);
      expect(report.message === '导出的框偏了' && report.contact === 'me@example.org', 'message and contact');
      expect(/^[0-9a-f]{64}$/.test(report.sign), 'signed');
      expect(!sent[0].body.includes('e2e0e2e0'), 'the constant is not sent');
    },
    { backendOnly: true },
  );
}
