import assert from 'node:assert/strict';
import { test } from 'node:test';
import { dispatchHubMessage, orchestratorNotice, type HubHandlers } from '../../src/app/hub-messages';
import { initialLinkState, nextLinkState, type LinkEvent } from '../../src/app/program-link';
import { HubClient, hubReconnectDelayMs, type HubConnectionChange } from '../../src/hub/hub-client';
import { SubscriptionCounter } from '../../src/hub/subscriptions';

test('subscriptions are counted per (type, value): first adds and last removals are reported', () => {
  const counter = new SubscriptionCounter();
  const sub = (value: unknown) => ({ type: 'camera/qr/sub', unsubscribeType: 'camera/qr/unsub', value });
  const steps: [string, unknown, boolean][] = [
    ['add', 'cam_1', true],
    ['add', 'cam_1', false],
    ['add', 'cam_2', true],
    ['remove', 'cam_1', false],
    ['remove', 'cam_1', true],
    ['remove', 'cam_1', false],
    ['add', { a: 1 }, true],
    ['add', { a: 1 }, false],
  ];
  for (const [op, value, want] of steps) {
    const got = op === 'add' ? counter.add(sub(value)) : counter.remove(sub(value));
    assert.equal(got, want, `${op} ${JSON.stringify(value)}`);
  }
  assert.deepEqual(counter.all().map((s) => s.value), ['cam_2', { a: 1 }]);
});

class FakeSocket {
  static made: FakeSocket[] = [];
  readyState = 0;
  sent: unknown[] = [];
  closed = false;
  onopen: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.closed = true;
    this.readyState = 3;
    this.onclose?.({});
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
}

function client() {
  FakeSocket.made = [];
  const timers: { run: () => void; ms: number; cleared: boolean }[] = [];
  const hub = new HubClient({
    url: () => 'ws://127.0.0.1:1984/ws',
    createSocket: (url) => new FakeSocket(url),
    setTimer: (run, ms) => {
      const timer = { run, ms, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => ((timer as { cleared: boolean }).cleared = true),
  });
  return { hub, timers };
}

test('two cards on one camera send one subscribe; the unsubscribe goes when the second card closes', () => {
  const { hub } = client();
  const first = hub.subscribe('camera/qr/sub', 'cam_1', 'camera/qr/unsub');
  const socket = FakeSocket.made[0];
  socket.open();
  const second = hub.subscribe('camera/qr/sub', 'cam_1', 'camera/qr/unsub');
  assert.deepEqual(socket.sent, [{ type: 'camera/qr/sub', value: 'cam_1' }]);
  first();
  assert.equal(socket.sent.length, 1);
  const keep = hub.listen(() => undefined);
  second();
  assert.deepEqual(socket.sent.at(-1), { type: 'camera/qr/unsub', value: 'cam_1' });
  keep();
  assert.equal(socket.closed, true);
  assert.equal(FakeSocket.made.length, 1);
});

test('a dropped connection is opened again 1.5 s later and the subscriptions are sent again; an asked close is not', () => {
  const { hub, timers } = client();
  const messages: unknown[] = [];
  const stopListening = hub.listen((m) => messages.push(m));
  const release = hub.subscribe('camera/qr/sub', 'cam_9', 'camera/qr/unsub');
  FakeSocket.made[0].open();
  FakeSocket.made[0].onmessage?.({ data: '{"type":"location_refresh","value":null}' });
  FakeSocket.made[0].onmessage?.({ data: 'not json' });
  assert.deepEqual(messages, [{ type: 'location_refresh', value: null }]);
  FakeSocket.made[0].drop();
  assert.equal(timers.length, 1);
  assert.equal(timers[0].ms, hubReconnectDelayMs);
  assert.equal(FakeSocket.made.length, 1);
  timers[0].run();
  assert.equal(FakeSocket.made.length, 2);
  FakeSocket.made[1].open();
  assert.deepEqual(FakeSocket.made[1].sent, [{ type: 'camera/qr/sub', value: 'cam_9' }]);
  release();
  stopListening();
  assert.equal(FakeSocket.made[1].closed, true);
  assert.equal(timers.length, 1);
});

test('changes of the connection are told: the first open, a loss, a failed try, and every later open as a reconnection', () => {
  const { hub, timers } = client();
  const changes: HubConnectionChange[] = [];
  let reconnections = 0;
  hub.onConnectionChange((change) => changes.push(change));
  const stopReconnected = hub.onReconnected(() => reconnections++);
  assert.equal(FakeSocket.made.length, 0, 'watching alone opens nothing');
  const stopListening = hub.listen(() => undefined);
  FakeSocket.made[0].open();
  assert.deepEqual(changes, ['opened']);
  assert.equal(reconnections, 0, 'the first open is no reconnection');

  FakeSocket.made[0].drop();
  timers.at(-1)!.run();
  FakeSocket.made[1].drop(); // the program is still down: the try fails
  timers.at(-1)!.run();
  FakeSocket.made[2].open();
  assert.deepEqual(changes, ['opened', 'lost', 'attemptFailed', 'reopened']);
  assert.equal(reconnections, 1);

  FakeSocket.made[2].drop();
  timers.at(-1)!.run();
  FakeSocket.made[3].open();
  assert.equal(reconnections, 2);
  stopReconnected();
  FakeSocket.made[3].drop();
  timers.at(-1)!.run();
  FakeSocket.made[4].open();
  assert.equal(reconnections, 2, 'no notice after the watcher left');

  stopListening();
  assert.equal(FakeSocket.made[4].closed, true);
  assert.equal(changes.at(-1), 'reopened', 'a close the page asked for is no loss');
});

test('the program counts as unreachable only when the hub is closed, a try to reconnect failed and the light request got no reply', () => {
  // Each row: events from a page whose hub is open; the verdict after each
  // event, and whether that event sends the light request.
  const O = 'opened';
  const rows: [string, [LinkEvent, boolean, boolean][]][] = [
    ['a drop and a reconnect that succeeds: no banner, no request', [[O, false, false], ['lost', false, false], ['reopened', false, false]]],
    ['the try fails and nothing answers', [[O, false, false], ['lost', false, false], ['attemptFailed', false, true], ['probeFailed', true, false]]],
    ['the try fails but the program answers the request: the hub alone is in trouble', [[O, false, false], ['lost', false, false], ['attemptFailed', false, true], ['probeAnswered', false, false]]],
    ['further failed tries while unreachable ask nothing; the hub back ends it', [[O, false, false], ['lost', false, false], ['attemptFailed', false, true], ['probeFailed', true, false], ['attemptFailed', true, false], ['reopened', false, false]]],
    ['a second failed try while the request is out asks nothing more', [[O, false, false], ['lost', false, false], ['attemptFailed', false, true], ['attemptFailed', false, false], ['probeFailed', true, false]]],
    ['a failed request that comes after the hub is back says nothing', [[O, false, false], ['lost', false, false], ['attemptFailed', false, true], ['reopened', false, false], ['probeFailed', false, false]]],
  ];
  for (const [name, events] of rows) {
    let state = initialLinkState;
    events.forEach(([event, unreachable, probe], at) => {
      const next = nextLinkState(state, event);
      state = next.state;
      assert.deepEqual([next.state.unreachable, next.probe], [unreachable, probe], `${name}, event ${at + 1} (${event})`);
    });
  }
});

test('hub messages reach their handlers; unknown types and malformed values are ignored', () => {
  const calls: unknown[][] = [];
  const handlers = new Proxy({} as HubHandlers, {
    get: (_target, name) => (...args: unknown[]) => calls.push([name, ...args]),
  });
  const cases: [string, unknown, unknown[][]][] = [
    ['location/event/job/update', { proofId: 'p1', locationId: 'loc_1', status: 'RECORDING' }, [['jobUpdate', { proofId: 'p1', locationId: 'loc_1', status: 'RECORDING' }]]],
    ['location/event/job/update', { proofId: 1, locationId: 'loc_1' }, []],
    ['location/status', { locationId: 'loc_1', isActive: true }, [['stationStatus', 'loc_1', true]]],
    ['location/status', { locationId: 'loc_1', isActive: 'yes' }, []],
    ['location_refresh', null, [['stationsChanged']]],
    ['camera/updated', { cameraId: 'cam_1', scanMode: 'barcode' }, [['scanMode', 'cam_1', 'barcode']]],
    ['anything/else', { cameraId: 'cam_1', scanMode: 'none' }, [['scanMode', 'cam_1', 'none']]],
    ['camera/updated', { cameraId: 'cam_1', scanMode: 'all' }, []],
    ['orchestrator/error', { locationId: 'loc_2', error: 'boom' }, [['orchestratorError', 'loc_2', 'boom', '']]],
    ['orchestrator/error', { locationId: 'loc_2', error: 'x: No space left on device', code: 'SPX1' }, [['orchestratorError', 'loc_2', 'x: No space left on device', 'SPX1']]],
    ['orchestrator/error', { locationId: 7, error: null, code: 9 }, [['orchestratorError', '', '', '']]],
    ['camera/qr/data', { cameraId: 'cam_1', code: 'X', points: [] }, [['codeSeen', { cameraId: 'cam_1', code: 'X', points: [] }]]],
    ['item-check/update', { cameraId: 'cam_1' }, []],
  ];
  for (const [type, value, want] of cases) {
    calls.length = 0;
    dispatchHubMessage({ type, value }, handlers);
    assert.deepEqual(calls, want, type);
  }
});

test('orchestration failures are noticed per station; an order refused for a full disk reads in the page\'s language', () => {
  const full = 'the order SPX-77 was not recorded: jobs.journal could not be written: No space left on device';
  const quota = 'the order SPX-78 was not recorded: jobs.journal could not be written: Disk quota exceeded';
  const denied = 'the order SPX-79 was not recorded: jobs.journal could not be written: Permission denied';
  // language, station, its name, the error, the order code -> the notice's text and detail
  const cases: [string, 'vi' | 'en', string, string | undefined, string, string, string, string][] = [
    ['a program error as written', 'vi', 'loc_1', 'Bàn 1', 'camera lost', '', 'Bàn 1: camera lost', ''],
    ['the identifier without a name, the fallback text', 'en', 'loc_2', undefined, '', '', 'loc_2: Recorder orchestration failed', ''],
    ['disk full, in Vietnamese', 'vi', 'loc_1', 'Bàn 1', full, 'SPX-77', 'Bàn 1: Ổ đĩa đã đầy: đơn SPX-77 chưa được ghi hình. Hãy giải phóng bớt dung lượng rồi quét lại đơn này.', full],
    ['disk full, in English', 'en', 'loc_1', 'Bàn 1', full, 'SPX-77', 'Bàn 1: The disk is full: order SPX-77 was not recorded. Free some space, then scan it again.', full],
    ['the quota of the disk used up', 'en', 'loc_1', undefined, quota, 'SPX-78', 'loc_1: The disk is full: order SPX-78 was not recorded. Free some space, then scan it again.', quota],
    ['an order refused for another reason, as written', 'en', 'loc_1', 'Bàn 1', denied, 'SPX-79', `Bàn 1: ${denied}`, ''],
    ['a full disk named without an order, as written', 'vi', 'loc_1', 'Bàn 1', 'write: No space left on device', '', 'Bàn 1: write: No space left on device', ''],
    ['a failed registration of an order, as written', 'vi', 'loc_1', 'Bàn 1', 'cloud refused the order', 'SPX-80', 'Bàn 1: cloud refused the order', ''],
  ];
  for (const [name, language, stationId, stationName, error, code, text, detail] of cases) {
    assert.deepEqual(orchestratorNotice(language, stationId, stationName, error, code), { key: `orchestrator-error-${stationId}`, text, detail }, name);
  }
  assert.equal(orchestratorNotice('vi', '', undefined, 'x', '').key, 'orchestrator-error-unknown');
});
