// The collaboration page's member, assignment, statistics and log cards: once against a scripted
// bridge, once end to end against the real back end.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { png } from './png.mjs';
import { invoke } from './harness.mjs';

// What the page hands the clipboard, kept for the test instead.
async function recordClipboard(page) {
  await page.evaluate(() => {
    window.__copied = [];
    navigator.clipboard.writeText = async (t) => {
      window.__copied.push(t);
    };
  });
}
const copied = (page) => page.evaluate(() => window.__copied);

const row = (page, name) => page.locator('[data-card="members"] tbody tr', { hasText: name });

async function openTeam(page) {
  await page.waitForSelector('[data-nav="team"]:not([disabled])', { timeout: 10000 });
  await page.click('[data-nav="team"]');
  await page.waitForSelector('.page[data-page="team"] [data-card="members"]', { timeout: 10000 });
}

async function success(page, text) {
  await page.waitForSelector(`.ant-message-success:has-text("${text}")`, { timeout: 10000 });
}

async function addMember(page, name, role) {
  await page.fill('[data-testid="new-member-name"]', name);
  if (role === 'reviewer') {
    await page.click('[data-testid="new-member-role"]');
    await page.click('.ant-select-dropdown:visible .ant-select-item-option:has-text("审核员")');
  }
  const pw = await page.inputValue('[data-testid="new-member-password"]');
  await page.click('[data-testid="add-member"]');
  const dialog = page.locator('.ant-modal-confirm-success');
  await dialog.waitFor({ timeout: 10000 });
  const title = await dialog.locator('.ant-modal-confirm-title').textContent();
  const roleName = role === 'reviewer' ? '审核员' : '标注员';
  if (title !== `已添加${roleName}「${name}」`) throw new Error(`dialog title ${title}`);
  const account = await dialog.locator('code').textContent();
  if (account !== `账号：${name}　密码：${pw}`) throw new Error(`account text ${account}`);
  await dialog.locator('[data-testid="copy-account"]').click();
  await dialog.locator('.ant-btn-primary').click();
  await dialog.waitFor({ state: 'detached' });
  await row(page, name).waitFor();
  return pw;
}

export function registerTeamFlows(test, { expect, shots, project }) {
  test(
    'collaboration cards over a scripted back end',
    async ({ open }) => {
      const members = [
        { id: 1, name: 'Ann', role: 'annotator', disabled: false, createdAt: 1, assigned: 4, done: 1, rejected: 1 },
        { id: 2, name: 'Rex', role: 'reviewer', disabled: false, createdAt: 1, assigned: 0, done: 0, rejected: 0 },
      ];
      const stats = [
        {
          memberId: 0,
          name: '管理员',
          role: 'admin',
          assigned: 0,
          submitted: 0,
          objects: 0,
          passed: 0,
          rejected: 0,
          reviews: 4,
          activeSecs: 59,
        },
        {
          memberId: 1,
          name: 'Ann',
          role: 'annotator',
          assigned: 4,
          submitted: 4,
          objects: 9,
          passed: 3,
          rejected: 1,
          reviews: 0,
          activeSecs: 5400,
        },
      ];
      const activity = [
        { id: 9, time: 1700000000, member: 'Ann', imageId: 3, action: 'submit', objects: 2, detail: '' },
        { id: 8, time: 1699999000, member: '管理员', imageId: null, action: 'assign', objects: 4, detail: '分配 4 张' },
      ];
      const page = await open({
        storage: { 'tloom.lang': 'zh' },
        script: {
          current_project: { ok: project },
          list_images: { ok: { total: 0, items: [] } },
          last_import: { ok: null },
          team_members: { ok: members },
          team_stats: { ok: stats },
          team_activity: { ok: activity },
          'plugin:dialog|save': { ok: '/tmp/out.csv' },
          team_export_csv: { ok: 2 },
        },
      });
      await openTeam(page);
      await page.waitForSelector('text=成员（2）');
      for (const t of [
        '分配 4 · 已交 1',
        '打回 1',
        '看全部图',
        '75%',
        '1.5 小时',
        '59 秒',
        '分配 4 张',
        '2 个对象',
        '#3',
      ])
        expect(await page.isVisible(`.page[data-page="team"] >> text=${t}`), `shows ${t}`);
      expect((await page.locator('[data-card="activity"] tbody tr').count()) === 2, 'two log rows');
      await page.screenshot({ path: join(shots, 'team-scripted.png'), fullPage: true });
      await page.click('[data-testid="export-csv"]');
      await success(page, '已导出，可以用 Excel 打开');
      const calls = await page.evaluate(() => window.__bridgeCalls);
      const save = calls.find((c) => c.cmd === 'plugin:dialog|save');
      expect(
        /^helmet_工作量_\d{4}-\d{2}-\d{2}\.csv$/.test(save?.args?.options?.defaultPath ?? ''),
        `default name ${save?.args?.options?.defaultPath}`,
      );
      const exp = calls.find((c) => c.cmd === 'team_export_csv');
      expect(exp.args.path === '/tmp/out.csv' && exp.args.to === 4102444800, `export args ${JSON.stringify(exp.args)}`);
      // the image link opens the editor on it
      await page.click('[data-card="activity"] a:has-text("#3")');
      await page.waitForFunction(() => document.querySelector('.crumb')?.textContent?.endsWith('/ 标注'));
    },
    { scriptedOnly: true },
  );

  test(
    'team members, assignment, statistics, CSV and log end to end',
    async ({ open }) => {
      const parent = mkdtempSync(join(tmpdir(), 'tagloom-e2e-team-'));
      const images = join(parent, 'pics');
      mkdirSync(images);
      for (let i = 0; i < 4; i++) writeFileSync(join(images, `t${i}.png`), png(32, 24, [40 * i, 100, 150]));
      const csv = join(parent, 'stats.csv');
      const page = await open({ storage: { 'tloom.lang': 'zh' }, dialogAnswer: csv });
      await page.waitForSelector('.crumb strong');
      await invoke(page, 'create_project', { parent, name: 'crew', task: 'detect' });
      const imported = await invoke(page, 'import_images', { paths: [images], copy: true });
      expect(imported.added === 4, `imported ${JSON.stringify(imported)}`);
      await page.reload();
      await openTeam(page);
      await page.waitForSelector('text=成员（0）');
      await recordClipboard(page);

      // add: refused without a name, then three members
      await page.click('[data-testid="add-member"]');
      await page.waitForSelector('.ant-message-warning:has-text("请填名字")');
      const annPw = await addMember(page, 'Ann', 'annotator');
      await addMember(page, 'Bo', 'annotator');
      await addMember(page, 'Rex', 'reviewer');
      await page.waitForSelector('text=成员（3）');
      expect((await copied(page))[0] === `账号：Ann　密码：${annPw}`, 'the account text was copied');
      await page.fill('[data-testid="new-member-name"]', 'Ann');
      await page.click('[data-testid="add-member"]');
      await page.waitForSelector('.ant-message-error:has-text("已经有叫「Ann」的成员了")');

      // role: Bo becomes a reviewer and back
      await row(page, 'Bo').locator('.ant-select').click();
      await page.click('.ant-select-dropdown:visible .ant-select-item-option:has-text("审核员")');
      await row(page, 'Bo').locator('text=看全部图').waitFor();
      await row(page, 'Bo').locator('.ant-select').click();
      await page.click('.ant-select-dropdown:visible .ant-select-item-option:has-text("标注员")');
      await row(page, 'Bo').locator('text=分配 0 · 已交 0').waitFor();

      // assign to every annotator
      await page.click('text=选全部标注员');
      await page.click('[data-testid="assign-go"]');
      await success(page, '已分配：Ann 2 张、Bo 2 张');
      await row(page, 'Ann').locator('text=分配 2 · 已交 0').waitFor();

      // reset Ann's password: the new one is copied with her name
      await row(page, 'Ann').locator('button:has-text("重设密码")').click();
      const fresh = await page.locator('[data-testid="reset-password"]').textContent();
      await page.click('.ant-modal-footer .ant-btn-primary');
      await success(page, '已复制新的账号密码');
      expect((await copied(page)).at(-1) === `账号：Ann　密码：${fresh}`, 'new account text copied');
      const annRow = (await invoke(page, 'team_members')).find((m) => m.name === 'Ann');
      expect(annRow && !annRow.disabled, 'Ann still enabled');

      // take back Bo's images, disable Ann, delete Bo
      await row(page, 'Bo').locator('button:has-text("收回任务")').click();
      await page.click('.ant-popover:visible .ant-btn-primary');
      await success(page, '收回了 2 张');
      await row(page, 'Ann').locator('button:has-text("停用")').click();
      await row(page, 'Ann').locator('text=已停用').waitFor();
      await row(page, 'Bo').locator('button:has-text("删除")').click();
      await page.click('.ant-popover:visible .ant-btn-dangerous');
      await page.waitForSelector('text=成员（2）');
      expect((await invoke(page, 'team_members')).map((m) => m.name).join() === 'Ann,Rex', 'Bo deleted');

      // statistics of all time, then the CSV
      await page.click('[data-testid="stats-period"] >> text=全部');
      await page.locator('[data-card="stats"] tbody tr', { hasText: 'Ann' }).waitFor();
      await page.click('[data-testid="export-csv"]');
      await success(page, '已导出，可以用 Excel 打开');
      expect(existsSync(csv), 'the CSV was written');
      const lines = readFileSync(csv, 'utf8')
        .replace(/^\ufeff/, '')
        .split('\n');
      expect(lines[0].startsWith('成员,角色,当前分配'), `header ${lines[0]}`);
      expect(lines[1].startsWith('Ann,标注员,2,0,0,0,0,-,0,'), `Ann's line ${lines[1]}`);

      // the log: the assignment as the host
      await page.locator('[data-card="activity"] tbody tr', { hasText: '分配 4 张' }).waitFor();
      expect(await page.isVisible('[data-card="activity"] >> text=分配任务'), 'action label shown');
      await page.screenshot({ path: join(shots, 'team-flow.png'), fullPage: true });
      rmSync(parent, { recursive: true, force: true });
    },
    { backendOnly: true },
  );
}
