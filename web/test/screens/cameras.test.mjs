import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, FakeProgram, ok, openPage, preview, rtspCamera, station } from './fake-program.mjs';

function cameraWorld(program, extra = []) {
  const cameras = [
    { ...rtspCamera('cam_1'), name: 'Cổng', inUse: true, usedInLocations: ['Bàn A'] },
    { ...rtspCamera('cam_2'), name: 'Kho' },
    { id: 'cam_w', name: 'Logi', type: 'webcam', mainstream: 'webview2:abc', substream: '', webrtcUrl: '/webrtc.html?src=cam_w' },
    ...extra,
  ];
  program.on('GET /api/location/list', ok([station('loc_1', { name: 'Bàn A', primaryCameraId: 'cam_1', cameraIds: ['cam_1'] })]));
  program.on('GET /api/camera/list', () => ok(cameras));
  program.on('POST /api/camera/save', (request) => {
    const known = cameras.find((camera) => camera.id === request.body.id);
    if (known) {
      Object.assign(known, request.body);
      return ok({ ...known, inUse: false });
    }
    const created = { id: `cam_${cameras.length + 10}`, name: '', ...request.body };
    cameras.push(created);
    return ok(created);
  });
  return cameras;
}

async function openPicker(page) {
  await page.getByTestId('choose-main').click();
  await page.getByTestId('picker-tile').first().waitFor();
}

const tileIds = (page) => page.getByTestId('picker-tile').evaluateAll((tiles) => tiles.map((tile) => tile.dataset.cameraId));

test('the picker: type tabs with counts, remembered, switched once to the selected camera\'s type; tiles hide passwords', async () => {
  const program = new FakeProgram();
  cameraWorld(program);
  const { page, close } = await openPage(program, { storage: { 'kivandor-camera-picker-filter': 'webcam' } });
  try {
    await openPicker(page);
    await eventually(async () => (await page.getByTestId('camera-filter-rtsp').getAttribute('aria-selected')) === 'true');
    assert.deepEqual(await tileIds(page), ['cam_1', 'cam_2']);
    assert.equal(await page.evaluate(() => localStorage.getItem('kivandor-camera-picker-filter')), 'rtsp');
    assert.deepEqual(await page.getByRole('tab').allTextContents(), ['Tất cả (3)', 'Camera IP (RTSP) (2)', 'Webcam (1)']);
    const first = page.locator('[data-camera-id="cam_1"]');
    assert.equal(await first.getByTestId('camera-in-use').textContent(), 'Đang dùng ở Bàn A');
    assert.equal(await first.getByTestId('camera-address').textContent(), 'rtsp://admin:***@10.0.0.9:554/cam_1');
    assert.doesNotMatch(await page.getByRole('dialog').textContent(), /secret/);
    assert.equal(await first.getByTestId('pick-camera').textContent(), 'Bỏ chọn');
    await page.getByTestId('camera-filter-all').click();
    assert.deepEqual(await tileIds(page), ['cam_1', 'cam_2', 'cam_w']);
    assert.equal(await page.evaluate(() => localStorage.getItem('kivandor-camera-picker-filter')), 'all');
    await page.keyboard.press('Escape');
    await page.getByTestId('choose-tracking').click();
    await page.getByTestId('picker-tile').first().waitFor();
    assert.equal(await page.getByTestId('camera-filter-all').getAttribute('aria-selected'), 'true');
  } finally {
    await close();
  }
});

test('renaming a camera: trimmed, required, at most 15 characters; Escape cancels only the rename; unchanged names are not saved', async () => {
  const program = new FakeProgram();
  cameraWorld(program);
  const { page, close } = await openPage(program);
  try {
    await openPicker(page);
    const tile = page.locator('[data-camera-id="cam_2"]');
    const input = tile.getByTestId('camera-name-input');
    await tile.getByTestId('camera-name').click();
    const cases = [
      ['   ', 'Hãy nhập tên camera'],
      ['1234567890123456', 'Tên camera tối đa 15 ký tự'],
    ];
    for (const [typed, error] of cases) {
      await input.fill(typed);
      await input.press('Enter');
      assert.equal(await tile.getByTestId('camera-name-error').textContent(), error, typed);
    }
    await input.press('Escape');
    await tile.getByTestId('camera-name').waitFor();
    assert.deepEqual(await tileIds(page), ['cam_1', 'cam_2']);
    await tile.getByTestId('camera-name').click();
    await input.fill(' Kho ');
    await input.press('Enter');
    await tile.getByTestId('camera-name').waitFor();
    await tile.getByTestId('camera-name').click();
    await input.fill('  Cửa sau  ');
    await input.press('Enter');
    await page.getByText('Đã lưu tên camera').waitFor();
    assert.equal(await tile.getByTestId('camera-name').textContent(), 'Cửa sau');
    assert.deepEqual(program.requested('POST /api/camera/save').map((r) => r.body), [{ id: 'cam_2', name: 'Cửa sau' }]);
  } finally {
    await close();
  }
});

test('a name editor opened again takes the focus: typing lands in it, Escape closes only the editor (camera, then station)', async () => {
  const program = new FakeProgram();
  cameraWorld(program);
  program.on('POST /api/location/save', ok(null));
  const { page, close } = await openPage(program);
  try {
    // Opens the editor with a click, types at the keyboard (the caret stands
    // after the name) and ends with the key, which closes the editor.
    const edit = async (name, typed, key) => {
      await name.click();
      await page.keyboard.type(typed);
      await page.keyboard.press(key);
      await name.waitFor();
    };
    const steps = [
      ['x', 'Escape'],
      [' 1', 'Enter'],
      ['x', 'Escape'],
      [' 2', 'Enter'],
    ];
    await openPicker(page);
    const tiles = await page.getByTestId('picker-tile').count();
    const cameraName = page.locator('[data-camera-id="cam_2"]').getByTestId('camera-name');
    for (const [typed, key] of steps) {
      await edit(cameraName, typed, key);
      assert.equal(await page.getByTestId('picker-tile').count(), tiles, `the picker stays open after ${key}`);
    }
    assert.equal(await cameraName.textContent(), 'Kho 1 2');
    assert.deepEqual(program.requested('POST /api/camera/save').map((r) => r.body), [{ id: 'cam_2', name: 'Kho 1' }, { id: 'cam_2', name: 'Kho 1 2' }]);
    await page.keyboard.press('Escape');
    await eventually(async () => (await page.getByTestId('picker-tile').count()) === 0);

    const stationName = page.getByTestId('station-name');
    for (const [typed, key] of steps) await edit(stationName, typed, key);
    assert.equal(await stationName.textContent(), 'Bàn A 1 2');
    assert.deepEqual(program.requested('POST /api/location/save').map((r) => r.body), [{ id: 'loc_1', name: 'Bàn A 1' }, { id: 'loc_1', name: 'Bàn A 1 2' }]);
  } finally {
    await close();
  }
});

test('a camera changed from its station card keeps its stations in the picker: the list is read again after the save', async () => {
  const program = new FakeProgram();
  cameraWorld(program);
  const active = { name: 'Bàn A', isActive: true, primaryCameraId: 'cam_1', cameraIds: ['cam_1'], previews: [preview('cam_1')] };
  program.on('GET /api/location/list', ok([station('loc_1', active)]));
  const { page, close } = await openPage(program);
  try {
    await page.getByTestId('scan-mode').waitFor();
    const listReads = program.requested('GET /api/camera/list').length;
    await page.getByTestId('scan-mode').selectOption('barcode');
    await page.getByText('Đã đổi chế độ quét').waitFor();
    assert.deepEqual(program.requested('POST /api/camera/save').map((r) => r.body), [{ id: 'cam_1', scanMode: 'barcode' }]);
    await eventually(async () => program.requested('GET /api/camera/list').length > listReads);
    await openPicker(page);
    assert.equal(await page.locator('[data-camera-id="cam_1"]').getByTestId('camera-in-use').textContent(), 'Đang dùng ở Bàn A');
  } finally {
    await close();
  }
});

test('deleting a camera in use says so, deletes with force, and its station comes back as a draft', async () => {
  const program = new FakeProgram();
  const cameras = cameraWorld(program);
  program.on('GET /api/camera/delete', (request) => {
    cameras.splice(cameras.findIndex((camera) => camera.id === request.query.id), 1);
    return ok({ id: request.query.id, deletedLocationIds: request.query.id === 'cam_1' ? ['loc_1'] : [] });
  });
  const { page, close } = await openPage(program);
  try {
    await openPicker(page);
    await page.locator('[data-camera-id="cam_2"]').getByTestId('delete-camera').click();
    await page.getByText('Camera sẽ bị xóa khỏi danh sách.').waitFor();
    await page.getByRole('button', { name: 'Hủy' }).click();
    assert.equal(program.requested('GET /api/camera/delete').length, 0);
    assert.deepEqual(await tileIds(page), ['cam_1', 'cam_2']);

    await page.locator('[data-camera-id="cam_1"]').getByTestId('delete-camera').click();
    await page.getByText('Xóa camera "Cổng"?').waitFor();
    await page.getByText('Camera đang được dùng ở bàn đóng gói. Xóa camera sẽ gỡ nó khỏi các bàn đó.').waitFor();
    await page.getByTestId('confirm').click();
    await page.getByText('Đã xóa camera').waitFor();
    assert.deepEqual(program.requested('GET /api/camera/delete')[0].query, { id: 'cam_1', force: 'true' });
    const card = page.getByTestId('station-card');
    await eventually(async () => (await card.getAttribute('data-station-id')).startsWith('__draft_location__'));
    assert.equal(await card.getByTestId('station-name').textContent(), 'Bàn A');
    assert.equal(program.requested('POST /api/location/save').length, 0);
    // The draft is a new card; its picker no longer offers the deleted camera.
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.getByTestId('choose-main').click();
    await page.getByTestId('camera-filter-all').click();
    await eventually(async () => (await tileIds(page)).join() === 'cam_2,cam_w');
  } finally {
    await close();
  }
});

// A Dahua scan answered for: .2 offline, .3 already added, .4 and .5 online.
function dahuaWorld(program) {
  program.on('GET /api/dahua/scan', ok([
    { ip: '192.168.1.2', mac: 'a0-bd-1d-00-00-02', serialNumber: 'SN2', service: 'Dahua-U', exists: false },
    { ip: '192.168.1.3', mac: 'a0-bd-1d-00-00-03', serialNumber: 'SN3', service: 'Dahua-U', exists: true },
    { ip: '192.168.1.4', mac: 'a0-bd-1d-00-00-04', serialNumber: 'SN4', service: 'Dahua-U', exists: false },
    { ip: '192.168.1.5', mac: '', serialNumber: '', service: 'Dahua-T', exists: false },
  ]));
  program.on('GET /api/camera/health', (request) => {
    const address = request.query.rtsp;
    if (address.includes('192.168.1.2')) return ok([{ id: address, type: 'rtsp', isCompatible: false, message: 'Camera không kết nối được', main: { isOnline: false }, sub: { isOnline: false } }]);
    return ok([{ id: address, type: 'rtsp', isCompatible: true, main: { isOnline: true, rtsp: address }, sub: { isOnline: true, rtsp: address.replace('subtype=0', 'subtype=1') } }]);
  });
}

const closeResults = (page) => page.getByRole('dialog', { name: 'Kết quả thêm camera' }).getByRole('button', { name: 'Đóng' }).click();

test('a Dahua scan: added devices cannot be chosen, even by "select all"; two of three online read 2/3, successes first', async () => {
  const program = new FakeProgram();
  cameraWorld(program);
  dahuaWorld(program);
  const { page, close } = await openPage(program);
  try {
    await openPicker(page);
    await page.getByTestId('add-camera').click();
    await page.getByTestId('start-scan').click();
    const boxes = page.getByTestId('scanned-device').getByRole('checkbox');
    await boxes.first().waitFor();
    assert.deepEqual(await boxes.evaluateAll((all) => all.map((box) => [box.checked, box.disabled])), [[true, false], [false, true], [true, false], [true, false]]);
    assert.match(await page.locator('[data-ip="192.168.1.3"]').textContent(), /Đã thêm/);
    const selectAll = page.getByTestId('select-all');
    assert.equal(await selectAll.isChecked(), true);
    await selectAll.uncheck();
    assert.equal(await page.getByTestId('login-and-add').count(), 0);
    await selectAll.check();
    assert.deepEqual(await boxes.evaluateAll((all) => all.map((box) => box.checked)), [true, false, true, true]);

    assert.equal(await page.getByTestId('dahua-user').inputValue(), 'admin');
    await page.getByTestId('dahua-password').fill('p@ss:1');
    assert.equal(await page.getByTestId('dahua-password').getAttribute('type'), 'password');
    await page.getByTestId('login-and-add').click();
    await page.getByTestId('batch-summary').waitFor();
    assert.equal(await page.getByTestId('batch-summary').textContent(), 'Đã thêm 2/3 camera');
    assert.deepEqual(await page.getByTestId('batch-result').evaluateAll((all) => all.map((r) => [r.querySelector('strong').textContent, r.dataset.status])), [
      ['192.168.1.4', 'success'],
      ['192.168.1.5', 'success'],
      ['192.168.1.2', 'error'],
    ]);
    assert.match(await page.getByTestId('batch-result').last().textContent(), /Camera không kết nối được/);
    assert.deepEqual(program.requested('GET /api/camera/health').map((r) => r.query.rtsp).sort(), [
      'rtsp://admin:p%40ss%3A1@192.168.1.2:554/cam/realmonitor?channel=1&subtype=0',
      'rtsp://admin:p%40ss%3A1@192.168.1.4:554/cam/realmonitor?channel=1&subtype=0',
      'rtsp://admin:p%40ss%3A1@192.168.1.5:554/cam/realmonitor?channel=1&subtype=0',
    ]);
    const saved = program.requested('POST /api/camera/save').map((r) => r.body).sort((a, b) => a.mainstream.localeCompare(b.mainstream));
    assert.deepEqual(saved, [
      { type: 'rtsp', mainstream: 'rtsp://admin:p%40ss%3A1@192.168.1.4:554/cam/realmonitor?channel=1&subtype=0', substream: 'rtsp://admin:p%40ss%3A1@192.168.1.4:554/cam/realmonitor?channel=1&subtype=1', mac: 'a0-bd-1d-00-00-04', serialNumber: 'SN4' },
      { type: 'rtsp', mainstream: 'rtsp://admin:p%40ss%3A1@192.168.1.5:554/cam/realmonitor?channel=1&subtype=0', substream: 'rtsp://admin:p%40ss%3A1@192.168.1.5:554/cam/realmonitor?channel=1&subtype=1', mac: '', serialNumber: '' },
    ]);
    assert.equal(await page.getByTestId('dahua-scan').count(), 0);
    await closeResults(page);
    await eventually(async () => (await page.getByTestId('picker-tile').count()) === 4);
  } finally {
    await close();
  }
});

test('a remembered camera password lives in the page only: kept for the next scan, gone after a reload or when unticked', async () => {
  const program = new FakeProgram();
  cameraWorld(program);
  dahuaWorld(program);
  const { page, close } = await openPage(program);
  const scanAndLogIn = async (password, { untick = false } = {}) => {
    await page.getByTestId('add-camera').click();
    await page.getByTestId('start-scan').click();
    const field = page.getByTestId('dahua-password');
    await field.waitFor();
    const before = await field.inputValue();
    if (password !== null) await field.fill(password);
    if (untick) await page.getByTestId('remember-password').uncheck();
    await page.getByTestId('login-and-add').click();
    await closeResults(page);
    return before;
  };
  try {
    await openPicker(page);
    assert.equal(await scanAndLogIn('s3cret'), '');
    const stored = await page.evaluate(() => JSON.stringify(localStorage) + JSON.stringify(sessionStorage) + document.cookie);
    assert.doesNotMatch(stored, /s3cret/);
    assert.equal(await scanAndLogIn(null, { untick: true }), 's3cret');
    assert.equal(await scanAndLogIn('other'), '');
    await page.reload();
    await openPicker(page);
    assert.equal(await scanAndLogIn(null), '');
  } finally {
    await close();
  }
});

test('an RTSP address typed by hand: refused before any request when malformed, checked, completed with its sub stream, then saved', async () => {
  const program = new FakeProgram();
  cameraWorld(program);
  program.on('GET /api/camera/health', (request) =>
    request.query.rtsp.includes('h265')
      ? ok([{ isCompatible: false, message: 'Codec h265 chưa được hỗ trợ rtsp://admin:topsecret@10.0.0.7/h265', main: { isOnline: true }, sub: {} }])
      : ok([{ isCompatible: true, main: { isOnline: true, rtsp: request.query.rtsp, thumbnailUrl: '/api/camera/thumbnail?rtsp=x&role=main' }, sub: { isOnline: true, rtsp: 'rtsp://admin:pw@10.0.0.7:554/sub' } }]),
  );
  const { page, close } = await openPage(program);
  try {
    await openPicker(page);
    await page.getByTestId('add-camera').click();
    assert.equal(await page.getByTestId('camera-type-rtsp').getAttribute('aria-selected'), 'true');
    await page.getByTestId('camera-manual').click();
    const main = page.getByTestId('rtsp-main');
    const cases = [
      ['', 'Hãy nhập địa chỉ RTSP'],
      ['rtsp://10.0.0.7/live stream', 'Địa chỉ RTSP không hợp lệ'],
      ['http://10.0.0.7/live', 'Địa chỉ RTSP không hợp lệ'],
      ['10.0.0.7:554/live', 'Địa chỉ RTSP không hợp lệ'],
    ];
    for (const [typed, problem] of cases) {
      await main.fill(typed);
      await page.getByTestId('rtsp-check-button').click();
      assert.equal(await page.getByTestId('rtsp-problem').textContent(), problem, typed);
    }
    assert.equal(program.requested('GET /api/camera/health').length, 0);
    await main.fill('rtsp://admin:topsecret@10.0.0.7/h265');
    await page.getByTestId('rtsp-check-button').click();
    await page.getByTestId('rtsp-check').waitFor();
    assert.equal(await page.getByTestId('rtsp-check').textContent(), 'Codec h265 chưa được hỗ trợ rtsp://admin:***@10.0.0.7/h265');
    assert.equal(await page.getByTestId('rtsp-agree').count(), 0);
    await main.fill('  rtsp://admin:pw@10.0.0.7:554/main  ');
    await page.getByTestId('rtsp-check-button').click();
    await page.getByTestId('rtsp-agree').waitFor();
    assert.equal(program.requested('GET /api/camera/health')[1].query.rtsp, 'rtsp://admin:pw@10.0.0.7:554/main');
    assert.equal(await page.getByTestId('rtsp-check').textContent(), 'Camera hoạt động tốt');
    assert.equal(await page.getByTestId('rtsp-sub').inputValue(), 'rtsp://admin:pw@10.0.0.7:554/sub');
    assert.equal(await page.locator('.check-preview').getAttribute('src'), 'http://127.0.0.1:1984/api/camera/thumbnail?rtsp=x&role=main');
    await page.getByTestId('rtsp-agree').click();
    await page.getByText('Đã lưu camera').waitFor();
    assert.deepEqual(program.requested('POST /api/camera/save')[0].body, { type: 'rtsp', mainstream: 'rtsp://admin:pw@10.0.0.7:554/main', substream: 'rtsp://admin:pw@10.0.0.7:554/sub' });
    await page.getByTestId('rtsp-form').waitFor({ state: 'detached' });
    await eventually(async () => (await page.getByTestId('picker-tile').count()) === 3);
  } finally {
    await close();
  }
});

test('webcams: those not added yet first; added and busy ones cannot be added; adding saves the device', async () => {
  const program = new FakeProgram();
  cameraWorld(program);
  program.on('GET /api/camera/list-webcams', ok({
    webcams: [
      { name: 'Logi', value: 'webview2:abc', thumbnailUrl: 'data:image/jpeg;base64,/9j/', isBusy: false, exists: true },
      { name: 'Zoom cam', value: 'webview2:busy', thumbnailUrl: 'javascript:alert(1)', isBusy: true, exists: false },
      { name: 'USB cam', value: 'webview2:usb', thumbnailUrl: '', isBusy: false, exists: false },
    ],
    message: 'Webcam có thể không ổn định',
  }));
  const { page, close } = await openPage(program, { storage: { 'kivandor-add-camera-type': 'webcam' } });
  try {
    await openPicker(page);
    await page.getByTestId('add-camera').click();
    await page.getByTestId('webcam-entry').first().waitFor();
    assert.equal(program.requested('GET /api/camera/list-webcams')[0].query.lang, 'vi');
    assert.deepEqual(await page.getByTestId('webcam-entry').allTextContents(), ['Zoom camĐang bận', 'USB camThêm camera', 'LogiĐã thêm']);
    assert.deepEqual(await page.locator('.webcam-thumb[src]').evaluateAll((all) => all.map((img) => img.getAttribute('src'))), ['data:image/jpeg;base64,/9j/']);
    await page.getByText('Webcam có thể không ổn định').waitFor();
    assert.equal(await page.getByTestId('add-webcam').count(), 1);
    await page.getByTestId('add-webcam').click();
    await page.getByText('Đã lưu camera').waitFor();
    assert.deepEqual(program.requested('POST /api/camera/save')[0].body, { name: 'USB cam', type: 'webcam', mainstream: 'webview2:usb' });
    await page.getByTestId('webcam-tab').waitFor({ state: 'detached' });
    await page.getByTestId('camera-filter-all').click();
    await eventually(async () => (await tileIds(page)).includes('cam_13'));
    await page.getByTestId('add-camera').click();
    await page.getByTestId('camera-type-rtsp').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('kivandor-add-camera-type')), 'rtsp');
  } finally {
    await close();
  }
});

test('editing an RTSP camera quickly: user, password and IP apart, the address shown masked, a check only after a change', async () => {
  const program = new FakeProgram();
  cameraWorld(program);
  program.on('GET /api/camera/health', (request) => ok([{ isCompatible: true, main: { isOnline: true, rtsp: request.query.rtsp }, sub: { isOnline: true, rtsp: '' } }]));
  const { page, close } = await openPage(program);
  try {
    await openPicker(page);
    await page.locator('[data-camera-id="cam_2"]').getByTestId('edit-camera').click();
    await page.getByTestId('rtsp-form').waitFor();
    assert.equal(await page.getByTestId('quick-user').inputValue(), 'admin');
    assert.equal(await page.getByTestId('quick-password').inputValue(), 'secret');
    assert.equal(await page.getByTestId('quick-password').getAttribute('type'), 'password');
    assert.equal(await page.getByTestId('rtsp-preview').textContent(), 'rtsp://admin:***@10.0.0.9:554/cam_2');
    assert.equal(await page.getByTestId('rtsp-save').isDisabled(), true);
    assert.equal(await page.getByTestId('rtsp-check-button').count(), 0);
    const ip = page.getByTestId('quick-ip');
    await ip.focus();
    await eventually(async () => (await ip.evaluate((el) => `${el.selectionStart}-${el.selectionEnd}`)) === '7-8');
    await page.keyboard.type('21');
    await page.getByTestId('quick-password').fill('n3w/pw');
    assert.equal(await page.getByTestId('rtsp-preview').textContent(), 'rtsp://admin:***@10.0.0.21:554/cam_2');
    await page.getByTestId('rtsp-check-button').click();
    await page.getByTestId('rtsp-agree').click();
    await page.getByText('Đã lưu camera').waitFor();
    assert.deepEqual(program.requested('POST /api/camera/save')[0].body, {
      id: 'cam_2',
      type: 'rtsp',
      mainstream: 'rtsp://admin:n3w%2Fpw@10.0.0.21:554/cam_2',
      substream: 'rtsp://admin:secret@10.0.0.9:554/cam_2/sub',
    });
    await page.locator('[data-camera-id="cam_2"]').getByTestId('edit-camera').click();
    await page.getByTestId('edit-mode-full').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('kivandor-camera-edit-mode')), 'full');
    assert.equal(await page.getByTestId('rtsp-main').inputValue(), 'rtsp://admin:n3w%2Fpw@10.0.0.21:554/cam_2');
  } finally {
    await close();
  }
});
