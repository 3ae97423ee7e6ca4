import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cameraLabel, maskPassword, rtspHost } from '../../src/state/camera-label';
import { isAllowedConnectUrl } from '../../src/state/session';
import { interpretReply, withQuery } from '../../src/core/api';
import { hubUrl } from '../../src/hub/hub-client';
import { cameraStreams, chooseStream, streamNameFrom } from '../../src/live/streams';

test('query strings encode every value as a URI component', () => {
  const cases: [string, Record<string, string | number | boolean | undefined>, string][] = [
    ['/api/location/delete', { id: 'loc_1' }, '/api/location/delete?id=loc_1'],
    ['/api/camera/health', { rtsp: 'rtsp://a:b@1.2.3.4/x?y=1&z' }, '/api/camera/health?rtsp=rtsp%3A%2F%2Fa%3Ab%401.2.3.4%2Fx%3Fy%3D1%26z'],
    ['/api/sound/list', { keyword: 'loc_start', lang: 'vi' }, '/api/sound/list?keyword=loc_start&lang=vi'],
    ['/api/record/stop', { locationId: 'a b' }, '/api/record/stop?locationId=a%20b'],
    ['/api/x', { skipped: undefined }, '/api/x'],
  ];
  for (const [path, values, want] of cases) assert.equal(withQuery(path, values), want);
});

test('a reply is a success only with a 2xx status and code SUCCESS', () => {
  const cases: [number, unknown, boolean, string][] = [
    [200, { code: 'SUCCESS', data: 1, message: null }, true, ''],
    [201, { code: 'SUCCESS', data: null }, true, ''],
    [200, { code: 'ERROR', data: null, message: 'no' }, false, 'no'],
    [400, { code: 'SUCCESS', data: null }, false, ''],
    [400, { code: 'LOCATION_INACTIVE', message: 'Bàn chưa bật' }, false, 'Bàn chưa bật'],
    [500, null, false, ''],
    [200, 'text', false, ''],
  ];
  for (const [status, envelope, ok, message] of cases) {
    const result = interpretReply(status, envelope);
    assert.equal(result.ok, ok, `${status} ${JSON.stringify(envelope)}`);
    if (!result.ok) assert.equal(result.message, message);
  }
});

test('live streams are named by the src of the live-view addresses; a camera without a sub stream plays its main one', () => {
  assert.equal(streamNameFrom('/webrtc.html?src=cam_1_mainstream'), 'cam_1_mainstream');
  assert.equal(streamNameFrom('/webrtc.html?src=cam%201'), 'cam 1');
  assert.equal(streamNameFrom(''), '');
  const cases: [string, string, boolean, { main: string; sub: string | null }][] = [
    ['/webrtc.html?src=cam_1_mainstream', '/webrtc.html?src=cam_1', true, { main: 'cam_1_mainstream', sub: 'cam_1' }],
    ['/webrtc.html?src=cam_1_mainstream', '/webrtc.html?src=cam_1', false, { main: 'cam_1_mainstream', sub: null }],
    ['', '/webrtc.html?src=cam_2', true, { main: 'cam_2', sub: null }],
  ];
  for (const [main, sub, hasSub, want] of cases) assert.deepEqual(cameraStreams(main, sub, hasSub), want);
});

test('tiles up to 700 px play the sub stream, from 900 px the main one, in between the current; full screen and blocked subs play main', () => {
  const base = { fullscreen: false, hasSub: true, subBlocked: false };
  const cases: [Partial<typeof base> & { width: number; current: 'main' | 'sub' | null }, 'main' | 'sub'][] = [
    [{ width: 500, current: null }, 'sub'],
    [{ width: 700, current: 'main' }, 'sub'],
    [{ width: 900, current: 'sub' }, 'main'],
    [{ width: 800, current: 'main' }, 'main'],
    [{ width: 800, current: 'sub' }, 'sub'],
    [{ width: 500, current: 'sub', fullscreen: true }, 'main'],
    [{ width: 500, current: 'sub', subBlocked: true }, 'main'],
    [{ width: 500, current: 'sub', hasSub: false }, 'main'],
  ];
  for (const [options, want] of cases) assert.equal(chooseStream({ ...base, ...options }), want, JSON.stringify(options));
});

test('the hub is /ws on the page host, wss under https', () => {
  assert.equal(hubUrl({ protocol: 'http:', host: '127.0.0.1:1984' }), 'ws://127.0.0.1:1984/ws');
  assert.equal(hubUrl({ protocol: 'https:', host: 'example.test' }), 'wss://example.test/ws');
});

test('the connect page opens only over https, or http on this computer', () => {
  const cases: [string, boolean][] = [
    ['https://app.kivandor.com/connect?code=1', true],
    ['http://127.0.0.1:9000/connect', true],
    ['http://localhost:9000/connect', true],
    ['http://app.kivandor.com/connect', false],
    ['javascript:alert(1)', false],
    ['data:text/html,hi', false],
    ['not a url', false],
    ['', false],
  ];
  for (const [address, want] of cases) assert.equal(isAllowedConnectUrl(address), want, address);
});

test('RTSP passwords never show; the label names the host', () => {
  const cases: [string, string, string][] = [
    ['rtsp://admin:s3cret@192.168.1.10:554/cam', 'rtsp://admin:***@192.168.1.10:554/cam', '192.168.1.10'],
    ['rtsp://admin:p%40ss@10.0.0.2/x', 'rtsp://admin:***@10.0.0.2/x', '10.0.0.2'],
    ['rtsp://10.0.0.3:554/live', 'rtsp://10.0.0.3:554/live', '10.0.0.3'],
    ['rtsp://user@10.0.0.4/live', 'rtsp://user@10.0.0.4/live', '10.0.0.4'],
    ['rtsp://u:pw@[fe80::1]:554/x', 'rtsp://u:***@[fe80::1]:554/x', '[fe80::1]'],
  ];
  for (const [address, masked, host] of cases) {
    assert.equal(maskPassword(address), masked);
    assert.equal(rtspHost(address), host);
  }
  assert.equal(cameraLabel({ type: 'rtsp', name: 'A', mainstream: 'rtsp://a:b@1.2.3.4/x' }), 'IP: 1.2.3.4');
  assert.equal(cameraLabel({ type: 'rtsp', name: 'A', mainstream: '' }), 'IP');
  assert.equal(cameraLabel({ type: 'webcam', name: 'Logi', mainstream: 'video=Logi' }), 'Webcam Logi');
});
