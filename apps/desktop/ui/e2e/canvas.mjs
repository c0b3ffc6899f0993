// Gestures on the annotation canvas in Debian's Chromium, against a bare harness page served by Vite.
//   node e2e/canvas.mjs [--grep TEXT]
// Ends with the line "N passed, N failed".
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, OUTSIDE_LOOPBACK, startViteServer } from './browser.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const shots = join(root, 'test-results', 'e2e');
const argv = process.argv.slice(2);
const filter = argv.includes('--grep') ? argv[argv.indexOf('--grep') + 1] : null;
mkdirSync(shots, { recursive: true });

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

const near = (a, b, tol = 0.02) => Math.abs(a - b) <= tol;

// Default harness: a 400×300 image fitted into 800×600, so one image pixel is 1.92 screen pixels.
async function screenOf(page, x, y) {
  return page.evaluate(([px, py]) => window.__harness.toScreen(px, py), [x, y]);
}

async function drag(page, from, to, { steps = 8, button = 'left' } = {}) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down({ button });
  await page.mouse.move(to.x, to.y, { steps });
  await page.mouse.up({ button });
}

async function dragImage(page, a, b, opts) {
  await drag(page, await screenOf(page, a[0], a[1]), await screenOf(page, b[0], b[1]), opts);
}

// Presses closer together than the double-click window would finish an open polygon.
async function clickImage(page, x, y, { pause = 450 } = {}) {
  const p = await screenOf(page, x, y);
  await page.mouse.click(p.x, p.y);
  await page.waitForTimeout(pause);
}

const box = (x, y, w, h) => ({ type: 'bbox', data: [x, y, w, h], score: null, labelId: 1, source: 'manual' });
const loadShapes = (page, list) => page.evaluate((a) => window.__harness.load(a), list);

const annotations = (page) => page.evaluate(() => window.__harness.annotations());
const events = (page, kind) => page.evaluate((k) => window.__harness.events.filter((e) => e[0] === k), kind);
const lastScale = async (page) => (await events(page, 'scale')).at(-1)?.[1];

test('draws a rectangle in image pixels and refuses one under 2 px', async ({ open }) => {
  const page = await open('task=detect');
  await dragImage(page, [50, 40], [150.5, 120.25]);
  let ann = await annotations(page);
  expect(ann.length === 1, `one box, got ${ann.length}`);
  const [x, y, w, h] = ann[0].data;
  expect(near(x, 50, 0.6) && near(y, 40, 0.6) && near(w, 100.5, 0.6) && near(h, 80.25, 0.6), `box ${ann[0].data}`);
  expect(
    ann[0].data.every((v) => Math.abs(v * 100 - Math.round(v * 100)) < 1e-6),
    `coordinates rounded to 2 decimals: ${ann[0].data}`,
  );
  // 1.5 image px wide: no box
  await dragImage(page, [200, 100], [201.5, 180]);
  ann = await annotations(page);
  expect(ann.length === 1, `a 1.5 px wide rectangle makes no box, got ${ann.length}`);
  // Past the edge ends at the edge.
  const far = await screenOf(page, 420, 320);
  await drag(page, await screenOf(page, 350, 250), far);
  ann = await annotations(page);
  const edge = ann[1]?.data;
  expect(edge && near(edge[0] + edge[2], 400) && near(edge[1] + edge[3], 300), `box ends at the image edge: ${edge}`);
});

test('closes a polygon by a press near the first vertex, by Enter and by double-click', async ({ open }) => {
  const page = await open('task=segment');
  await clickImage(page, 50, 50);
  await clickImage(page, 150, 50);
  await clickImage(page, 150, 150);
  await clickImage(page, 51.5, 51.5); // under 8 screen px from the first vertex
  let polys = (await annotations(page)).filter((a) => a.type === 'polygon');
  expect(polys.length === 1 && polys[0].data.length === 6, `closed by proximity: ${JSON.stringify(polys)}`);
  expect(near(polys[0].data[0], 50, 0.6), 'the closing press adds no vertex');

  // Two vertices and Enter: discarded.
  await clickImage(page, 200, 50);
  await clickImage(page, 250, 50);
  await page.keyboard.press('Enter');
  polys = (await annotations(page)).filter((a) => a.type === 'polygon');
  expect(polys.length === 1, 'Enter with two vertices creates nothing');
  expect((await events(page, 'drawing')).at(-1)?.[1] === false, 'drawing reported false after the discard');

  // Near the first vertex while only two exist: a third vertex.
  await clickImage(page, 200, 200);
  await clickImage(page, 300, 200);
  await clickImage(page, 201, 201);
  await page.keyboard.press('Enter');
  polys = (await annotations(page)).filter((a) => a.type === 'polygon');
  expect(
    polys.length === 2 && polys[1].data.length === 6,
    `third vertex then Enter: ${JSON.stringify(polys[1]?.data)}`,
  );

  // Double-click: both presses add a vertex, then the outline closes.
  await clickImage(page, 20, 250);
  await clickImage(page, 120, 250);
  const p = await screenOf(page, 70, 290);
  await page.mouse.dblclick(p.x, p.y);
  await page.waitForTimeout(50);
  polys = (await annotations(page)).filter((a) => a.type === 'polygon');
  expect(
    polys.length === 3 && polys[2].data.length === 8,
    `double-click closes with 4 vertices: ${JSON.stringify(polys[2]?.data)}`,
  );

  // Backspace on the only vertex ends the outline.
  await clickImage(page, 300, 100);
  await page.keyboard.press('Backspace');
  expect((await events(page, 'drawing')).at(-1)?.[1] === false, 'Backspace on one vertex ends drawing');
  await page.keyboard.press('Enter');
  expect((await annotations(page)).length === 3, 'nothing created after the outline ended');
});

test('shows the screen rendition until a zoom needs more pixels than it has, then the original', async ({ open }) => {
  // 6000 × 4000 fitted into 800 × 600 covers 768 screen pixels: a 1000-pixel rendition is enough
  const page = await open('task=detect&w=6000&h=4000&screen=1000');
  const shown = () =>
    page.evaluate(() => {
      const p = document.querySelector('.annot-canvas')?.getAttribute('data-picture');
      const { src, screenSrc } = window.__harness.sources;
      return p === screenSrc ? 'screen' : p === src ? 'original' : String(p);
    });
  await page.waitForFunction(() => !!document.querySelector('.annot-canvas[data-picture]'));
  expect((await shown()) === 'screen', `fitted: ${await shown()}`);
  const p = await screenOf(page, 3000, 2000);
  await page.mouse.move(p.x, p.y);
  // wheel steps until the picture covers more screen pixels than the rendition has
  for (let i = 0; i < 8 && 6000 * (await lastScale(page)) <= 1000; i++) {
    const n = (await events(page, 'scale')).length;
    await page.mouse.wheel(0, -100);
    await page.waitForFunction((k) => window.__harness.events.filter((e) => e[0] === 'scale').length > k, n);
  }
  const s = await lastScale(page);
  expect(6000 * s > 1000, `the wheel did not zoom past the rendition: ${s}`);
  await page.waitForFunction(() => {
    const p = document.querySelector('.annot-canvas')?.getAttribute('data-picture');
    return p === window.__harness.sources.src;
  });
  // zoomed back out, the original already decoded stays
  await page.evaluate(() => window.__harness.fit());
  await page.waitForTimeout(200);
  expect((await shown()) === 'original', `after fit: ${await shown()}`);
});

test('wheel zoom keeps the point under the pointer and stops at 60 and 0.02', async ({ open }) => {
  const page = await open('task=detect');
  const fit = await lastScale(page);
  expect(near(fit, 1.92, 1e-9), `fitted scale ${fit}`);
  const p = await screenOf(page, 100, 100);
  await page.mouse.move(p.x, p.y);
  await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => window.__harness.events.filter((e) => e[0] === 'scale').length >= 2);
  const after = await screenOf(page, 100, 100);
  expect(near(after.x, p.x, 0.01) && near(after.y, p.y, 0.01), 'point under the pointer stays put');
  for (let i = 0; i < 60; i++) await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => window.__harness.events.filter((e) => e[0] === 'scale').at(-1)[1] === 60);
  for (let i = 0; i < 120; i++) await page.mouse.wheel(0, 100);
  await page.waitForFunction(() => window.__harness.events.filter((e) => e[0] === 'scale').at(-1)[1] === 0.02);
  const scales = (await events(page, 'scale')).map((e) => e[1]);
  expect(
    Math.max(...scales) === 60 && Math.min(...scales) === 0.02,
    `limits ${Math.min(...scales)}..${Math.max(...scales)}`,
  );
});

test('Space-drag and right-drag pan without drawing or selecting', async ({ open }) => {
  const page = await open('task=detect');
  await dragImage(page, [50, 50], [100, 100]);
  await page.evaluate(() => window.__harness.setTool('select'));
  const before = await screenOf(page, 0, 0);
  await page.keyboard.down('Space');
  const from = await screenOf(page, 75, 75);
  await drag(page, from, { x: from.x + 200, y: from.y + 130 });
  await page.keyboard.up('Space');
  const start = await screenOf(page, 0, 0);
  expect(
    near(start.x - before.x, 200, 1) && near(start.y - before.y, 130, 1),
    `view moved by ${start.x - before.x}, ${start.y - before.y}`,
  );
  expect((await events(page, 'select')).length === 0, 'a Space press selects nothing');
  // A right-button drag pans too and opens no context menu.
  await page.evaluate(() => window.addEventListener('contextmenu', (e) => (window.__menuBlocked = e.defaultPrevented)));
  await drag(page, { x: 400, y: 300 }, { x: 350, y: 280 }, { button: 'right' });
  const after = await screenOf(page, 0, 0);
  // Under load the browser may coalesce the last pointer moves of the drag, so only the direction
  // and most of the distance are fixed here.
  expect(
    near(after.x - start.x, -50, 10) && near(after.y - start.y, -20, 6),
    `right-drag pans: ${after.x - start.x}, ${after.y - start.y}`,
  );
  expect((await page.evaluate(() => window.__menuBlocked)) === true, 'the context menu is suppressed');
  await page.evaluate(() => window.__harness.setTool('rect'));
  await page.keyboard.down('Space');
  await drag(page, { x: 300, y: 300 }, { x: 400, y: 400 });
  await page.keyboard.up('Space');
  expect((await annotations(page)).length === 1, 'Space held: the rect tool draws nothing');
});

test('a transform cannot go under 2 image px nor past the edge; a dragged box stops at the edge', async ({ open }) => {
  const page = await open('task=detect');
  await page.evaluate(() =>
    window.__harness.load([{ type: 'bbox', data: [100, 100, 50, 40], score: null, labelId: 1, source: 'manual' }]),
  );
  await page.evaluate(() => window.__harness.setTool('select'));
  await clickImage(page, 125, 120);
  const key = (await events(page, 'select')).at(-1)?.[1];
  expect(typeof key === 'string', 'the press selected the box');
  // Pull the bottom-right anchor to half a pixel from the top-left corner.
  const anchor = await screenOf(page, 150, 140);
  await drag(page, anchor, await screenOf(page, 100.5, 100.5), { steps: 30 });
  let [x, y, w, h] = (await annotations(page))[0].data;
  expect(x === 100 && y === 100 && w >= 2 && h >= 2 && w < 5 && h < 5, `box kept at least 2 px: ${[x, y, w, h]}`);
  // Push the same anchor past the image edge.
  const a2 = await screenOf(page, x + w, y + h);
  await drag(page, a2, await screenOf(page, 480, 380), { steps: 30 });
  [x, y, w, h] = (await annotations(page))[0].data;
  expect(x + w <= 400.5 && y + h <= 300.5, `not past the edge: ${[x, y, w, h]}`);
  // Drag the whole box against the right edge.
  await dragImage(page, [x + w / 2, y + h / 2], [x + w / 2 + 500, y + h / 2], { steps: 20 });
  const d = (await annotations(page))[0].data;
  expect(near(d[0] + d[2], 400, 0.01) && near(d[2], w, 0) && near(d[3], h, 0), `box stops at the edge: ${d}`);
  await page.screenshot({ path: join(shots, 'canvas-transform.png') });
});

test('after other shapes are loaded, presses and drags act on the new ones', async ({ open }) => {
  const page = await open('task=detect');
  await loadShapes(page, [box(20, 20, 60, 40), box(200, 150, 80, 60)]);
  await page.evaluate(() => window.__harness.setTool('select'));
  await clickImage(page, 240, 180);
  await loadShapes(page, [box(50, 200, 60, 40), box(250, 50, 100, 80)]);
  await page.waitForTimeout(100);
  const keys = await page.evaluate(() => window.__harness.keys());
  // where the old boxes were is empty now
  await clickImage(page, 240, 180);
  expect((await events(page, 'select')).at(-1)?.[1] === null, 'a press where an old box was selects nothing');
  await clickImage(page, 80, 220);
  expect((await events(page, 'select')).at(-1)?.[1] === keys[0], 'a press on the first new box selects it');
  await dragImage(page, [300, 90], [320, 100], { steps: 10 });
  const ann = await annotations(page);
  expect(ann[0].data.join() === '50,200,60,40', `the other box stays: ${ann[0].data}`);
  expect(
    near(ann[1].data[0], 270, 0.6) && near(ann[1].data[1], 60, 0.6) && ann[1].data[2] === 100,
    `the dragged box moved: ${ann[1].data}`,
  );
});

test('a render with nothing changed draws no layer again, with a box selected', async ({ open }) => {
  const page = await open('task=detect');
  await loadShapes(page, [box(20, 20, 60, 40), box(200, 150, 80, 60)]);
  await page.evaluate(() => window.__harness.setTool('select'));
  await clickImage(page, 240, 180);
  // A redraw of every layer on each render of the page would cost a frame per render.
  const draws = await page.evaluate(async () => {
    const proto = window.__Konva.Layer.prototype;
    const own = proto.drawScene;
    let n = 0;
    proto.drawScene = function (...args) {
      n++;
      return own.apply(this, args);
    };
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await frames();
    n = 0;
    for (let i = 0; i < 3; i++) {
      window.__harness.rerender();
      await frames();
    }
    proto.drawScene = own;
    return n;
  });
  expect(draws === 0, `layers drawn again: ${draws}`);
});

// In the page: counts Konva's draws per layer name from now on.
function countDraws() {
  const proto = window.__Konva.Layer.prototype;
  window.__draws = {};
  if (!window.__drawsPatched) {
    window.__drawsPatched = true;
    const own = proto.drawScene;
    proto.drawScene = function (...args) {
      const name = this.name();
      window.__draws[name] = (window.__draws[name] ?? 0) + 1;
      return own.apply(this, args);
    };
  }
}
const draws = (page) => page.evaluate(() => ({ ...window.__draws }));

// A screenshot of the region around the given screen points, and whether the red of the class-1
// outline shows within `reach` px of each point's row.
async function redAt(page, points, reach = 3) {
  const x0 = Math.floor(Math.min(...points.map((p) => p.x)) - reach);
  const y0 = Math.floor(Math.min(...points.map((p) => p.y)));
  const x1 = Math.ceil(Math.max(...points.map((p) => p.x)) + reach);
  const y1 = Math.ceil(Math.max(...points.map((p) => p.y)));
  const shot = await page.screenshot({ clip: { x: x0, y: y0, width: x1 - x0 + 1, height: y1 - y0 + 1 } });
  return () =>
    page.evaluate(
      async ([b64, pts, ox, oy, r]) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.width;
        c.height = img.height;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        return pts.map((p) => {
          const d = g.getImageData(Math.round(p.x - ox) - r, Math.round(p.y - oy), 2 * r + 1, 1).data;
          for (let i = 0; i < d.length; i += 4) if (d[i] > 150 && d[i + 1] < 120 && d[i + 2] < 120) return true;
          return false;
        });
      },
      [shot.toString('base64'), points, x0, y0, reach],
    );
}

test('a moving view shows the last drawing of the shapes where the view puts them, then draws them sharp', async ({
  open,
}) => {
  const page = await open('task=detect');
  await page.evaluate(() =>
    window.__harness.load([{ type: 'bbox', data: [100, 100, 200, 100], score: null, labelId: 1, source: 'manual' }]),
  );
  await page.evaluate(() => window.__harness.setTool('select'));
  await page.waitForTimeout(200);
  const shapesCanvas = () =>
    page.evaluate(() => window.__Konva.stages[0].findOne('.shapes').getCanvas()._canvas.style.transform);
  // The rest may come before the screenshot on a loaded machine; then the gesture is tried again.
  let held = false;
  for (let attempt = 0; attempt < 4 && !held; attempt++) {
    const pointer = await screenOf(page, 280, 240);
    const before = await screenOf(page, 100, 150);
    await page.mouse.move(pointer.x, pointer.y);
    await page.evaluate(countDraws);
    await page.mouse.wheel(0, attempt % 2 ? 100 : -100);
    await page.waitForFunction((x) => window.__harness.toScreen(100, 150).x !== x, before.x);
    const edge = await screenOf(page, 100, 150);
    const moved = Math.abs(edge.x - before.x) > 8;
    const reds = await redAt(page, [edge, before]);
    // read at once, so that it tells whether the screenshot was taken before the rest
    const transform = await shapesCanvas();
    if ((await draws(page)).shapes) {
      await page.waitForTimeout(200);
      continue;
    }
    const [red, redBefore] = await reds();
    held = true;
    expect(moved, `the zoom moved the box edge by ${edge.x - before.x} px`);
    expect(transform !== '', 'the held drawing is moved by a transform');
    expect(red && !redBefore, `the outline shows at the new view (${red}), not the old one (${redBefore})`);
    await page.waitForFunction(() => (window.__draws.shapes ?? 0) > 0);
    expect((await shapesCanvas()) === '', 'drawn sharp at rest, without the transform');
    const [sharp] = await (await redAt(page, [await screenOf(page, 100, 150)]))();
    expect(sharp, 'the sharp outline lies where the view puts it');
  }
  expect(held, 'the shape layer was drawn again during every zoom step');
});

test('a drag draws the selection layer at each step and puts the node back among the shapes', async ({ open }) => {
  const page = await open('task=detect');
  const grid = [];
  for (let i = 0; i < 6; i++) for (let j = 0; j < 4; j++) grid.push(box(10 + i * 64, 10 + j * 70, 40, 40));
  await loadShapes(page, grid);
  await page.evaluate(() => window.__harness.setTool('select'));
  await page.waitForTimeout(100);
  await page.evaluate(countDraws);
  await dragImage(page, [74 + 20, 80 + 20], [74 + 20 + 30, 80 + 20 + 25], { steps: 20 });
  const after = (await annotations(page)).map((a) => a.data);
  // the box at 74, 80 is the sixth of the grid
  const others = after.filter((d, i) => i !== 5 && d.join() !== grid[i].data.join());
  expect(others.length === 0, `only the dragged box moves: ${JSON.stringify(others)}`);
  expect(near(after[5][0], 104, 0.6) && near(after[5][1], 105, 0.6), `the dragged box moved: ${after[5]}`);
  await page.waitForTimeout(100);
  const n = await draws(page);
  expect((n.selection ?? 0) >= 10, `the selection layer drew the steps: ${JSON.stringify(n)}`);
  expect((n.shapes ?? 0) <= 4, `the shape layer drew only at the press, the lift and the drop: ${JSON.stringify(n)}`);
  const home = await page.evaluate(() => {
    const node = window.__Konva.stages[0].findOne('#' + window.__harness.keys()[5]);
    return { layer: node.getLayer().name(), index: node.zIndex() };
  });
  // between the shapes under it and those over it
  expect(home.layer === 'shapes' && home.index === 1, `the node is back in its place: ${JSON.stringify(home)}`);
});

test('a press goes to the topmost shape whose fill is under it, even past the selected one', async ({ open }) => {
  const page = await open('task=segment');
  // a U over the right part of the big box: its notch shows the box beneath
  const u = [250, 60, 340, 60, 340, 200, 250, 200, 250, 180, 320, 180, 320, 80, 250, 80];
  await page.evaluate(
    (a) => window.__harness.load(a),
    [
      box(40, 40, 320, 220),
      box(100, 100, 40, 30),
      { type: 'polygon', data: u, score: null, labelId: 2, source: 'manual' },
    ],
  );
  await page.evaluate(() => window.__harness.setTool('select'));
  const [big, small, poly] = await page.evaluate(() => window.__harness.keys());
  const last = async () => (await events(page, 'select')).at(-1)?.[1];
  const cases = [
    [60, 60, big, 'the big box'],
    [120, 115, small, 'the small box inside the selected big one'],
    [330, 130, poly, 'the arm of the polygon'],
    [280, 130, big, 'the polygon notch, down to the box'],
    [370, 280, null, 'nothing outside every shape'],
  ];
  for (const [x, y, want, what] of cases) {
    await clickImage(page, x, y);
    expect((await last()) === want, `${what}: got ${await last()}`);
  }
  // With the big box selected, a drag from inside the small one moves the small one only.
  await clickImage(page, 60, 60);
  await dragImage(page, [120, 115], [150, 135], { steps: 10 });
  const ann = await annotations(page);
  const moved = ann.find((a) => a.type === 'bbox' && a.data[2] === 40)?.data;
  const still = ann.find((a) => a.type === 'bbox' && a.data[2] === 320)?.data;
  expect(moved && near(moved[0], 130, 0.6) && near(moved[1], 120, 0.6), `the small box moved: ${moved}`);
  expect(still && still.join() === '40,40,320,220', `the big box stays: ${still}`);
  await page.screenshot({ path: join(shots, 'canvas-topmost.png') });
});

test('keypoints are placed by presses inside the pose box', async ({ open }) => {
  const page = await open('task=pose');
  await dragImage(page, [50, 50], [250, 250]);
  await clickImage(page, 100, 80);
  await page.keyboard.down('Shift');
  await clickImage(page, 120, 90);
  await page.keyboard.up('Shift');
  const pose = (await annotations(page)).find((a) => a.type === 'keypoints');
  expect(pose && pose.data.kpts.length === 51, 'pose with 17 points');
  const k = pose.data.kpts;
  expect(near(k[0], 100, 0.6) && near(k[1], 80, 0.6) && k[2] === 2, `first point visible: ${k.slice(0, 3)}`);
  expect(near(k[3], 120, 0.6) && k[5] === 1, `second point occluded: ${k.slice(3, 6)}`);
});

test('resizing the window fits the image again', async ({ open }) => {
  const page = await open('task=detect&cw=fill');
  const first = await lastScale(page);
  expect(near(first, Math.min(900 / 400, 700 / 300) * 0.96, 1e-9), `fitted to the window: ${first}`);
  await page.mouse.move(400, 300);
  await page.mouse.wheel(0, -100);
  await page.waitForFunction((s) => window.__harness.events.filter((e) => e[0] === 'scale').at(-1)[1] !== s, first);
  await page.setViewportSize({ width: 500, height: 700 });
  await page.waitForFunction(
    () => Math.abs(window.__harness.events.filter((e) => e[0] === 'scale').at(-1)[1] - 1.2) < 1e-9,
  );
  const o = await screenOf(page, 0, 0);
  expect(near(o.x, 10, 0.01) && near(o.y, (700 - 300 * 1.2) / 2, 0.01), `centred again: ${JSON.stringify(o)}`);
});

test('an image that fails to load leaves the dark placeholder under the shapes', async ({ open }) => {
  const page = await open('task=detect&src=bad');
  await page.waitForTimeout(300);
  const c = await screenOf(page, 200, 150);
  const px = await page.evaluate(([x, y]) => window.__harness.pixel(x, y), [c.x, c.y]);
  expect(px[0] === 0x0e && px[1] === 0x10 && px[2] === 0x13, `placeholder colour, got ${px}`);
});

async function main() {
  const { server, port } = await startViteServer(root);
  const base = `http://127.0.0.1:${port}/e2e/canvas/index.html`;
  const browser = await launchChromium();
  let passed = 0;
  let failed = 0;
  for (const t of tests) {
    if (filter && !t.name.includes(filter)) continue;
    const contexts = [];
    const open = async (query) => {
      const ctx = await browser.newContext({ viewport: { width: 900, height: 700 } });
      contexts.push(ctx);
      await ctx.route(OUTSIDE_LOOPBACK, (r) => r.abort());
      const page = await ctx.newPage();
      page.on('pageerror', (e) => console.error(`  page error: ${e.message}`));
      await page.goto(`${base}?${query}`);
      await page.waitForFunction(
        () => window.__harness && window.__harness.events.some((e) => e[0] === 'scale' && e[1] !== 1),
      );
      return page;
    };
    try {
      await t.fn({ open });
      passed++;
      console.log(`✓ ${t.name}`);
    } catch (e) {
      failed++;
      console.log(`✗ ${t.name}\n    ${e.message.split('\n')[0]}`);
    } finally {
      for (const c of contexts) await c.close();
    }
  }
  await browser.close();
  await server.close();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  console.log('0 passed, 1 failed');
  process.exit(1);
});
