import assert from 'node:assert/strict';
import { test } from 'node:test';
import { elapsedSince, mainButton, mainButtonDisabled, manualCode } from '../../src/board/card-state';
import { changedSettings, needsDeactivation, settingsValues } from '../../src/board/settings-changes';
import { draftPrefix, isDraft, makeDraft, readStation, saveBody, stationCameraIds } from '../../src/state/station';
import {
  assignCamera,
  canAddStation,
  checkStationName,
  columnsFor,
  listAfterDelete,
  listAfterLoad,
  listAfterRefresh,
  moveStation,
  nextDraftName,
  savedOrder,
} from '../../src/state/station-list';
import { jobsFromList, runningRecording } from '../../src/state/event-job';
import { nextOrderState, passesFilter } from '../../src/order/order-store';

const saved = (id: string, extra: Record<string, unknown> = {}) => readStation({ id, name: id, ...extra })!;

test('the n-th draft is named, numbered and sounded after its place', () => {
  const draft = makeDraft(3);
  assert.ok(draft.id.startsWith(draftPrefix) && draft.id.length > draftPrefix.length + 30);
  assert.equal(draft.name, 'Bàn đóng gói 3');
  assert.equal(draft.startSound, 'loc_start_3');
  assert.equal(draft.sortOrder, 2);
  assert.equal(draft.feAutoStart, true);
  assert.equal(draft.videoType, 'packing');
  assert.deepEqual(draft.cameraIds, []);
  assert.notEqual(makeDraft(1).id, makeDraft(1).id);
});

test('stations read with defaults; an unknown video type reads as packing', () => {
  const station = readStation({ id: 'loc_1', videoType: 'weird', cameraIds: ['cam_1', 7], previews: [{ cameraId: 'cam_1', isPrimary: true }, { bad: 1 }] })!;
  assert.equal(station.videoType, 'packing');
  assert.equal(station.isActive, false);
  assert.deepEqual(station.cameraIds, ['cam_1']);
  assert.equal(station.previews.length, 1);
  assert.equal(station.fePipWidth, 0);
  assert.equal(readStation({ name: 'no id' }), null);
});

test('list rules: an empty load is one draft, refresh keeps drafts, deleting the last leaves a draft', () => {
  const loaded = listAfterLoad([]);
  assert.equal(loaded.length, 1);
  assert.equal(loaded[0].name, 'Bàn đóng gói 1');
  const draft = makeDraft(2);
  assert.deepEqual(listAfterRefresh([saved('a'), draft], [saved('b')]).map((s) => s.id), ['b', draft.id]);
  const afterDelete = listAfterDelete([saved('a')], 'a');
  assert.equal(afterDelete.length, 1);
  assert.ok(isDraft(afterDelete[0]));
  assert.deepEqual(savedOrder([saved('a'), draft, saved('b')]), ['a', 'b']);
});

test('at most 10 stations; the proposed name counts on from the board', () => {
  assert.equal(canAddStation(9), true);
  assert.equal(canAddStation(10), false);
  assert.equal(nextDraftName(9), 'Bàn đóng gói 10');
});

test('columns: 1 for one station, 2 up to 4, 3 up to 9, 4 beyond', () => {
  const cases: [number, number][] = [[1, 1], [2, 2], [4, 2], [5, 3], [9, 3], [10, 4]];
  for (const [count, want] of cases) assert.equal(columnsFor(count), want, String(count));
});

test('reordering moves one card and leaves the rest in order', () => {
  const list = ['a', 'b', 'c', 'd'].map((id) => saved(id));
  assert.deepEqual(moveStation(list, 0, 2).map((s) => s.id), ['b', 'c', 'a', 'd']);
  assert.deepEqual(moveStation(list, 3, 0).map((s) => s.id), ['d', 'a', 'b', 'c']);
  assert.equal(moveStation(list, 1, 1), list);
  assert.equal(moveStation(list, 1, 9), list);
});

test('camera roles: the picker answer for main or tracking', () => {
  const cases: { name: string; main: string; tracking: string; role: 'main' | 'tracking'; pick: string; want: [string, string, string[]] }[] = [
    { name: 'main set', main: '', tracking: '', role: 'main', pick: 'c1', want: ['c1', '', ['c1']] },
    { name: 'main replaced', main: 'c1', tracking: 'c2', role: 'main', pick: 'c3', want: ['c3', 'c2', ['c3', 'c2']] },
    { name: 'main cleared, tracking another camera', main: 'c1', tracking: 'c2', role: 'main', pick: '', want: ['c2', '', ['c2']] },
    { name: 'main cleared, no tracking', main: 'c1', tracking: '', role: 'main', pick: '', want: ['', '', []] },
    { name: 'main cleared, tracking the same', main: 'c1', tracking: 'c1', role: 'main', pick: '', want: ['', '', []] },
    { name: 'tracking set', main: 'c1', tracking: '', role: 'tracking', pick: 'c2', want: ['c1', 'c2', ['c1', 'c2']] },
    { name: 'tracking same as main', main: 'c1', tracking: '', role: 'tracking', pick: 'c1', want: ['c1', 'c1', ['c1']] },
    { name: 'tracking cleared', main: 'c1', tracking: 'c2', role: 'tracking', pick: '', want: ['c1', '', ['c1']] },
  ];
  for (const c of cases) {
    const got = assignCamera({ primaryCameraId: c.main, qrcodeCameraId: c.tracking }, c.role, c.pick);
    assert.deepEqual([got.primaryCameraId, got.qrcodeCameraId, got.cameraIds], c.want, c.name);
  }
  assert.deepEqual(stationCameraIds(' ', 'c1'), ['c1']);
});

test('station names: trimmed, at most 15 characters, empty or unchanged not saved', () => {
  const cases: [string, string, string][] = [
    ['Bàn 2', 'Bàn 1', 'ok'],
    ['  Bàn 2  ', 'Bàn 1', 'ok'],
    ['', 'Bàn 1', 'empty'],
    ['   ', 'Bàn 1', 'empty'],
    ['Bàn 1', 'Bàn 1', 'unchanged'],
    ['123456789012345', 'x', 'ok'],
    ['1234567890123456', 'x', 'tooLong'],
    ['Bàn đóng gói 10', 'x', 'ok'],
  ];
  for (const [typed, current, want] of cases) {
    const check = checkStationName(typed, current, 15);
    assert.equal(check.ok ? 'ok' : check.reason, want, typed);
  }
});

test('a draft saves its whole field set without its identifier; a saved station sends its id and the patch', () => {
  const draft = makeDraft(1);
  const body = saveBody(draft, { primaryCameraId: 'c1', cameraIds: ['c1'] });
  assert.equal('id' in body, false);
  assert.deepEqual(Object.keys(body).sort(), ['audioDevice', 'audioSourceId', 'cameraIds', 'employee', 'endSound', 'fePipWidth', 'fePipX', 'fePipY', 'feAutoStart', 'name', 'primaryCameraId', 'qrcodeCameraId', 'startSound', 'videoType'].sort());
  assert.equal(body.primaryCameraId, 'c1');
  assert.equal(body.name, 'Bàn đóng gói 1');
  assert.deepEqual(saveBody(saved('loc_1'), { name: 'X' }), { id: 'loc_1', name: 'X' });
});

test('the settings dialog saves only changed fields; scanner and audio source changes need a deactivation', () => {
  const station = saved('loc_1', { employee: 'e1', barcodeDeviceId: 'scan' });
  const before = settingsValues(station);
  assert.deepEqual(changedSettings(before, { ...before }), {});
  assert.deepEqual(changedSettings(before, { ...before, employee: 'e2', feAutoStart: true }), { employee: 'e2', feAutoStart: true });
  assert.equal(needsDeactivation({ employee: 'e2' }), false);
  assert.equal(needsDeactivation({ barcodeDeviceId: '' }), true);
  assert.equal(needsDeactivation({ audioSourceId: 'cam_1' }), true);
});

test('the main button follows recording, activity and the video', () => {
  const cases: [{ recording: boolean; isActive: boolean; videoPhase: 'connecting' | 'playing' | 'failed' }, string][] = [
    [{ recording: true, isActive: true, videoPhase: 'playing' }, 'stopRecording'],
    [{ recording: false, isActive: true, videoPhase: 'playing' }, 'stopActivation'],
    [{ recording: false, isActive: true, videoPhase: 'connecting' }, 'stopConnecting'],
    [{ recording: false, isActive: true, videoPhase: 'failed' }, 'retryActivation'],
    [{ recording: false, isActive: false, videoPhase: 'connecting' }, 'startRecording'],
  ];
  for (const [state, want] of cases) {
    const button = mainButton(state);
    assert.equal(button.kind === 'stopRecording' ? 'stopRecording' : button.key, want, JSON.stringify(state));
  }
  assert.equal(mainButtonDisabled({ busy: true, isActive: true, hasMainStream: true }), true);
  assert.equal(mainButtonDisabled({ busy: false, isActive: false, hasMainStream: false }), true);
  assert.equal(mainButtonDisabled({ busy: false, isActive: true, hasMainStream: false }), false);
});

test('the manual code is the time in milliseconds, 13 decimal digits', () => {
  assert.match(manualCode(Date.now()), /^\d{13}$/);
  assert.equal(manualCode(1700000000123.9), '1700000000123');
  assert.equal(elapsedSince('2024-01-01T00:00:00Z', Date.parse('2024-01-01T00:01:05Z')), '01:05');
  assert.equal(elapsedSince(undefined, 0), '00:00');
});

test('jobs need text identifiers; the running recording is the newest RECORDING job of the station', () => {
  const jobs = jobsFromList([
    { proofId: 'p1', locationId: 'loc_1', status: 'RECORDING', unixNano: 1 },
    { proofId: 'p2', locationId: 'loc_1', status: 'RECORDING', unixNano: 3 },
    { proofId: 'p3', locationId: 'loc_1', status: 'SUCCESS', unixNano: 5 },
    { proofId: 'p4', locationId: 'loc_2', status: 'RECORDING', unixNano: 9 },
    { proofId: 5, locationId: 'loc_1' },
    { locationId: 'loc_1' },
    null,
  ]);
  assert.deepEqual([...jobs.keys()], ['p1', 'p2', 'p3', 'p4']);
  assert.equal(runningRecording(jobs.values(), 'loc_1')?.proofId, 'p2');
  assert.equal(runningRecording(jobs.values(), 'loc_3'), null);
});

test('order messages: not found, errors with their reason, and orders that count as found only with an id', () => {
  const idle = { order: null, status: 'idle' as const, scanCode: '', errorReason: '', locationId: '' };
  const cases: [Record<string, unknown>, string, string][] = [
    [{ locationId: 'l', code: 'C', success: false, reason: 'not_found' }, 'not_found', ''],
    [{ locationId: 'l', code: 'C', success: false, reason: 'order_source_off' }, 'error', 'order_source_off'],
    [{ locationId: 'l', code: 'C', success: true, originalData: { id: 5 } }, 'found', ''],
    [{ locationId: 'l', code: 'C', success: true, originalData: { orderSn: 'x' } }, 'not_found', ''],
  ];
  for (const [message, status, reason] of cases) {
    const next = nextOrderState(idle, message);
    assert.equal(next.status, status, JSON.stringify(message));
    assert.equal(next.errorReason, reason);
  }
  assert.equal(passesFilter(null, 'a'), true);
  assert.equal(passesFilter([], 'a'), true);
  assert.equal(passesFilter(['b'], 'a'), false);
  assert.equal(passesFilter(['a'], 'a'), true);
});
