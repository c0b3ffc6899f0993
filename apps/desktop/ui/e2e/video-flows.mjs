// Frames from a video file and from a live stream, through the Data page: the settings dialogs,
// the progress dialog, the floating panel of a minimised capture, stop and the summaries. Against
// the scripted bridge the back end's part is played by the test; against the real back end
// Debian's ffmpeg makes a clip and serves it as a looping live stream on 127.0.0.1.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, invoke, testClip } from './harness.mjs';

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__bridgeEmit(e, p), [event, payload]);
const release = (page, cmd, r) => page.evaluate(([c, x]) => window.__bridgeRelease(c, x), [cmd, r]);

// Whether something listens on the port, from the kernel's table: a test connection would use
// up a server that takes one client.
function listening(port) {
  const want = ':' + port.toString(16).toUpperCase().padStart(4, '0');
  return readFileSync('/proc/net/tcp', 'utf8')
    .split('\n')
    .some((l) => {
      const f = l.trim().split(/\s+/);
      return f[1]?.endsWith(want) && f[3] === '0A';
    });
}

async function liveStream(clip) {
  const port = await freePort();
  const child = spawn(
    '/usr/bin/ffmpeg',
    [
      '-nostdin',
      '-loglevel',
      'error',
      '-re',
      '-stream_loop',
      '-1',
      '-i',
      clip,
      '-c',
      'copy',
      '-f',
      'mpegts',
      '-listen',
      '1',
      `http://127.0.0.1:${port}/live.ts`,
    ],
    { stdio: 'ignore' },
  );
  const end = Date.now() + 30000;
  while (!listening(port)) {
    if (Date.now() > end) throw new Error('the live stream did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
  return { url: `http://127.0.0.1:${port}/live.ts`, stop: () => child.kill('SIGKILL') };
}

async function moreImport(page, entry) {
  await page.click('[data-menu="more"]');
  await page.click(`.ant-dropdown-menu-item:has-text("${entry}")`);
}

export function registerVideoFlows(test, { expect, shots, backend }) {
  test('video file: progress, then the summary and the frames in the grid', async ({ open }) => {
    const work = backend ? mkdtempSync(join(tmpdir(), 'tagloom-e2e-video-')) : null;
    const clip = backend ? testClip(join(work, 'clip.mp4'), { seconds: 3 }) : '/v/clip.mp4';
    const page = await open({
      storage: { 'tloom.lang': 'zh' },
      dialogAnswer: [clip],
      script: {
        current_project: {
          ok: {
            path: '/data/v',
            name: 'v',
            task: 'detect',
            stats: { total: 0, todo: 0, labeled: 0, reviewed: 0, skipped: 0 },
          },
        },
        list_images: { ok: { total: 0, items: [] } },
        last_import: { ok: null },
        project_stats: { ok: { total: 0, todo: 0, labeled: 0, reviewed: 0, skipped: 0 } },
        'plugin:dialog|open': { ok: [clip] },
        extract_video: { hold: true },
      },
    });
    if (backend) {
      await page.waitForSelector('.crumb strong');
      await invoke(page, 'create_project', { parent: work, name: 'v', task: 'detect' });
      await page.reload();
    }
    await page.waitForSelector('.page[data-page="data"]');
    await moreImport(page, '导入视频（抽帧）');
    await page.waitForSelector('text=选了 1 个视频，按下面的设置抽成图片导入项目。');
    await page.fill('[data-field="videoEvery"]', '0.5');
    await page.click('.ant-modal-footer .ant-btn-primary:has-text("开始抽帧")');
    await page.waitForSelector('text=正在处理视频');
    if (!backend) {
      await emit(page, 'video-progress', { stage: 'extract', done: 3, total: 6, speed: 0, detail: 'clip.mp4（1/1）' });
      await page.waitForSelector('text=正在抽帧：clip.mp4（1/1） · 已抽 3 帧 / 约 6');
      await emit(page, 'video-progress', { stage: 'import', done: 2, total: 6, speed: 0, detail: '正在导入抽出的帧' });
      await page.waitForSelector('text=正在导入 2 / 6 帧（生成缩略图）');
      await page.screenshot({ path: join(shots, 'video-progress.png') });
      await release(page, 'extract_video', {
        ok: { videos: 1, frames: 6, added: 6, duplicated: 0, failed: [], dir: null },
      });
      await page.waitForSelector('text=从 1 个视频抽出 6 帧：新增 6 张');
    } else {
      await page.waitForSelector('text=/从 1 个视频抽出 \\d+ 帧：新增 \\d+ 张/', { timeout: 60000 });
      await page.waitForFunction(() => document.querySelectorAll('.thumb').length >= 6, null, { timeout: 20000 });
      rmSync(work, { recursive: true, force: true });
    }
    const calls = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'extract_video'));
    expect(
      calls.length === 1 && calls[0].args.every === 0.5 && calls[0].args.maxFrames === 0,
      'one extraction, every 0.5 s',
    );
  });

  test('stream: test the connection, capture, minimise, expand and stop', async ({ open }) => {
    const work = backend ? mkdtempSync(join(tmpdir(), 'tagloom-e2e-stream-')) : null;
    const clip = backend ? testClip(join(work, 'clip.mp4'), { seconds: 4 }) : null;
    const probed = backend ? await liveStream(clip) : null;
    const captured = backend ? await liveStream(clip) : null;
    try {
      const page = await open({
        storage: { 'tloom.lang': 'zh' },
        script: {
          current_project: {
            ok: {
              path: '/data/s',
              name: 's',
              task: 'detect',
              stats: { total: 0, todo: 0, labeled: 0, reviewed: 0, skipped: 0 },
            },
          },
          list_images: { ok: { total: 0, items: [] } },
          last_import: { ok: null },
          project_stats: { ok: { total: 0, todo: 0, labeled: 0, reviewed: 0, skipped: 0 } },
          probe_stream: { ok: { width: 160, height: 120, fps: 10, durationSecs: null, isLive: true, codec: 'h264' } },
          extract_stream: { hold: true },
          stop_extract: { ok: null },
        },
      });
      if (backend) {
        await page.waitForSelector('.crumb strong');
        await invoke(page, 'create_project', { parent: work, name: 's', task: 'detect' });
        await page.reload();
      }
      await page.waitForSelector('.page[data-page="data"]');
      await moreImport(page, '从视频流抽帧（RTSP / 直播 / 回放）');
      await page.fill('[data-field="streamUrl"]', backend ? probed.url : 'rtsp://admin:pw@cam/live');
      await page.click('[data-act="probe"]');
      await page.waitForSelector('[data-probe="line"]', { timeout: 40000 });
      const line = await page.$eval('[data-probe="line"]', (e) => e.textContent);
      expect(/^✓ 160×120 · h264 · \d+ fps · 直播流（无限，需设上限）$/.test(line), `probe line, got ${line}`);
      if (backend) await page.fill('[data-field="streamUrl"]', captured.url);
      await page.fill('[data-field="streamEvery"]', '0.5');
      await page.click('.ant-modal-footer .ant-btn-primary:has-text("开始采集")');
      await page.waitForSelector('text=正在采集视频流');
      if (!backend) {
        await page.waitForSelector('text=等待第一帧…');
        await emit(page, 'video-progress', {
          stage: 'extract',
          done: 2,
          total: 200,
          speed: 0,
          detail: 'rtsp://***@cam/live',
        });
        await emit(page, 'stream-frames', { ids: [1, 2], dir: '/data/s/images/stream_cam_20250301_093015' });
        await page.waitForSelector('text=已采集 2 帧 / 上限 200 · 已入库 2 张');
      }
      await page.waitForSelector('.stream-strip img.newest', { timeout: 60000 });
      await page.waitForSelector('text=/保存到项目 images\\/stream_/');
      await page.screenshot({ path: join(shots, 'stream-capture.png') });
      await page.click('[data-act="minimise"]');
      await page.waitForSelector('[data-video="float"]');
      await page.waitForSelector('text=/采集中 · 已抽 \\d+ 帧/');
      await page.click('[data-act="expand"]');
      await page.waitForSelector('text=正在采集视频流');
      await page.click('[data-act="minimise"]');
      await page.click('[data-act="stop-float"]');
      if (!backend) {
        await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'stop_extract'));
        await release(page, 'extract_stream', {
          ok: {
            videos: 1,
            frames: 2,
            added: 2,
            duplicated: 0,
            failed: [],
            dir: '/data/s/images/stream_cam_20250301_093015',
          },
        });
      }
      await page.waitForSelector('text=/采集完成：新增 \\d+ 张(，跳过重复 \\d+ 张)?，保存在 images\\/stream_/', {
        timeout: 60000,
      });
      await page.waitForSelector('[data-video="float"]', { state: 'detached' });
      if (backend)
        await page.waitForFunction(() => document.querySelectorAll('.thumb').length > 0, null, { timeout: 20000 });
      const sent = await page.evaluate(() => window.__bridgeCalls.find((c) => c.cmd === 'extract_stream')?.args);
      expect(
        sent && sent.every === 0.5 && sent.maxFrames === 200 && sent.maxMinutes === 5 && sent.dedup === false,
        `capture arguments ${JSON.stringify(sent)}`,
      );
    } finally {
      probed?.stop();
      captured?.stop();
      if (work) rmSync(work, { recursive: true, force: true });
    }
  });
}
