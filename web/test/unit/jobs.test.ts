import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { EventJob } from '../../src/state/event-job';
import { rowOffsets, visibleRange } from '../../src/ui/virtual-rows';
import { elapsedSeconds, formatFileSize, jobStatusLabel, newestFirst, startParts, uploadPercent } from '../../src/jobs/job-format';
import { minutesAndSeconds } from '../../src/ui/duration-text';
import { changedWithin, nextJobRows } from '../../src/jobs/job-rows';

const job = (extra: Partial<EventJob>): EventJob => ({ proofId: 'p', locationId: 'loc_1', ...extra });

test('file sizes: none for 0 or less, whole bytes below 1 KB, KB below 1 MB, else MB, one decimal', () => {
  const cases: [number | undefined, string][] = [
    [undefined, ''],
    [0, ''],
    [-5, ''],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1048576 + 104858, '5.1 MB'],
  ];
  for (const [bytes, want] of cases) assert.equal(formatFileSize(bytes), want, String(bytes));
});

test('status labels in both languages with their colours; an unknown status reads with spaces, in grey', () => {
  const cases: [string | undefined, string, string, string][] = [
    ['RECORDING', 'Đang ghi', 'Recording', 'blue'],
    ['WAITING_POST_RECORD', 'Chờ ghi sau', 'Post-recording', 'amber'],
    ['WAITING_DISK_FLUSH', 'Chờ lưu đĩa', 'Saving', 'amber'],
    ['EXTRACTING', 'Đang trích xuất', 'Extracting', 'amber'],
    ['UPLOADING', 'Đang tải lên', 'Uploading', 'amber'],
    ['DOWNLOADING', 'Đang tải xuống', 'Downloading', 'grey'],
    ['TRANSCODING', 'Đang chuyển mã', 'Transcoding', 'grey'],
    ['TRANSCODED', 'Đã chuyển mã', 'Transcoded', 'green'],
    ['UPLOADED', 'Đã tải lên', 'Uploaded', 'green'],
    ['SUCCESS', 'Hoàn tất', 'Completed', 'green'],
    ['ERROR', 'Lỗi', 'Error', 'red'],
    ['CANCELLED', 'Đã hủy', 'Cancelled', 'red'],
    ['SOMETHING_NEW_HERE', 'SOMETHING NEW HERE', 'SOMETHING NEW HERE', 'grey'],
    [undefined, '', '', 'grey'],
  ];
  for (const [status, vi, en, colour] of cases) {
    assert.deepEqual(jobStatusLabel(status, 'vi'), { text: vi, colour }, `${status} vi`);
    assert.deepEqual(jobStatusLabel(status, 'en'), { text: en, colour }, `${status} en`);
  }
});

test('elapsed time: the duration when above 0, the running time while recording, else end minus start', () => {
  const now = Date.parse('2025-01-01T10:05:00Z');
  const cases: [string, Partial<EventJob>, number][] = [
    ['duration wins', { status: 'SUCCESS', duration: 75.4, startTime: '2025-01-01T10:00:00Z', endTime: '2025-01-01T10:10:00Z' }, 75],
    ['recording counts to now', { status: 'RECORDING', startTime: '2025-01-01T10:03:30Z', endTime: '0001-01-01T00:00:00Z' }, 90],
    ['recording ignores a zero duration', { status: 'RECORDING', duration: 0, startTime: '2025-01-01T10:04:00Z' }, 60],
    ['finished: end minus start', { status: 'UPLOADING', startTime: '2025-01-01T10:00:00Z', endTime: '2025-01-01T10:02:05Z' }, 125],
    ['finished without an end', { status: 'EXTRACTING', startTime: '2025-01-01T10:00:00Z', endTime: '0001-01-01T00:00:00Z' }, 0],
    ['no start', { status: 'ERROR' }, 0],
  ];
  for (const [name, extra, want] of cases) assert.equal(elapsedSeconds(job(extra), now), want, name);
  assert.equal(minutesAndSeconds(0), '00:00');
  assert.equal(minutesAndSeconds(125), '02:05');
  assert.equal(minutesAndSeconds(3725), '62:05');
});

test('the upload percentage shows only while uploading and strictly between 0 and 100', () => {
  const cases: [Partial<EventJob>, number | null][] = [
    [{ status: 'UPLOADING', progress: 42.4 }, 42],
    [{ status: 'UPLOADING', progress: 0 }, null],
    [{ status: 'UPLOADING', progress: 100 }, null],
    [{ status: 'UPLOADING' }, null],
    [{ status: 'EXTRACTING', progress: 50 }, null],
  ];
  for (const [extra, want] of cases) assert.equal(uploadPercent(job(extra)), want, JSON.stringify(extra));
});

test('rows are newest scan first; the start reads as time and date', () => {
  const ordered = newestFirst([job({ proofId: 'a', unixNano: 2 }), job({ proofId: 'b', unixNano: 30 }), job({ proofId: 'c' }), job({ proofId: 'd', unixNano: 5 })]);
  assert.deepEqual(ordered.map((j) => j.proofId), ['b', 'd', 'a', 'c']);
  const local = new Date(2025, 2, 7, 9, 4, 5);
  assert.deepEqual(startParts(local.toISOString()), { time: '09:04:05', date: '07/03/2025' });
  assert.deepEqual(startParts('0001-01-01T00:00:00Z'), { time: '', date: '' });
});

test('a long list draws only the rows in view and a few around them', () => {
  const { tops, total } = rowOffsets([64, 80, 64, 64, 80, 64, 64, 64, 64, 64]);
  assert.deepEqual(tops.slice(0, 6), [0, 64, 144, 208, 272, 352]);
  assert.equal(total, 672);
  const cases: [string, number, number, number, [number, number]][] = [
    ['top of the list', 0, 150, 0, [0, 3]],
    ['a row cut at the top still counts', 100, 50, 0, [1, 3]],
    ['overscan on both sides, held to the list', 208, 64, 2, [1, 6]],
    ['scrolled past the end keeps the last row', 1000, 200, 1, [8, 10]],
    ['the whole list in view', 0, 5000, 3, [0, 10]],
  ];
  for (const [name, scrollTop, viewHeight, overscan, want] of cases) assert.deepEqual(visibleRange(tops, total, scrollTop, viewHeight, overscan), want, name);
  assert.deepEqual(visibleRange([], 0, 0, 100, 3), [0, 0]);
});

test('rows carried to the next job list: a job updated in place keeps its row and is named; any other change lays the rows out anew', () => {
  const listed = (jobs: EventJob[]) => new Map(jobs.map((j) => [j.proofId, j]));
  const start = [job({ proofId: 'a', unixNano: 1 }), job({ proofId: 'b', unixNano: 3 }), job({ proofId: 'c', unixNano: 3 }), job({ proofId: 'd', unixNano: 2 })];
  const previous = nextJobRows(null, listed(start));
  assert.equal(previous.changed, null);
  const swap = (proofId: string, extra: Partial<EventJob>) => start.map((j) => (j.proofId === proofId ? { ...j, ...extra } : j));
  const cases: [string, EventJob[], number[] | null][] = [
    ['nothing changed', start, []],
    ['progress of one job', swap('c', { status: 'UPLOADING', progress: 40 }), [1]],
    ['two jobs, both in place', swap('d', { progress: 5 }).map((j) => (j.proofId === 'a' ? { ...j, status: 'SUCCESS' } : j)), [3, 2]],
    ['a new job', [...start, job({ proofId: 'e', unixNano: 9 })], null],
    ['a job gone and another come', [...start.slice(0, 3), job({ proofId: 'e', unixNano: 2 })], null],
    ['a new scan time', swap('a', { unixNano: 7 }), null],
    ['an error makes the row taller', swap('b', { error: 'disk full' }), null],
    ['ties in scan time in another order', [start[0], start[2], start[1], start[3]], null],
  ];
  for (const [name, jobs, changed] of cases) {
    const next = nextJobRows(previous, listed(jobs));
    assert.deepEqual(next.changed, changed, name);
    assert.deepEqual(next.rows, newestFirst(listed(jobs).values()), name);
    assert.deepEqual(next.heights, next.rows.map((j) => (j.error ? 80 : 64)), name);
    if (changed !== null) assert.equal(next.heights, previous.heights, name);
  }
  assert.deepEqual(previous.rows.map((j) => j.proofId), ['b', 'c', 'd', 'a'], 'the previous rows stay as they were');

  const updated = nextJobRows(previous, listed(swap('d', { progress: 5 })));
  const windows: [number, number, boolean][] = [[0, 2, false], [2, 3, true], [3, 4, false], [0, 4, true]];
  for (const [first, end, want] of windows) assert.equal(changedWithin(updated, first, end), want, `${first}-${end}`);
  assert.equal(changedWithin(nextJobRows(null, listed(start)), 0, 0), true, 'rows laid out anew draw again');
});
