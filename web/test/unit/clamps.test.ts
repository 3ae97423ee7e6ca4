import assert from 'node:assert/strict';
import { test } from 'node:test';
import { applyToolsLine, endToolsStream, initialToolsCheck, type ToolsCheckState } from '../../src/app/tools-check';
import { applySavedSplitters, splitterSaveBody, splitterStore } from '../../src/app/splitters';
import { RestartWatch } from '../../src/update/update-store';

test('saved splitters are held within 48..78 and 34..76 per cent; missing or never saved (0) ones take 66 and 56', () => {
  const cases: [Record<string, unknown>, { vertical: number; horizontal: number }][] = [
    [{}, { vertical: 66, horizontal: 56 }],
    [{ verticalSplitter: 60, horizontalSplitter: 40 }, { vertical: 60, horizontal: 40 }],
    [{ verticalSplitter: 10, horizontalSplitter: 99 }, { vertical: 48, horizontal: 76 }],
    [{ verticalSplitter: 90, horizontalSplitter: 20 }, { vertical: 78, horizontal: 34 }],
    [{ verticalSplitter: 0, horizontalSplitter: 0 }, { vertical: 66, horizontal: 56 }],
    [{ verticalSplitter: '70', horizontalSplitter: null }, { vertical: 66, horizontal: 56 }],
  ];
  for (const [settings, want] of cases) {
    applySavedSplitters(settings);
    assert.deepEqual(splitterStore.get(), want, JSON.stringify(settings));
  }
  assert.deepEqual(splitterSaveBody({ vertical: 66, horizontal: 56 }, { vertical: 70.4, horizontal: 56.2 }), { verticalSplitter: 70 });
  assert.deepEqual(splitterSaveBody({ vertical: 66, horizontal: 56 }, { vertical: 60, horizontal: 40 }), { verticalSplitter: 60, horizontalSplitter: 40 });
  assert.equal(splitterSaveBody({ vertical: 66, horizontal: 56 }, { vertical: 66.3, horizontal: 55.8 }), null);
});

test('tools check lines: percentages held within 0..100, tasks shown, the check ends only on ok, success or error', () => {
  const run = (lines: Record<string, unknown>[]): ToolsCheckState => lines.reduce(applyToolsLine, initialToolsCheck);
  const cases: { name: string; lines: Record<string, unknown>[]; want: Partial<ToolsCheckState> }[] = [
    { name: 'rounded', lines: [{ status: 'downloading', progress: 41.6 }], want: { phase: 'checking', percent: 42 } },
    { name: 'above 100', lines: [{ progress: 140 }], want: { percent: 100 } },
    { name: 'below 0', lines: [{ progress: -5 }], want: { percent: 0 } },
    { name: 'task', lines: [{ taskIndex: 1, taskTotal: 2 }], want: { task: { current: 1, total: 2 } } },
    { name: 'task without total', lines: [{ taskIndex: 1, taskTotal: 0 }], want: { task: null } },
    { name: 'ok', lines: [{ status: 'ok', message: 'libs are up to date' }], want: { phase: 'ok', percent: 100 } },
    { name: 'success', lines: [{ progress: 30 }, { status: 'success' }], want: { phase: 'ok', percent: 100 } },
    { name: 'error', lines: [{ status: 'error', message: 'download failed' }], want: { phase: 'failed', error: 'download failed' } },
    { name: 'false', lines: [{ status: false }], want: { phase: 'failed', error: null } },
    { name: 'nothing after the end', lines: [{ status: 'ok' }, { status: 'error', message: 'late' }], want: { phase: 'ok' } },
  ];
  for (const c of cases) {
    const got = run(c.lines);
    for (const [key, value] of Object.entries(c.want)) assert.deepEqual(got[key as keyof ToolsCheckState], value, `${c.name}: ${key}`);
  }
  assert.equal(endToolsStream(run([{ progress: 50 }])).phase, 'failed');
  assert.equal(endToolsStream(run([{ status: 'ok' }])).phase, 'ok');
});

test('restart polling reloads on the offered version, or on a known version after the program was down; gives up after 40', () => {
  const cases: { name: string; answers: (string | null)[]; want: string[] }[] = [
    { name: 'offered version at once', answers: ['2.0.0'], want: ['reload'] },
    { name: 'old version, then new', answers: ['1.0.0', '1.0.0', '2.0.0'], want: ['wait', 'wait', 'reload'] },
    { name: 'down, then any known version', answers: [null, null, '1.9.0'], want: ['wait', 'wait', 'reload'] },
    { name: 'down, then unknown', answers: [null, 'unknown', 'unknown'], want: ['wait', 'wait', 'wait'] },
    { name: 'running old version throughout', answers: Array(40).fill('1.0.0'), want: [...Array(39).fill('wait'), 'give-up'] },
  ];
  for (const c of cases) {
    const watch = new RestartWatch('2.0.0');
    assert.deepEqual(c.answers.map((answer) => watch.answer(answer)), c.want, c.name);
  }
});
