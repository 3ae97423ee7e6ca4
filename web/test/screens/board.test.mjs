import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, FakeProgram, ok, openPage, pauseClock, preview, refused, rtspCamera, station } from './fake-program.mjs';

function activeStation(id, cameraId, extra = {}) {
  return station(id, { isActive: true, primaryCameraId: cameraId, cameraIds: [cameraId], previews: [preview(cameraId)], ...extra });
}

test('an empty board is one draft; adding asks with the next name; at 10 stations it only warns', async () => {
  const program = new FakeProgram();
  const { page, close } = await openPage(program);
  try {
    await page.getByText('Bàn đóng gói 1').waitFor();
    await page.getByTestId('add-station').click();
    await page.getByText('Bàn mới "Bàn đóng gói 2" sẽ được thêm vào bảng.').waitFor();
    await page.getByTestId('confirm').click();
    await page.getByText('Bàn đóng gói 2').waitFor();
    for (let n = 3; n <= 10; n++) {
      await page.getByTestId('add-station').click();
      await page.getByTestId('confirm').click();
    }
    await page.getByText('Bàn đóng gói 10').waitFor();
    assert.equal(await page.getByTestId('station-card').count(), 10);
    await page.getByTestId('add-station').click();
    await page.getByText('Tối đa 10 bàn đóng gói').waitFor();
    assert.equal(await page.getByTestId('confirm').count(), 0);
    assert.equal(await page.getByTestId('station-card').count(), 10);
    assert.equal(program.requested('POST /api/location/save').length, 0);
  } finally {
    await close();
  }
});

test('a draft saved with its first camera sends its whole field set without id, then the order of the saved stations', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1', { name: 'Bàn A', primaryCameraId: 'cam_1', cameraIds: ['cam_1'] })]));
  program.on('GET /api/camera/list', ok([rtspCamera('cam_1'), rtspCamera('cam_2')]));
  program.on('POST /api/location/save', (request) => ok({ ...request.body, id: 'loc_2' }));
  const { page, close } = await openPage(program);
  try {
    await page.getByText('Bàn A').waitFor();
    await page.getByTestId('add-station').click();
    await page.getByTestId('confirm').click();
    const draft = page.getByTestId('station-card').nth(1);
    await draft.getByTestId('choose-main').click();
    await page.getByTestId('picker-tile').filter({ hasText: 'cam_2' }).getByTestId('pick-camera').click();
    await eventually(() => program.requested('PUT /api/location/order').length === 1);
    const body = program.requested('POST /api/location/save')[0].body;
    assert.equal('id' in body, false);
    assert.equal(body.name, 'Bàn đóng gói 2');
    assert.equal(body.startSound, 'loc_start_2');
    assert.equal(body.primaryCameraId, 'cam_2');
    assert.deepEqual(body.cameraIds, ['cam_2']);
    assert.deepEqual(program.requested('PUT /api/location/order')[0].body, { orderedLocationIds: ['loc_1', 'loc_2'] });
  } finally {
    await close();
  }
});

test('removing the only camera of a saved station deletes it on the program and keeps it as a draft', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1', { name: 'Bàn A', primaryCameraId: 'cam_1', cameraIds: ['cam_1'] })]));
  program.on('GET /api/camera/list', ok([rtspCamera('cam_1')]));
  program.on('GET /api/location/delete', ok(null));
  const { page, close } = await openPage(program);
  try {
    await page.getByTestId('choose-main').click();
    await page.getByTestId('picker-tile').getByRole('button', { name: 'Bỏ chọn' }).click();
    await eventually(() => program.requested('GET /api/location/delete').length === 1);
    assert.equal(program.requested('GET /api/location/delete')[0].query.id, 'loc_1');
    // The card turns into a draft once the program has answered the delete.
    await eventually(async () => /^__draft_location__/.test(await page.getByTestId('station-card').getAttribute('data-station-id')));
    await page.getByText('Bàn A').waitFor();
    assert.equal(program.requested('POST /api/location/save').length, 0);
  } finally {
    await close();
  }
});

test('a dragged card moves at once; a refused order brings the old one back', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok(['A', 'B', 'C'].map((n) => station(`loc_${n}`, { name: `Bàn ${n}` }))));
  program.on('PUT /api/location/order', refused('order refused'));
  const { page, close } = await openPage(program);
  try {
    await page.getByText('Bàn C').waitFor();
    const names = () => page.getByTestId('station-name').allTextContents();
    await page.getByTestId('drag-handle').first().focus();
    await page.keyboard.press('ArrowRight');
    await eventually(() => program.requested('PUT /api/location/order').length === 1);
    assert.deepEqual(program.requested('PUT /api/location/order')[0].body, { orderedLocationIds: ['loc_B', 'loc_A', 'loc_C'] });
    await page.getByText('order refused').waitFor();
    assert.deepEqual(await names(), ['Bàn A', 'Bàn B', 'Bàn C']);
  } finally {
    await close();
  }
});

test('names, codes and errors are shown as text, never as markup', async () => {
  const hostile = '<img src=x onerror="window.__hit=1">';
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1', { name: hostile })]));
  program.on('POST /api/location/active', refused('<b onmouseover=alert(1)>bad</b>'));
  const { page, close } = await openPage(program);
  try {
    await page.getByTestId('station-name').waitFor();
    assert.equal(await page.getByTestId('station-name').textContent(), hostile);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    program.push({ type: 'orchestrator/error', value: { locationId: 'loc_1', error: '<i>boom</i>' } });
    await page.getByText(`${hostile}: <i>boom</i>`).waitFor();
    assert.equal(await page.locator('i').count(), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
  } finally {
    await close();
  }
});

test('an order refused because the disk is full is said in the page\'s language with its code, the program\'s text beneath', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1', { name: 'Bàn A' })]));
  const { page, close } = await openPage(program);
  try {
    await page.getByText('Bàn A').waitFor();
    await eventually(() => program.hubClients.length === 1);
    const error = 'the order SPX-77 was not recorded: jobs.journal could not be written: No space left on device';
    program.push({ type: 'orchestrator/error', value: { locationId: 'loc_1', error, code: 'SPX-77' } });
    const notice = page.getByTestId('notice').filter({ hasText: 'Ổ đĩa đã đầy' });
    await notice.waitFor();
    const text = 'Bàn A: Ổ đĩa đã đầy: đơn SPX-77 chưa được ghi hình. Hãy giải phóng bớt dung lượng rồi quét lại đơn này.';
    assert.equal(await notice.textContent(), text + error);
    assert.equal(await notice.getByTestId('notice-detail').textContent(), error);
  } finally {
    await close();
  }
});

test('a station name longer than 15 characters is refused in the field', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1', { name: 'Bàn A', primaryCameraId: 'cam_1', cameraIds: ['cam_1'] })]));
  const { page, close } = await openPage(program);
  try {
    await page.getByTestId('station-name').click();
    await page.getByTestId('station-name-input').fill('1234567890123456');
    await page.getByTestId('station-name-input').press('Enter');
    await page.getByText('Tên bàn tối đa 15 ký tự').waitFor();
    assert.equal(program.requested('POST /api/location/save').length, 0);
    await page.getByTestId('station-name-input').fill('123456789012345');
    await page.getByTestId('station-name-input').press('Enter');
    await eventually(() => program.requested('POST /api/location/save').length === 1);
    assert.deepEqual(program.requested('POST /api/location/save')[0].body, { id: 'loc_1', name: '123456789012345' });
  } finally {
    await close();
  }
});

test('two cards on one camera subscribe once; the hub is reopened 1.5 s after it drops and the subscription sent again', async () => {
  const program = new FakeProgram();
  // The list holds what the pushes below tell: the page reads it again when the hub is back.
  const stations = [activeStation('loc_1', 'cam_1'), activeStation('loc_2', 'cam_1')];
  program.on('GET /api/location/list', () => ok(stations));
  const pushInactive = (index) => {
    stations[index] = { ...stations[index], isActive: false };
    program.push({ type: 'location/status', value: { locationId: stations[index].id, isActive: false } });
  };
  const { page, close } = await openPage(program, { live: { silent: true } });
  try {
    await eventually(() => program.hubSent.length >= 1 && program.hubClients.length === 1);
    await page.waitForTimeout(300);
    assert.deepEqual(program.hubSent, [{ type: 'camera/qr/sub', value: 'cam_1' }]);
    const dropped = Date.now();
    await program.hubClients[0].close();
    await eventually(() => program.hubSent.length === 2);
    assert.ok(Date.now() - dropped >= 1400, `reopened after ${Date.now() - dropped} ms`);
    assert.deepEqual(program.hubSent[1], { type: 'camera/qr/sub', value: 'cam_1' });
    pushInactive(0);
    await page.waitForTimeout(300);
    assert.equal(program.hubSent.length, 2);
    pushInactive(1);
    await eventually(() => program.hubSent.length === 3);
    assert.deepEqual(program.hubSent[2], { type: 'camera/qr/unsub', value: 'cam_1' });
  } finally {
    await close();
  }
});

test('when the hub is back the page reads the stations (keeping its drafts), the session and the jobs again and shows what the program holds', async () => {
  const program = new FakeProgram();
  let stations = [activeStation('loc_1', 'cam_1')];
  let jobs = [{ proofId: 'p1', locationId: 'loc_1', code: 'SPX-04', status: 'RECORDING', startTime: new Date(Date.now() - 5000).toISOString(), unixNano: 1 }];
  program.on('GET /api/location/list', () => ok(stations));
  program.on('GET /api/location/event/list-active', () => ok(jobs));
  const { page, close } = await openPage(program, { live: { silent: true } });
  try {
    const card = page.locator('[data-station-id="loc_1"]');
    await card.getByTestId('rec').waitFor();
    await page.getByTestId('add-station').click();
    await page.getByTestId('confirm').click();
    await page.getByText('Bàn đóng gói 2').waitFor();
    await eventually(() => program.hubClients.length === 1);
    const routes = ['GET /api/location/list', 'GET /api/auth/session', 'GET /api/location/event/list-active'];
    const asked = () => routes.map((route) => program.requested(route).length);
    const before = asked();
    // The program restarted while the hub was away: every station inactive, the recording ended.
    stations = [{ ...stations[0], isActive: false }];
    jobs = [{ ...jobs[0], status: 'EXTRACTING' }];
    await program.hubClients[0].close();
    await eventually(() => asked().every((count, at) => count === before[at] + 1));
    await eventually(async () => !(await card.evaluate((element) => element.classList.contains('active'))));
    await card.getByTestId('rec').waitFor({ state: 'detached' });
    assert.equal(await card.getByTestId('main-button').textContent(), 'Bắt đầu');
    await page.getByText('Bàn đóng gói 2').waitFor();
  } finally {
    await close();
  }
});

test('when the hub is back no recording shows as running until the job list says it still runs', async () => {
  const program = new FakeProgram();
  const recording = (proofId, unixNano) => ({ proofId, locationId: 'loc_1', code: proofId.toUpperCase(), status: 'RECORDING', startTime: new Date(Date.now() - 5000).toISOString(), unixNano });
  let jobs = [recording('p1', 1)];
  let holding = null;
  program.on('GET /api/location/list', ok([activeStation('loc_1', 'cam_1')]));
  program.on('GET /api/location/event/list-active', async () => {
    const reply = ok(jobs);
    await holding?.released;
    return reply;
  });
  const { page, close } = await openPage(program, { live: { silent: true } });
  try {
    const card = page.locator('[data-station-id="loc_1"]');
    const status = (proofId) => page.locator(`[data-proof-id="${proofId}"]`).getByTestId('job-status').textContent();
    await card.getByTestId('rec').waitFor();
    assert.equal(await status('p1'), 'Đang ghi');
    // The hub drops and comes back; the list read then waits for the test.
    const dropAndHold = async () => {
      let release;
      holding = { released: new Promise((resolve) => (release = resolve)) };
      const reads = program.requested('GET /api/location/event/list-active').length;
      await eventually(() => program.hubClients.length === 1);
      await program.hubClients[0].close();
      await eventually(() => program.requested('GET /api/location/event/list-active').length === reads + 1, { timeout: 20000 });
      return release;
    };

    // Restarted meanwhile: its list will say the recording ended.
    jobs = [{ ...jobs[0], status: 'EXTRACTING' }];
    let release = await dropAndHold();
    await card.getByTestId('rec').waitFor({ state: 'detached' });
    assert.doesNotMatch(await card.getByTestId('main-button').textContent(), /Dừng ghi/);
    assert.equal(await status('p1'), 'Chờ ghi sau');
    release();
    await eventually(async () => (await status('p1')) === 'Đang trích xuất');
    assert.equal(await card.getByTestId('rec').count(), 0);

    // Not restarted: a recording that still runs shows again once the list says so.
    jobs = [jobs[0], recording('p2', 2)];
    program.push({ type: 'location/event/job/update', value: jobs[1] });
    await card.getByTestId('rec').waitFor();
    release = await dropAndHold();
    await card.getByTestId('rec').waitFor({ state: 'detached' });
    release();
    await card.getByTestId('rec').waitFor();
    assert.equal(await status('p2'), 'Đang ghi');
  } finally {
    await close();
  }
});

test('an activity pushed while the station list is on its way stays when that older list arrives', async () => {
  const program = new FakeProgram();
  let holding = null;
  program.on('GET /api/location/list', async () => {
    if (!holding) return ok([activeStation('loc_1', 'cam_1')]);
    // Read by the program before the push below, answered after it.
    const reply = ok([activeStation('loc_1', 'cam_1', { name: 'Bàn mới' })]);
    await holding.released;
    return reply;
  });
  const { page, close } = await openPage(program, { live: { silent: true } });
  try {
    const card = page.locator('[data-station-id="loc_1"]');
    const isActive = () => card.evaluate((element) => element.classList.contains('active'));
    await eventually(isActive);
    await eventually(() => program.hubClients.length === 1);
    let release;
    holding = { released: new Promise((resolve) => (release = resolve)) };
    const readsBefore = program.requested('GET /api/location/list').length;
    program.push({ type: 'location_refresh', value: null });
    await eventually(() => program.requested('GET /api/location/list').length === readsBefore + 1);
    program.push({ type: 'location/status', value: { locationId: 'loc_1', isActive: false } });
    await eventually(async () => !(await isActive()));
    release();
    await card.getByText('Bàn mới').waitFor();
    assert.equal(await isActive(), false);
    assert.equal(await card.getByTestId('main-button').textContent(), 'Bắt đầu');
  } finally {
    await close();
  }
});

// The seconds the live view shows left of its 40, after the test moved its
// clock on by `movedMs`. The installed clock also runs with real time, so the
// count may be lower by the real time spent since `openedAt`.
async function assertSecondsLeft(page, openedAt, movedMs) {
  const text = await page.getByTestId('live-connecting').textContent();
  const shown = text.match(/Đang kết nối\.\.\. (\d+)s/);
  assert.ok(shown, text);
  const realMs = Date.now() - openedAt;
  const most = Math.ceil((40000 - movedMs) / 1000);
  const least = Math.ceil((40000 - movedMs - realMs) / 1000);
  const seconds = Number(shown[1]);
  assert.ok(seconds <= most && seconds >= least, `${text}: ${movedMs} ms moved, ${realMs} ms real`);
}

test('the live view counts down 40 s and then shows that the camera cannot play', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([activeStation('loc_1', 'cam_1')]));
  program.on('GET /api/camera/list', ok([{ ...rtspCamera('cam_1'), substream: '' }]));
  const openedAt = Date.now();
  const { page, offers, close } = await openPage(program, { clock: true, live: { silent: true } });
  try {
    await page.getByTestId('live-connecting').waitFor();
    await eventually(() => offers.length === 1);
    // Without a sub stream in the camera list the main stream plays, whatever the tile's size.
    assert.match(offers[0].url, /src=cam_1_mainstream$/);
    await assertSecondsLeft(page, openedAt, 0);
    await page.clock.runFor(10500);
    await assertSecondsLeft(page, openedAt, 10500);
    assert.equal(await page.getByTestId('main-button').textContent(), 'Dừng kết nối');
    await page.clock.runFor(30000);
    await page.getByTestId('live-failed').waitFor();
    assert.equal(await page.getByTestId('live-failed').textContent(), 'Không phát được camera');
    assert.equal(await page.getByTestId('main-button').textContent(), 'Thử lại');
  } finally {
    await close();
  }
});

test('a webcam the worker does not list within 15 s fails although the deadline is 40 s', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([activeStation('loc_1', 'cam_w', { previews: [preview('cam_w', { type: 'webcam', webrtcMain: '' })] })]));
  program.on('GET /api/camera/list', ok([{ id: 'cam_w', name: 'Logi', type: 'webcam', mainstream: 'video=Logi', substream: '', webrtcUrl: '/webrtc.html?src=cam_w' }]));
  program.on('GET /api/internal/webcam-worker/status', ok({ available: true, directStreaming: true, cameraIds: [] }));
  const { page, close } = await openPage(program, { clock: true, live: { silent: true } });
  try {
    await page.getByTestId('live-connecting').waitFor();
    // Only the test moves the clock from here: real time must not add to the 15 s.
    await pauseClock(page);
    for (let waited = 0; waited < 14000; waited += 500) await page.clock.runFor(500);
    assert.equal(await page.getByTestId('live-failed').count(), 0);
    assert.ok(program.requested('GET /api/internal/webcam-worker/status').length >= 3);
    for (let waited = 14000; waited < 17000; waited += 500) await page.clock.runFor(500);
    await page.getByTestId('live-failed').waitFor();
    assert.match(await page.evaluate(() => document.body.textContent), /Không phát được camera/);
  } finally {
    await close();
  }
});

test('a playing station takes typed and manual codes; a recording shows REC and stops every recording of the station', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([activeStation('loc_1', 'cam_1', { videoType: 'unboxing', qrcodeCameraId: 'cam_2', cameraIds: ['cam_1', 'cam_2'] })]));
  program.on('POST /api/record/start', ok([]));
  program.on('GET /api/record/stop', ok({ locationId: 'loc_1' }));
  const { page, close } = await openPage(program, { live: {} });
  try {
    await page.getByTestId('code-input').waitFor();
    await page.getByTestId('code-input').fill('  SPX123  ');
    await page.getByTestId('code-input').press('Enter');
    await eventually(() => program.requested('POST /api/record/start').length === 1);
    assert.deepEqual(program.requested('POST /api/record/start')[0].body, { id: 'SPX123', locationId: 'loc_1', cameraIds: ['cam_1', 'cam_2'], videoType: 'unboxing' });
    await eventually(async () => (await page.getByTestId('code-input').inputValue()) === '');
    await page.getByTestId('code-input').press('Enter');
    await page.getByTitle('Ghi thủ công').click();
    await page.getByTestId('manual-start').click();
    await eventually(() => program.requested('POST /api/record/start').length === 2);
    assert.match(program.requested('POST /api/record/start')[1].body.id, /^\d{13}$/);

    program.push({ type: 'location/event/job/update', value: { proofId: 'p1', locationId: 'loc_1', code: 'SPX123', status: 'RECORDING', startTime: new Date(Date.now() - 65000).toISOString(), unixNano: 1 } });
    await page.getByTestId('rec').waitFor();
    assert.match(await page.getByTestId('main-button').textContent(), /REC Dừng ghi 01:0[5-7]/);
    await page.getByTestId('main-button').click();
    await eventually(() => program.requested('GET /api/record/stop').length === 1);
    assert.equal(program.requested('GET /api/record/stop')[0].query.locationId, 'loc_1');
    await page.getByTestId('rec').waitFor({ state: 'detached' });
  } finally {
    await close();
  }
});

test('the live view sends its offer with receive-only media and queues candidates that come before the answer', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([activeStation('loc_1', 'cam_1')]));
  const { page, offers, close } = await openPage(program, { live: {} });
  try {
    await page.getByTestId('code-input').waitFor();
    assert.equal(offers[0].sdp, 'v=0\r\nfake-offer');
    const peer = await page.evaluate(() => {
      const p = window.__peers[0];
      return { transceivers: p.transceivers, added: p.added, ice: p.config.iceServers.map((s) => s.urls) };
    });
    assert.deepEqual(peer.transceivers, ['video:recvonly', 'audio:recvonly']);
    assert.deepEqual(peer.added, [{ candidate: 'candidate:2 1 udp 1 127.0.0.1 10 typ host', sdpMid: '0', afterAnswer: true }]);
    assert.equal(peer.ice.length, 2);
    assert.ok(peer.ice.some((u) => u.endsWith(':3478')) && peer.ice.some((u) => u.endsWith(':19302')));
  } finally {
    await close();
  }
});

test('a picture-in-picture saved 0.9 wide shows 0.48 wide; codes with one point draw nothing, two points a band', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([activeStation('loc_1', 'cam_1', { qrcodeCameraId: 'cam_2', cameraIds: ['cam_1', 'cam_2'], fePipX: 0.1, fePipY: 0.1, fePipWidth: 0.9, previews: [preview('cam_1'), preview('cam_2', { isPrimary: false })] })]));
  const { page, close } = await openPage(program, { live: {} });
  try {
    await page.getByTestId('code-input').waitFor();
    assert.equal(await page.getByTestId('pip').evaluate((el) => el.style.width), '48%');
    program.push({ type: 'camera/qr/data', value: { cameraId: 'cam_1', code: 'ONE', points: [{ x: 0.5, y: 0.5 }] } });
    await page.waitForTimeout(300);
    assert.equal(await page.getByTestId('code-overlay').count(), 0);
    program.push({ type: 'camera/qr/data', value: { cameraId: 'cam_1', code: 'SPX-9', points: [{ x: 0.2, y: 0.5 }, { x: 0.6, y: 0.5 }] } });
    await page.getByTestId('code-overlay').first().waitFor();
    assert.equal(await page.getByTestId('code-overlay').locator('polygon').count(), 2);
    assert.equal(await page.getByTestId('code-overlay').locator('text').textContent(), 'SPX-9');
    await page.getByTestId('code-overlay').waitFor({ state: 'detached' });
  } finally {
    await close();
  }
});

test('changing the scanner of an active station asks to deactivate it first', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([activeStation('loc_1', 'cam_1', { barcodeDeviceId: '' })]));
  program.on('GET /api/barcode/list', ok([{ name: 'Scanner-1', path: '/dev/ttyACM0', vid: '0c2e', pid: '0b61' }]));
  program.on('POST /api/location/inactive', ok({ id: 'loc_1', isActive: false }));
  program.on('POST /api/location/save', (request) => ok({ ...station('loc_1'), ...request.body }));
  program.on('GET /api/packing-staff/list', ok([]));
  const { page, close } = await openPage(program, { live: { silent: true } });
  try {
    await page.getByTestId('open-settings').click();
    await page.getByRole('tab', { name: 'Máy quét mã vạch' }).click();
    await page.getByTestId('scanner-choice').click();
    await page.getByTestId('settings-save').click();
    await page.getByRole('button', { name: 'Tắt bàn và cập nhật' }).waitFor();
    assert.equal(program.requested('POST /api/location/save').length, 0);
    await page.getByTestId('confirm').click();
    await eventually(() => program.requested('POST /api/location/save').length === 1);
    assert.equal(program.requested('POST /api/location/inactive').length, 1);
    assert.deepEqual(program.requested('POST /api/location/save')[0].body, { id: 'loc_1', barcodeDeviceId: 'Scanner-1' });
  } finally {
    await close();
  }
});
