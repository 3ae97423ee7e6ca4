import assert from 'node:assert/strict';
import { test } from 'node:test';
import { notesLine, type NotesResult } from '../../src/order/order-notes';

test('a failed notes read shows its message, else the screen text; never "no note yet"', () => {
  const note = { id: 'n1', note: 'Gói kỹ', createTime: 1700000000, userName: 'Lan' };
  const cases: [string, NotesResult, ReturnType<typeof notesLine>][] = [
    ['notes', { ok: true, notes: [note, { ...note, id: 'n2', note: 'older' }] }, { kind: 'note', note }],
    ['no notes', { ok: true, notes: [] }, { kind: 'empty' }],
    ['refused with a message', { ok: false, message: 'organization not found' }, { kind: 'failed', text: 'organization not found' }],
    ['refused without one', { ok: false, message: '' }, { kind: 'failed', text: 'Không tải được ghi chú' }],
    ['a blank message', { ok: false, message: '  ' }, { kind: 'failed', text: 'Không tải được ghi chú' }],
  ];
  for (const [name, result, want] of cases) assert.deepEqual(notesLine(result, 'Không tải được ghi chú'), want, name);
});
