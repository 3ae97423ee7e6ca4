import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isDraft, readStation } from '../../src/state/station';
import { listAfterCameraDeleted } from '../../src/state/station-list';
import {
  allSelected,
  asPickerFilter,
  checkCameraName,
  dahuaAddress,
  lastNumberRange,
  maskAddresses,
  orderBatchResults,
  rtspFromParts,
  rtspParts,
  rtspProblem,
  selectAllDevices,
  toggleDevice,
  webcamsInOrder,
  type BatchResult,
  type DahuaDevice,
} from '../../src/cameras/camera-rules';

test('RTSP addresses are checked before any request: given, no white space, rtsp: with a host', () => {
  const cases: [string, 'required' | 'invalid' | null][] = [
    ['', 'required'],
    ['   ', 'required'],
    ['rtsp://admin:pw@192.168.1.10:554/cam/realmonitor?channel=1&subtype=0', null],
    ['  rtsp://10.0.0.2/live  ', null],
    ['rtsp://10.0.0.2/live stream', 'invalid'],
    ['rtsp://admin:p w@10.0.0.2/live', 'invalid'],
    ['http://10.0.0.2/live', 'invalid'],
    ['rtsp:///live', 'invalid'],
    ['10.0.0.2:554/live', 'invalid'],
  ];
  for (const [address, want] of cases) assert.equal(rtspProblem(address), want, address);
});

test('camera names: trimmed, required, at most 15 characters, unchanged not saved', () => {
  const cases: [string, string, ReturnType<typeof checkCameraName>][] = [
    ['  Cổng  ', 'Old', { ok: true, name: 'Cổng' }],
    ['   ', 'Old', { ok: false, reason: 'empty' }],
    ['123456789012345', 'Old', { ok: true, name: '123456789012345' }],
    ['1234567890123456', 'Old', { ok: false, reason: 'tooLong' }],
    ['Old ', 'Old', { ok: false, reason: 'unchanged' }],
  ];
  for (const [typed, current, want] of cases) assert.deepEqual(checkCameraName(typed, current), want, typed);
  assert.equal(asPickerFilter('webcam'), 'webcam');
  assert.equal(asPickerFilter('ip'), 'all');
  assert.equal(asPickerFilter(null), 'all');
});

test('the quick editor splits an address into user, password and IP and puts it back encoded', () => {
  const cases: [string, { user: string; password: string; host: string; rest: string } | null][] = [
    ['rtsp://admin:p%40ss@192.168.1.10:554/cam?x=1', { user: 'admin', password: 'p@ss', host: '192.168.1.10', rest: ':554/cam?x=1' }],
    ['rtsp://10.0.0.3/live', { user: '', password: '', host: '10.0.0.3', rest: '/live' }],
    ['rtsp://user@10.0.0.4:8554/x', { user: 'user', password: '', host: '10.0.0.4', rest: ':8554/x' }],
    ['rtsp://u:pw@[fe80::1]:554/x', { user: 'u', password: 'pw', host: '[fe80::1]', rest: ':554/x' }],
    ['http://10.0.0.3/live', null],
  ];
  for (const [address, want] of cases) assert.deepEqual(rtspParts(address), want, address);
  const parts = rtspParts('rtsp://admin:old@192.168.1.10:554/cam')!;
  assert.equal(rtspFromParts({ ...parts, password: 'n:w@/#' }), 'rtsp://admin:n%3Aw%40%2F%23@192.168.1.10:554/cam');
  assert.equal(rtspFromParts({ ...parts, user: '', password: 'ignored' }), 'rtsp://192.168.1.10:554/cam');
  assert.equal(rtspFromParts({ ...parts, password: '' }), 'rtsp://admin@192.168.1.10:554/cam');
  assert.deepEqual(lastNumberRange('192.168.1.10'), [10, 12]);
  assert.equal(lastNumberRange('camera.local'), null);
});

test('a scanned Dahua camera\'s address: user and password encoded; no user, no login part', () => {
  assert.equal(dahuaAddress('admin', 'a@b:c', '192.168.1.64'), 'rtsp://admin:a%40b%3Ac@192.168.1.64:554/cam/realmonitor?channel=1&subtype=0');
  assert.equal(dahuaAddress('', 'secret', '192.168.1.64'), 'rtsp://192.168.1.64:554/cam/realmonitor?channel=1&subtype=0');
  assert.equal(maskAddresses('cannot reach rtsp://admin:s3cret@10.0.0.2:554/x and rtsp://u:p@h/y'), 'cannot reach rtsp://admin:***@10.0.0.2:554/x and rtsp://u:***@h/y');
});

test('scanned devices already added can be chosen neither by their box nor by "select all"', () => {
  const device = (ip: string, exists = false): DahuaDevice => ({ ip, mac: '', serialNumber: '', service: 'Dahua-U', exists });
  const devices = [device('10.0.0.2'), device('10.0.0.3', true), device('10.0.0.4')];
  let selected = selectAllDevices(new Set(), devices);
  assert.deepEqual([...selected].sort(), ['10.0.0.2', '10.0.0.4']);
  assert.equal(allSelected(selected, devices), true);
  assert.deepEqual([...toggleDevice(selected, devices[1])].sort(), ['10.0.0.2', '10.0.0.4']);
  selected = selectAllDevices(selected, devices);
  assert.equal(selected.size, 0);
  selected = toggleDevice(selected, devices[0]);
  assert.equal(allSelected(selected, devices), false);
  assert.deepEqual([...selectAllDevices(selected, devices)].sort(), ['10.0.0.2', '10.0.0.4']);
  assert.equal(allSelected(new Set(), [device('10.0.0.9', true)]), false);
});

test('batch results: successes first, then other errors, then connection errors, each in scan order', () => {
  const result = (ip: string, status: 'success' | 'error', errorKind: 'connection' | '' = ''): BatchResult => ({ ip, status, message: '', errorKind });
  const scanned = ['a', 'b', 'c', 'd', 'e'];
  const ordered = orderBatchResults([result('a', 'error', 'connection'), result('b', 'success'), result('c', 'error'), result('d', 'success'), result('e', 'error', 'connection')], scanned);
  assert.deepEqual(ordered.map((r) => r.ip), ['b', 'd', 'c', 'a', 'e']);
});

test('webcams not added yet come first, otherwise in the program\'s order', () => {
  const webcam = (value: string, exists: boolean) => ({ name: value, value, thumbnailUrl: '', isBusy: false, exists });
  const ordered = webcamsInOrder([webcam('a', true), webcam('b', false), webcam('c', true), webcam('d', false)]);
  assert.deepEqual(ordered.map((w) => w.value), ['b', 'd', 'a', 'c']);
});

test('a deleted camera leaves every station; stations deleted with it stay as drafts', () => {
  const stations = [
    readStation({ id: 'loc_1', name: 'A', primaryCameraId: 'cam_1', cameraIds: ['cam_1'], isActive: true, previews: [{ cameraId: 'cam_1' }] })!,
    readStation({ id: 'loc_2', name: 'B', primaryCameraId: 'cam_2', qrcodeCameraId: 'cam_1', cameraIds: ['cam_2', 'cam_1'] })!,
    readStation({ id: 'loc_3', name: 'C', primaryCameraId: 'cam_3', cameraIds: ['cam_3'] })!,
  ];
  const named = listAfterCameraDeleted(stations, 'cam_1', ['loc_1']);
  assert.ok(isDraft(named[0]));
  assert.equal(named[0].name, 'A');
  assert.equal(named[0].isActive, false);
  assert.deepEqual(named[0].cameraIds, []);
  assert.deepEqual(named[0].previews, []);
  assert.deepEqual([named[1].id, named[1].primaryCameraId, named[1].qrcodeCameraId, named[1].cameraIds], ['loc_2', 'cam_2', '', ['cam_2']]);
  assert.equal(named[2], stations[2]);
  // Without the program's list: saved stations left without any camera.
  const guessed = listAfterCameraDeleted(stations, 'cam_1', null);
  assert.ok(isDraft(guessed[0]));
  assert.equal(guessed[1].id, 'loc_2');
  const notNamed = listAfterCameraDeleted(stations, 'cam_1', []);
  assert.equal(notNamed[0].id, 'loc_1');
});
