import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bandAround, labelPosition, mapToTile, outlineFor, overlayScale, quadAround } from '../../src/board/overlay-geometry';
import { defaultPip, movePip, pipFromSaved, pipHeight, resizePip } from '../../src/board/pip';

const near = (a: number, b: number, what: string) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a} != ${b}`);

test('frame points land on the tile with the frame scaled to cover it and centred', () => {
  const cases = [
    // 16:9 frame on a 16:9 tile: plain scaling.
    { frame: { width: 1920, height: 1080 }, tile: { width: 640, height: 360 }, point: { x: 0.5, y: 0.25 }, want: { x: 320, y: 90 } },
    // 16:9 frame on a square tile: cut left and right.
    { frame: { width: 1600, height: 900 }, tile: { width: 300, height: 300 }, point: { x: 0, y: 0 }, want: { x: (300 - 300 * (16 / 9)) / 2, y: 0 } },
    // 4:3 frame on a 16:9 tile: cut top and bottom.
    { frame: { width: 400, height: 300 }, tile: { width: 640, height: 360 }, point: { x: 1, y: 0.5 }, want: { x: 640, y: 180 } },
  ];
  for (const c of cases) {
    const [got] = mapToTile([c.point], c.frame, c.tile);
    near(got.x, c.want.x, 'x');
    near(got.y, c.want.y, 'y');
  }
});

test('a barcode band is 12 % of the line to each side, held within 8 and 24 pixels', () => {
  const cases: [number, number][] = [
    [10, 8],
    [100, 12],
    [150, 18],
    [500, 24],
  ];
  for (const [length, half] of cases) {
    const band = bandAround({ x: 0, y: 0 }, { x: length, y: 0 });
    assert.equal(band.length, 4);
    near(Math.abs(band[0].y - band[3].y) / 2, half, `length ${length}`);
    near(band[1].x, length, 'end');
  }
});

test('QR finder patterns: the right-angle corner and its parallelogram, pushed out and ordered by angle', () => {
  // Corner at (100,100); finders at (200,100) and (100,200), given in any order.
  for (const order of [[0, 1, 2], [1, 0, 2], [2, 1, 0]]) {
    const finders = [{ x: 100, y: 100 }, { x: 200, y: 100 }, { x: 100, y: 200 }];
    const quad = quadAround(order.map((i) => finders[i]));
    assert.equal(quad.length, 4);
    // Centre (150,150); each corner at distance 50√2 is pushed by 1.18 + 4/(50√2).
    const distance = 50 * Math.SQRT2;
    const reach = distance * (1.18 + 4 / distance);
    for (const p of quad) near(Math.hypot(p.x - 150, p.y - 150), reach, 'pushed out');
    const angles = quad.map((p) => Math.atan2(p.y - 150, p.x - 150));
    assert.deepEqual(angles, [...angles].sort((a, b) => a - b));
    // The fourth corner (200,200) is among them, pushed along its diagonal.
    assert.ok(quad.some((p) => p.x > 200 && p.y > 200));
  }
});

test('one point draws nothing, two a band, three or more a quadrilateral', () => {
  assert.equal(outlineFor([{ x: 1, y: 1 }]).length, 0);
  assert.equal(outlineFor([{ x: 1, y: 1 }, { x: 50, y: 1 }]).length, 4);
  assert.equal(outlineFor([{ x: 0, y: 0 }, { x: 50, y: 0 }, { x: 0, y: 50 }, { x: 60, y: 60 }]).length, 4);
});

test('overlay sizes follow the tile width over 640 within 0.55 and 1; the label goes above when no room is below', () => {
  const cases: [number, number][] = [
    [200, 0.55],
    [352, 0.55],
    [480, 0.75],
    [640, 1],
    [1920, 1],
  ];
  for (const [width, want] of cases) near(overlayScale(width), want, String(width));
  const outline = [{ x: 10, y: 10 }, { x: 50, y: 10 }, { x: 50, y: 50 }, { x: 10, y: 50 }];
  assert.equal(labelPosition(outline, 200, 20, 4).above, false);
  assert.equal(labelPosition(outline, 60, 20, 4).above, true);
});

test('a saved picture-in-picture box is held within its bounds; inactive or without width it takes the default', () => {
  const cases = [
    { saved: { fePipX: 0.1, fePipY: 0.1, fePipWidth: 0.3 }, active: true, want: { x: 0.1, y: 0.1, width: 0.3 } },
    { saved: { fePipX: 0.1, fePipY: 0.1, fePipWidth: 0.9 }, active: true, want: { x: 0.1, y: 0.1, width: 0.48 } },
    { saved: { fePipX: 0.9, fePipY: 0.95, fePipWidth: 0.1 }, active: true, want: { x: 0.82, y: 0.9, width: 0.18 } },
    { saved: { fePipX: -1, fePipY: -1, fePipWidth: 0.2 }, active: true, want: { x: 0, y: 0, width: 0.2 } },
    { saved: { fePipX: 0.1, fePipY: 0.1, fePipWidth: 0 }, active: true, want: defaultPip },
    { saved: { fePipX: 0.1, fePipY: 0.1, fePipWidth: -1 }, active: true, want: defaultPip },
    { saved: { fePipX: 0.1, fePipY: 0.1, fePipWidth: 0.3 }, active: false, want: defaultPip },
  ];
  for (const c of cases) {
    const got = pipFromSaved(c.saved, c.active);
    for (const key of ['x', 'y', 'width'] as const) near(got[key], c.want[key], `${JSON.stringify(c.saved)} ${key}`);
  }
});

test('moving keeps the box inside the card; resizing keeps the opposite corner and the width bounds', () => {
  const aspect = 16 / 9;
  const moved = movePip({ x: 0.5, y: 0.5, width: 0.3 }, 1, 1, aspect);
  near(moved.x, 0.7, 'x');
  near(moved.y, 1 - pipHeight(0.3, aspect), 'y');
  const start = { x: 0.2, y: 0.2, width: 0.3 };
  const bigger = resizePip(start, 'bottom-right', { x: 0.6, y: 0.6 }, aspect);
  near(bigger.x, 0.2, 'anchor x');
  near(bigger.y, 0.2, 'anchor y');
  near(bigger.width, 0.4, 'width');
  near(resizePip(start, 'bottom-right', { x: 2, y: 2 }, aspect).width, 0.48, 'max');
  near(resizePip(start, 'bottom-right', { x: 0.21, y: 0.21 }, aspect).width, 0.18, 'min');
  const fromTopLeft = resizePip(start, 'top-left', { x: 0.1, y: 0 }, aspect);
  near(fromTopLeft.x + fromTopLeft.width, 0.5, 'right edge stays');
  near(fromTopLeft.y + pipHeight(fromTopLeft.width, aspect), 0.2 + pipHeight(0.3, aspect), 'bottom edge stays');
  // Near the right edge the room left caps the width below 0.48.
  near(resizePip({ x: 0.7, y: 0.1, width: 0.2 }, 'bottom-right', { x: 5, y: 0.2 }, aspect).width, 0.3, 'room');
});
