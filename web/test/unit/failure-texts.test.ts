import assert from 'node:assert/strict';
import { test } from 'node:test';
import { accountLabel, shownAccount, type SessionState } from '../../src/app/session';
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

test('a signed-in session without an account name reads as the connected device', () => {
  const cases: [string, unknown, SessionState['status'], string, string][] = [
    ['display name first', { displayName: 'Lan', name: 'lan', email: 'lan@shop.vn' }, 'signedIn', 'vi', 'Lan'],
    ['then the email', { displayName: ' ', email: 'lan@shop.vn' }, 'signedIn', 'en', 'lan@shop.vn'],
    ['restored by a refresh without an account', { deviceId: 'device-1' }, 'signedIn', 'vi', 'Thiết bị đã kết nối'],
    ['no reply body at all', null, 'signedIn', 'en', 'Connected device'],
    ['signed out', null, 'signedOut', 'vi', ''],
  ];
  for (const [name, data, status, language, want] of cases) {
    assert.equal(shownAccount({ status, label: accountLabel(data) }, language as 'vi' | 'en'), want, name);
  }
});
