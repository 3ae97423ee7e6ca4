import assert from 'node:assert/strict';
import { test } from 'node:test';
import { encodeWav, formatClock, sampleToInt16, shownDuration } from '../../src/board/wav';

test('samples are clipped to -1..1 and scaled by 32768 below zero and 32767 above', () => {
  const cases: [number, number][] = [
    [0, 0],
    [1, 32767],
    [-1, -32768],
    [0.5, 16383],
    [-0.5, -16384],
    [2, 32767],
    [-3, -32768],
  ];
  for (const [sample, want] of cases) assert.equal(sampleToInt16(sample), want, String(sample));
});

test('a WAV file has the 44-byte PCM header and interleaved little-endian samples', () => {
  const left = new Float32Array([1, -1, 0]);
  const right = new Float32Array([0, 0.5, -0.5]);
  const view = new DataView(encodeWav([left, right], 48000));
  const text = (at: number) => String.fromCharCode(...new Uint8Array(view.buffer, at, 4));
  assert.equal(view.byteLength, 44 + 3 * 2 * 2);
  assert.equal(text(0), 'RIFF');
  assert.equal(view.getUint32(4, true), 36 + 12);
  assert.equal(text(8), 'WAVE');
  assert.equal(text(12), 'fmt ');
  assert.equal(view.getUint32(16, true), 16);
  assert.equal(view.getUint16(20, true), 1);
  assert.equal(view.getUint16(22, true), 2);
  assert.equal(view.getUint32(24, true), 48000);
  assert.equal(view.getUint32(28, true), 48000 * 4);
  assert.equal(view.getUint16(32, true), 4);
  assert.equal(view.getUint16(34, true), 16);
  assert.equal(text(36), 'data');
  assert.equal(view.getUint32(40, true), 12);
  const samples = [0, 1, 2, 3, 4, 5].map((i) => view.getInt16(44 + 2 * i, true));
  assert.deepEqual(samples, [32767, 0, -32768, 16383, 0, -16384]);
});

test('the shown duration is the elapsed seconds rounded up, within 1 and 5', () => {
  const cases: [number, number][] = [
    [0, 1],
    [200, 1],
    [1000, 1],
    [1001, 2],
    [4200, 5],
    [5000, 5],
    [7000, 5],
  ];
  for (const [ms, want] of cases) assert.equal(shownDuration(ms), want, String(ms));
  assert.equal(formatClock(5), '00:05');
  assert.equal(formatClock(75.9), '01:15');
});
