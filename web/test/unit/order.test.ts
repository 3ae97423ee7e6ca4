import assert from 'node:assert/strict';
import { test } from 'node:test';
import { formatNoteTime, formatPrice, isCssColour, noteTimeMs, orderStatusColour, orderStatusLabel } from '../../src/order/order-format';
import { notesFromReply } from '../../src/order/order-notes';
import { loadingState, nextOrderState, type OrderState } from '../../src/order/order-store';
import { isFollowed, pruneFilter, toggleStation } from '../../src/order/station-filter';

test('order status labels in both languages; unknown values with spaces, none as "-"', () => {
  const cases: [unknown, string, string][] = [
    ['CANCELLED', 'Đã hủy', 'Cancelled'],
    ['REQUEST_CANCEL', 'Yêu cầu hủy', 'Cancel requested'],
    ['IN_CANCEL', 'Đang hủy', 'Cancelling'],
    ['LOGISTICS_REQUEST_CREATED', 'Chờ đóng gói', 'Ready to pack'],
    ['LOGISTICS_PACKAGED', 'Đã đóng gói', 'Packed'],
    ['LOGISTICS_PICKUP_DONE', 'Đã lấy hàng', 'Picked up'],
    ['LOGISTICS_DELIVERING', 'Đang giao', 'Delivering'],
    ['LOGISTICS_DELIVERY_DONE', 'Đã giao', 'Delivered'],
    ['LOGISTICS_RETURNING', 'Đang hoàn', 'Returning'],
    ['LOGISTICS_RETURN_PACKAGE_RECEIVED', 'Đã nhận hàng hoàn', 'Return received'],
    ['UNCONFIRMED', 'Chưa xác nhận', 'Unconfirmed'],
    ['READY_TO_PACK', 'Chờ đóng gói', 'Ready to pack'],
    ['PICKED', 'Đã lấy hàng', 'Picked'],
    ['PACKED', 'Đã đóng gói', 'Packed'],
    ['TO_CONFIRM_RECEIVE', 'TO CONFIRM RECEIVE', 'TO CONFIRM RECEIVE'],
    ['', '-', '-'],
    [undefined, '-', '-'],
  ];
  for (const [status, vi, en] of cases) {
    assert.equal(orderStatusLabel(status, 'vi'), vi, `${status} vi`);
    assert.equal(orderStatusLabel(status, 'en'), en, `${status} en`);
  }
});

test('status colours: a valid own colour wins; cancelled states are red; anything else has none', () => {
  const cases: [string, unknown, string | null][] = [
    ['IN_CANCEL', undefined, 'red'],
    ['CANCELLED', '', 'red'],
    ['REQUEST_CANCEL', 'not a colour', 'red'],
    ['IN_CANCEL', '#16a34a', '#16a34a'],
    ['IN_CANCEL', ' SeaGreen ', 'SeaGreen'],
    ['READY_TO_PACK', '#abc', '#abc'],
    ['READY_TO_PACK', undefined, null],
    ['READY_TO_PACK', 'red;background:url(x)', null],
    ['READY_TO_PACK', 'expression(alert(1))', null],
    ['READY_TO_PACK', 'rgb(1,2,3)', null],
    ['READY_TO_PACK', '#12345', null],
    ['PACKED', 'inherit', null],
  ];
  for (const [status, own, want] of cases) assert.equal(orderStatusColour(status, own), want, `${status} ${own}`);
  assert.equal(isCssColour('#AABBCCDD'), true);
  assert.equal(isCssColour(7), false);
});

test('note times below 10,000,000,000 are seconds, others milliseconds; shown as date and 24-hour time', () => {
  const cases: [unknown, number | null][] = [
    [1700000000, 1700000000000],
    [1700000000000, 1700000000000],
    ['1700000000', 1700000000000],
    [9999999999, 9999999999000],
    [10000000000, 10000000000],
    [0, null],
    ['soon', null],
    [null, null],
  ];
  for (const [value, want] of cases) assert.equal(noteTimeMs(value), want, String(value));
  const at = new Date(1700000000000);
  const two = (n: number) => String(n).padStart(2, '0');
  const shown = formatNoteTime(1700000000, 'en');
  assert.ok(shown.includes(`${two(at.getDate())}/${two(at.getMonth() + 1)}/${at.getFullYear()}`), shown);
  assert.ok(shown.includes(`${two(at.getHours())}:${two(at.getMinutes())}`), shown);
  assert.equal(formatNoteTime(1700000000, 'vi'), formatNoteTime(1700000000000, 'vi'));
  assert.equal(formatNoteTime(undefined, 'vi'), '');
});

test('prices: numbers in the language\'s grouping followed by " ₫"; text as it is', () => {
  assert.equal(formatPrice(1250000, 'vi'), '1.250.000 ₫');
  assert.equal(formatPrice(1250000, 'en'), '1,250,000 ₫');
  assert.equal(formatPrice('120k', 'vi'), '120k');
  assert.equal(formatPrice(undefined, 'vi'), '');
});

test('station filter: unticking from none, ticking the last one back, unticking all', () => {
  const all = ['a', 'b', 'c'];
  const cases: [string, string[] | null, string, string[] | null][] = [
    ['untick from no filter follows the others', null, 'b', ['a', 'c']],
    ['untick one more', ['a', 'c'], 'a', ['c']],
    ['untick the last ticked leaves an empty filter', ['c'], 'c', []],
    ['tick from an empty filter', [], 'a', ['a']],
    ['tick the last missing one drops the filter', ['a', 'c'], 'b', null],
  ];
  for (const [name, filter, id, want] of cases) assert.deepEqual(toggleStation(filter, all, id), want, name);
  assert.equal(isFollowed(null, 'a'), true);
  assert.equal(isFollowed([], 'a'), false);
  assert.equal(isFollowed(['a'], 'a'), true);
});

test('stations gone from the board leave the filter; the filter goes when nothing or everything is left', () => {
  const cases: [string, string[] | null, string[], string[] | null][] = [
    ['no filter stays', null, ['a'], null],
    ['nothing gone: unchanged', ['a'], ['a', 'b'], ['a']],
    ['empty filter stays', [], ['a', 'b'], []],
    ['a gone, b kept', ['a', 'b'], ['b', 'c'], ['b']],
    ['all of it gone', ['x'], ['a', 'b'], null],
    ['everything left is followed', ['a', 'x'], ['a'], null],
  ];
  for (const [name, filter, ids, want] of cases) assert.deepEqual(pruneFilter(filter, ids), want, name);
  const same = ['a'];
  assert.equal(pruneFilter(same, ['a', 'b']), same, 'unchanged filters are the same value');
});

test('order notes come from "items" under "data" or at the top', () => {
  const note = { id: 7, note: 'fragile', createTime: 1700000000, userName: 'Lan' };
  const want = [{ id: '7', note: 'fragile', createTime: 1700000000, userName: 'Lan' }];
  assert.deepEqual(notesFromReply({ code: 'SUCCESS', data: { items: [note] } }), want);
  assert.deepEqual(notesFromReply({ items: [note, null, 'x'] }), want);
  assert.deepEqual(notesFromReply({ data: [note] }), want);
  assert.deepEqual(notesFromReply(null), []);
});

test('a recording start shows loading, but never over the order already shown for the same code and station', () => {
  const idle: OrderState = { order: null, status: 'idle', scanCode: '', errorReason: '', locationId: '' };
  const shown = nextOrderState(idle, { locationId: 'loc_1', code: 'ORD-1', success: true, originalData: { id: 41 } });
  assert.equal(shown.status, 'found');
  const loading = loadingState(idle, 'ORD-1', 'loc_1');
  const cases: [string, OrderState, string, string, OrderState['status']][] = [
    ['nothing shown yet', idle, 'ORD-1', 'loc_1', 'loading'],
    ['the order of this scan stays', shown, 'ORD-1', 'loc_1', 'found'],
    ['a new code loads', shown, 'ORD-2', 'loc_1', 'loading'],
    ['the same code at another station loads', shown, 'ORD-1', 'loc_2', 'loading'],
  ];
  for (const [name, current, code, locationId, want] of cases) {
    const next = loadingState(current, code, locationId);
    assert.equal(next.status, want, name);
    if (want === 'loading') assert.deepEqual(next, { order: null, status: 'loading', scanCode: code, errorReason: '', locationId }, name);
  }
  assert.equal(loadingState(shown, 'ORD-1', 'loc_1'), shown, 'the shown order is kept as it is');
  assert.equal(loadingState(loading, 'ORD-1', 'loc_1'), loading, 'loading again for the same scan changes nothing');
});
