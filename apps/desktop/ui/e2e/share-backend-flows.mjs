// The collaboration server for real: the host works in the harness's UI, a member in a second
// browser context at the share's own address on 127.0.0.1 (never a LAN address), optionally
// through the test relay.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { canvasBox, fittedPoint } from './canvas-view.mjs';
import { invoke, memberCall, freePort } from './harness.mjs';

const W = 320;
const H = 240;
const RELAY = join(dirname(fileURLToPath(import.meta.url)), '../../../../testing/relay/relay.py');

function startRelay(args = []) {
  // It runs until its stdin ends.
  const child = spawn('python3', [RELAY, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`relay exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (l) => resolve(JSON.parse(l).port));
  });
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      child.once('exit', () => {
        clearTimeout(t);
        resolve();
      });
      child.stdin.end();
    });
  // As a crash would: no close message, the sockets just go.
  const kill = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGKILL');
    });
  return { port, stop, kill };
}

// Every text the element shows from now on, in order, kept in the page as window.__texts[key].
async function recordTexts(page, key, selector) {
  await page.evaluate(
    ([k, sel]) => {
      window.__texts = window.__texts ?? {};
      const seen = (window.__texts[k] = []);
      const note = () => {
        const t = document.querySelector(sel)?.textContent ?? '';
        if (seen.at(-1) !== t) seen.push(t);
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    },
    [key, selector],
  );
}

const textsSeen = (page, key) => page.evaluate((k) => window.__texts[k], key);

async function dragImage(page, [x0, y0], [x1, y1]) {
  const box = await page.evaluate(canvasBox);
  const a = fittedPoint(box, W, H, x0, y0);
  const b = fittedPoint(box, W, H, x1, y1);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y, { steps: 8 });
  await page.mouse.up();
}

async function waitImage(page, name) {
  await page.waitForFunction((n) => document.querySelector('.image-name')?.textContent === n, name, { timeout: 15000 });
  await page.waitForSelector('.annot-canvas');
}

const objects = (page) => page.$$eval('.objects-section .obj', (l) => l.length);
const row = (page, name) => page.locator('[data-card="members"] tbody tr', { hasText: name });

// A detection project with three images, one class and the member Ann, who gets the first two.
async function setUpProject(page) {
  await page.waitForSelector('.crumb strong');
  const parent = mkdtempSync(join(tmpdir(), 'tagloom-e2e-share-'));
  const pics = join(parent, 'pics');
  mkdirSync(pics);
  const { png } = await import('./png.mjs');
  for (let i = 0; i < 3; i++) writeFileSync(join(pics, `s${i}.png`), png(W, H, [40 + i * 60, 110, 190 - i * 50]));
  await invoke(page, 'create_project', { parent, name: 'crew', task: 'detect' });
  const imported = await invoke(page, 'import_images', { paths: [pics], copy: true });
  if (imported.added !== 3) throw new Error(`imported ${JSON.stringify(imported)}`);
  await invoke(page, 'add_label', { name: 'helmet', color: '#e5534b' });
  const ann = await invoke(page, 'team_add_member', { name: 'Ann', role: 'annotator', password: 'pw-ann-1' });
  await invoke(page, 'team_assign', { options: { memberIds: [ann.id], scope: 'unassigned', perPerson: 2 } });
  const ids = await invoke(page, 'list_image_ids', { status: null });
  const names = [];
  for (const id of ids) names.push((await invoke(page, 'load_annotations', { imageId: id })).name);
  return { parent, ann, ids, names };
}

async function openTeam(page) {
  await page.waitForSelector('[data-nav="team"]:not([disabled])', { timeout: 10000 });
  await page.click('[data-nav="team"]');
  await page.waitForSelector('[data-card="share"]', { timeout: 10000 });
}

async function signIn(member, name, password) {
  await member.waitForSelector('[data-testid="login-name"]', { timeout: 15000 });
  await member.fill('[data-testid="login-name"]', name);
  await member.fill('[data-testid="login-password"]', password);
  await member.click('[data-testid="login-submit"]');
  await member.waitForSelector(`[data-testid="remote-me"]:has-text("${name}")`, { timeout: 15000 });
}

async function stopShare(host) {
  await host.click('[data-testid="share-stop"]');
  await host.waitForSelector('.ant-modal-confirm:has-text("停止协作？")');
  await host.click('.ant-modal-confirm .ant-btn-primary');
  await host.waitForSelector('[data-card="share"] [data-testid="share-start"]', { timeout: 15000 });
}

export function registerBackendShareFlows(test, { expect, shots }) {
  test(
    'share: a browser member signs in, labels and submits while the host follows live',
    async ({ open }) => {
      const host = await open({ storage: { 'tloom.lang': 'zh', 'tloom.vistary': '0' } });
      const { parent, ann, ids, names } = await setUpProject(host);
      const port = await freePort();
      try {
        await host.reload();
        await openTeam(host);
        await host.fill('[data-testid="share-host"]', '老王');
        await host.fill('input[data-testid="share-port"], [data-testid="share-port"] input', String(port));
        await host.click('[data-testid="share-start"]');
        await host.waitForSelector('.ant-message-success:has-text("协作已开启")', { timeout: 15000 });
        await host.waitForSelector('[data-testid="share-summary"]:has-text("局域网 · 0 人在线")');

        const member = await open({
          storage: { 'tloom.lang': 'zh' },
          noBridge: true,
          url: `http://127.0.0.1:${port}/`,
        });
        await member.waitForSelector('text=项目「crew」· 发起人 老王', { timeout: 15000 });
        await signIn(member, 'Ann', 'pw-ann-1');
        await waitImage(member, names[0]);
        const seen = await memberCall(member, 'list_image_ids', { status: null });
        expect(
          seen.status === 200 && JSON.stringify(seen.body) === JSON.stringify(ids.slice(0, 2)),
          `the member sees only its two images: ${JSON.stringify(seen)}`,
        );

        // who is online, and on which image
        await host.waitForSelector('[data-testid="share-summary"]:has-text("1 人在线")', { timeout: 15000 });
        await row(host, 'Ann').locator(`text=在看图 #${ids[0]}`).waitFor({ timeout: 15000 });

        // the host's editor on the same image shows the lock and refuses edits
        await host.click('[data-nav="annotate"]');
        await waitImage(host, names[0]);
        await host.waitForSelector('[data-testid="holder-banner"]:has-text("「Ann」正在标这张图")', { timeout: 15000 });
        await host.keyboard.press('r');
        await dragImage(host, [30, 30], [120, 100]);
        await host.waitForSelector('.ant-message-warning:has-text("「Ann」正在标这张图，现在只能看")', {
          timeout: 10000,
        });
        expect((await objects(host)) === 0, 'the host drew nothing on a locked image');

        // the member's box and save reach the host live
        await member.click('.annot-top .image-name');
        await member.keyboard.press('r');
        await dragImage(member, [40, 40], [200, 160]);
        await member.waitForFunction(() => document.querySelector('.save-state')?.textContent === '已保存', null, {
          timeout: 15000,
        });
        await host.waitForFunction(() => document.querySelectorAll('.objects-section .obj').length === 1, null, {
          timeout: 15000,
        });
        await host.screenshot({ path: join(shots, 'share-host-follows.png') });

        // submit: the member moves on, the lock on the first image goes
        await member.getByRole('button', { name: '提交并下一张' }).click();
        await waitImage(member, names[1]);
        await host.waitForSelector('[data-testid="holder-banner"]', { state: 'detached', timeout: 15000 });
        const first = await invoke(host, 'load_annotations', { imageId: ids[0] });
        expect(
          first.annotations.length === 1 && first.annotations[0].type === 'bbox' && first.status !== 'todo',
          `the submitted image: ${first.status} ${JSON.stringify(first.annotations)}`,
        );
        await member.screenshot({ path: join(shots, 'share-member-editor.png') });

        // disabling the member signs its browser out
        await openTeam(host);
        await row(host, 'Ann').locator('button:has-text("停用")').click();
        await row(host, 'Ann').locator('text=已停用').waitFor({ timeout: 10000 });
        await member.waitForSelector('[data-testid="remote-login"]', { timeout: 10000 });

        // back in, then the host stops: the member sees the closed view
        await invoke(host, 'team_update_member', { id: ann.id, patch: { disabled: false } });
        await signIn(member, 'Ann', 'pw-ann-1');
        // the host's editor holds a lock too, so it is counted: Ann's row says she is back
        await row(host, 'Ann').locator('text=/在看图 #\\d+/').waitFor({ timeout: 15000 });
        await stopShare(host);
        await member.waitForSelector('text=发起人已经停止了协作', { timeout: 10000 });
        await member.screenshot({ path: join(shots, 'share-member-closed.png') });
      } finally {
        await invoke(host, 'share_stop').catch(() => {});
        rmSync(parent, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );

  test(
    'share: a reviewer rejects a submitted image and the annotator looking at it sees why at once',
    async ({ open }) => {
      const host = await open({ storage: { 'tloom.lang': 'zh', 'tloom.vistary': '0' } });
      const { parent, ids, names } = await setUpProject(host);
      await invoke(host, 'team_add_member', { name: 'Rev', role: 'reviewer', password: 'pw-rev-1' });
      const port = await freePort();
      try {
        await invoke(host, 'share_start', { options: { mode: 'lan', port, hostName: '老王' } });
        const ann = await open({ storage: { 'tloom.lang': 'zh' }, noBridge: true, url: `http://127.0.0.1:${port}/` });
        await signIn(ann, 'Ann', 'pw-ann-1');
        await waitImage(ann, names[0]);
        // an image is submitted only with something on it
        await ann.click('.annot-top .image-name');
        await ann.keyboard.press('r');
        await dragImage(ann, [40, 40], [200, 160]);
        await ann.waitForFunction(() => document.querySelector('.save-state')?.textContent === '已保存', null, {
          timeout: 15000,
        });
        await ann.getByRole('button', { name: '提交并下一张' }).click();
        await waitImage(ann, names[1]);

        // The reviewer starts on the first image still to label and steps back to the submitted one.
        const rev = await open({ storage: { 'tloom.lang': 'zh' }, noBridge: true, url: `http://127.0.0.1:${port}/` });
        await signIn(rev, 'Rev', 'pw-rev-1');
        await waitImage(rev, names[1]);
        await rev.click('.annot-top .image-name');
        await rev.keyboard.press('ArrowLeft');
        await waitImage(rev, names[0]);
        await rev.waitForSelector('[data-testid="reject"]', { timeout: 15000 });

        // Ann goes back to it as well and finds it in the reviewer's hands.
        await ann.click('.annot-top .image-name');
        await ann.keyboard.press('ArrowLeft');
        await waitImage(ann, names[0]);
        await ann.waitForSelector('[data-testid="holder-banner"]:has-text("「Rev」正在标这张图")', { timeout: 15000 });
        expect(!(await ann.$('[data-testid="reject-banner"]')), 'no reject banner before the review');

        await rev.click('[data-testid="reject"]');
        await rev.fill('[data-testid="reject-reason"]', '左下角还有两个安全帽没标');
        await rev.click('[data-testid="reject-tag"]:has-text("漏标")');
        await rev.click('.ant-modal-footer .ant-btn-dangerous');
        await rev.waitForSelector('.ant-message-success:has-text("已打回，图回到标注员的任务里")', { timeout: 15000 });

        await ann.waitForSelector('.ant-message-warning:has-text("「Rev」打回了这张图")', { timeout: 15000 });
        const banner = ann.locator('[data-testid="reject-banner"]');
        await banner.waitFor({ timeout: 15000 });
        const text = await banner.textContent();
        expect(
          text.includes('被打回：左下角还有两个安全帽没标；漏标') &&
            text.includes('审核：Rev。改好后点「提交并下一张」'),
          `the reject banner: ${text}`,
        );
        // the reviewer moved on, so the image is Ann's to mend
        await ann.waitForSelector('[data-testid="holder-banner"]', { state: 'detached', timeout: 15000 });
        const stored = await invoke(host, 'load_annotations', { imageId: ids[0] });
        expect(stored.status === 'todo', `the rejected image is to label again: ${stored.status}`);
        await ann.screenshot({ path: join(shots, 'share-member-rejected.png') });
      } finally {
        await invoke(host, 'share_stop').catch(() => {});
        rmSync(parent, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );

  test(
    'share: through the test relay the member signs in at its address and labels; the tunnel outlives the relay',
    async ({ open }) => {
      let relay = startRelay(['--secret', 'rs-1']);
      const host = await open({ storage: { 'tloom.lang': 'zh', 'tloom.vistary': '0' } });
      const { parent, names } = await setUpProject(host);
      try {
        const relayPort = await relay.port;
        await host.reload();
        await openTeam(host);
        await host.click('[data-testid="share-mode"] >> text=在线 · 自建中转');
        await host.fill('input[data-testid="share-port"], [data-testid="share-port"] input', String(await freePort()));
        await host.fill('input[placeholder="https://relay.example.com/"]', `http://127.0.0.1:${relayPort}/base`);
        await host.fill('input[placeholder="部署中转时设的 --secret"]', 'rs-1');
        // a plain address to this machine still connects, with the warning on the card
        await host.waitForSelector('[data-testid="relay-plain-warning"]');
        await host.click('[data-testid="share-start"]');
        await host.waitForSelector('.ant-message-success:has-text("协作已开启")', { timeout: 15000 });
        const url = await host
          .locator('[data-testid="share-public"] [data-testid="share-url"]')
          .textContent({ timeout: 20000 });
        expect(url === `http://127.0.0.1:${relayPort}/`, `the relay's public address: ${url}`);

        const member = await open({ storage: { 'tloom.lang': 'zh' }, noBridge: true, url });
        await signIn(member, 'Ann', 'pw-ann-1');
        await waitImage(member, names[0]);
        await host.waitForSelector('[data-testid="share-summary"]:has-text("1 人在线")', { timeout: 15000 });
        await member.click('.annot-top .image-name');
        await member.keyboard.press('r');
        await dragImage(member, [40, 40], [200, 160]);
        await member.waitForFunction(() => document.querySelector('.save-state')?.textContent === '已保存', null, {
          timeout: 15000,
        });
        const [id0] = await invoke(host, 'list_image_ids', { status: null });
        const saved = await invoke(host, 'load_annotations', { imageId: id0 });
        expect(saved.annotations.length === 1, `the relayed save: ${JSON.stringify(saved.annotations)}`);
        await host.screenshot({ path: join(shots, 'share-relay-online.png') });

        // The relay dies: the card says when the tunnel retries, and a relay back on the same port
        // is found without anyone doing anything (the harness runs with a short back-off unit).
        await recordTexts(host, 'public', '[data-testid="share-public"]');
        await recordTexts(host, 'summary', '[data-testid="share-summary"]');
        await relay.kill();
        const retry = '外网地址：和中转服务器的连接断开了，2 秒后重连';
        await host.waitForFunction((t) => window.__texts.public.includes(t), retry, { timeout: 15000 });
        relay = startRelay(['--secret', 'rs-1', '--port', String(relayPort)]);
        await relay.port;
        await host.waitForFunction(
          ([t, back]) => {
            const seen = window.__texts.public;
            return seen.indexOf(back, seen.indexOf(t)) > seen.indexOf(t);
          },
          [retry, '外网地址：' + url],
          { timeout: 30000 },
        );
        const info = await fetch(url + 'api/info').then((r) => r.json());
        expect(info.project === 'crew', `the tunnel carries requests again: ${JSON.stringify(info)}`);
        const seen = await textsSeen(host, 'public');
        expect(
          seen.slice(1).every((t) => /秒后重连$|^外网地址：正在连接中转服务器…$/.test(t) || t === '外网地址：' + url),
          `only retries and connecting between: ${JSON.stringify(seen)}`,
        );
        // the member's page finds its way back through the new relay and is online again
        await host.waitForFunction(
          () => {
            const seen = window.__texts.summary;
            const gone = seen.findIndex((t) => t.endsWith('· 0 人在线'));
            return gone >= 0 && seen.slice(gone).some((t) => t.endsWith('· 1 人在线'));
          },
          null,
          { timeout: 20000 },
        );
        await member.waitForSelector('[data-testid="live-lost"]', { state: 'detached', timeout: 15000 });

        await stopShare(host);
        const status = await invoke(host, 'share_status');
        expect(!status.running && status.relay.state === 'off', `after the stop: ${JSON.stringify(status.relay)}`);
        await host.waitForSelector('[data-card="share"] [data-testid="share-mode"]');
      } finally {
        await invoke(host, 'share_stop').catch(() => {});
        await relay.stop();
        rmSync(parent, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );

  test(
    'share: a box drawn while the relay is down reaches the host once it is back, and the tab asks before dropping it',
    async ({ open }) => {
      let relay = startRelay(['--secret', 'rs-1']);
      const host = await open({ storage: { 'tloom.lang': 'zh', 'tloom.vistary': '0' } });
      const { parent, ids, names } = await setUpProject(host);
      try {
        const relayPort = await relay.port;
        await invoke(host, 'share_start', {
          options: {
            mode: 'relay',
            port: await freePort(),
            relayUrl: `http://127.0.0.1:${relayPort}/base`,
            relaySecret: 'rs-1',
            hostName: '老王',
          },
        });
        await host.waitForFunction(
          async () => (await window.__TAGLOOM_INTERNALS__.invoke('share_status', {})).relay?.state === 'online',
          null,
          { timeout: 30000, polling: 200 },
        );
        const member = await open({
          storage: { 'tloom.lang': 'zh' },
          noBridge: true,
          url: `http://127.0.0.1:${relayPort}/`,
        });
        await signIn(member, 'Ann', 'pw-ann-1');
        await waitImage(member, names[0]);
        await recordTexts(member, 'name', '.image-name');
        await member.click('.annot-top .image-name');
        await member.keyboard.press('r');

        // The relay dies between the drawing and its save.
        await relay.kill();
        await dragImage(member, [40, 40], [200, 160]);
        await member.waitForFunction(() => document.querySelector('.save-state')?.textContent === '保存失败', null, {
          timeout: 15000,
        });

        // Closing the tab now asks first; staying keeps the page and the edit.
        const asked = new Promise((resolve) =>
          member.once('dialog', async (d) => {
            resolve(d.type());
            await d.dismiss();
          }),
        );
        await member.close({ runBeforeUnload: true });
        expect((await asked) === 'beforeunload', 'closing with an unsaved edit asks first');
        expect(!member.isClosed(), 'staying keeps the tab');

        // The relay comes back: the box goes out by itself while the member stays on the image.
        relay = startRelay(['--secret', 'rs-1', '--port', String(relayPort)]);
        await relay.port;
        await member.waitForFunction(() => document.querySelector('.save-state')?.textContent === '已保存', null, {
          timeout: 45000,
        });
        const saved = await invoke(host, 'load_annotations', { imageId: ids[0] });
        expect(
          saved.annotations.length === 1 && saved.annotations[0].type === 'bbox',
          `the box reached the host: ${JSON.stringify(saved.annotations)}`,
        );
        const seen = await textsSeen(member, 'name');
        expect(
          seen.every((t) => t === names[0]),
          `the member never left the image: ${JSON.stringify(seen)}`,
        );

        // Nothing unconfirmed: the tab closes without asking.
        let askedAgain = false;
        member.on('dialog', (d) => {
          askedAgain = true;
          void d.accept();
        });
        const closed = member.waitForEvent('close');
        await member.close({ runBeforeUnload: true });
        await closed;
        expect(!askedAgain, 'a saved page closes without asking');
      } finally {
        await invoke(host, 'share_stop').catch(() => {});
        await relay.stop();
        rmSync(parent, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );
}
