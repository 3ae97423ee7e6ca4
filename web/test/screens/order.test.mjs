import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, FakeProgram, ok, openPage, refused, station } from './fake-program.mjs';

const recording = (locationId, code) => ({ type: 'location/event/job/update', value: { proofId: `p_${code}`, locationId, code, status: 'RECORDING', startTime: new Date().toISOString(), unixNano: Date.now() } });
const orderMessage = (locationId, value) => ({ type: 'location/order/sub', value: { locationId, code: 'SPX1', ...value } });

test('without an order the panel shows idle, loading with the code, not found, and each error reason', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1', { name: 'Bàn A' })]));
  const { page, close } = await openPage(program);
  try {
    const title = page.getByTestId('order-state-title');
    const hint = page.getByTestId('order-state-hint');
    await title.getByText('Chưa có đơn hàng').waitFor();
    await eventually(() => program.hubClients.length === 1);
    program.push(recording('loc_1', 'SPX1'));
    await title.getByText('Đang tải đơn hàng...').waitFor();
    assert.equal(await hint.textContent(), 'Đang tìm đơn SPX1');
    assert.equal(await page.getByTestId('order-station').textContent(), 'Bàn A');
    program.push(orderMessage('loc_1', { success: false, reason: 'not_found' }));
    await hint.getByText('Không tìm thấy đơn SPX1').waitFor();
    const reasons = [
      ['order_source_off', 'Tra cứu đơn hàng đang tắt', 'Bật nguồn đơn hàng trong Cài đặt > Tự động hóa.'],
      ['not_connected', 'Chưa kết nối nguồn đơn hàng', 'Kết nối nguồn đơn hàng trong Cài đặt > Tự động hóa.'],
      ['auth_missing', 'Chưa kết nối nguồn đơn hàng', 'Kết nối nguồn đơn hàng trong Cài đặt > Tự động hóa.'],
      ['unsupported', 'Nguồn đơn hàng chưa được hỗ trợ', 'Chọn nguồn đơn hàng khác trong Cài đặt.'],
      ['timeout', 'Lỗi tra cứu đơn hàng', 'Thử quét lại sau ít phút.'],
    ];
    for (const [reason, wantTitle, wantHint] of reasons) {
      program.push(orderMessage('loc_1', { success: false, reason }));
      await eventually(async () => (await page.getByTestId('order-state').getAttribute('data-status')) === 'error' && (await title.textContent()) === wantTitle);
      assert.equal(await hint.textContent(), wantHint, reason);
      program.push(recording('loc_1', 'SPX1'));
      await title.getByText('Đang tải đơn hàng...').waitFor();
    }
  } finally {
    await close();
  }
});

test('an order that arrives before its recording\'s update stays shown; a new code at the station loads again', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1', { name: 'Bàn A' })]));
  program.on('GET /api/external/order/notes', ok({ items: [] }));
  const { page, close } = await openPage(program);
  try {
    await eventually(() => program.hubClients.length === 1);
    program.push({ type: 'location/order/sub', value: { locationId: 'loc_1', code: 'ORD-7', success: true, originalData: { id: 7007, orderSn: 'ORD-7' } } });
    await page.getByTestId('order-number').getByText('ORD-7').waitFor();
    // The job's update comes after the answer (it waits for the journal).
    // Updates are taken in order: once a later job is listed, the panel has
    // had the recording's update too.
    program.push(recording('loc_1', 'ORD-7'));
    program.push({ type: 'location/event/job/update', value: { proofId: 'p_earlier', locationId: 'loc_1', code: 'ORD-6', status: 'UPLOADING', progress: 40, unixNano: 1 } });
    await page.locator('[data-proof-id="p_earlier"]').waitFor();
    assert.equal(await page.locator('[data-proof-id="p_ORD-7"]').getByTestId('job-status').textContent(), 'Đang ghi');
    assert.equal(await page.getByTestId('order-state').count(), 0, 'no loading state over the order');
    assert.equal(await page.getByTestId('order-number').textContent(), 'ORD-7');

    program.push(recording('loc_1', 'ORD-8'));
    await page.getByTestId('order-state-hint').getByText('Đang tìm đơn ORD-8').waitFor();
    assert.equal(await page.getByTestId('order-details').count(), 0);
  } finally {
    await close();
  }
});

test('a found order: its number links to the order page, tracking numbers, a cancelled status red in capitals, items, all as text', async () => {
  const hostile = '<img src=x onerror="window.__hit=1">';
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1', { name: 'Bàn A' })]));
  program.on('GET /api/external/order/notes', ok({ items: [{ id: 1, note: `Giao giờ hành chính ${hostile}`, createTime: 1700000000, userName: 'Lan' }] }));
  const { page, close } = await openPage(program);
  try {
    await eventually(() => program.hubClients.length === 1);
    program.push(
      orderMessage('loc_1', {
        success: true,
        originalData: {
          id: 98765,
          orderSn: '2501ABC',
          orderUrl: 'javascript:alert(1)',
          orderStatus: 'IN_CANCEL',
          packageList: [{ trackingNumber: 'SPXVN01', logisticsStatus: 'LOGISTICS_PICKUP_DONE' }, { trackingNumber: 'SPXVN02' }],
          messageToSeller: 'Gói kỹ giúp em',
          itemList: [
            { id: 1, itemName: hostile, modelName: 'Đỏ, XL', modelSku: 'SKU-1', modelQuantityPurchased: 2, modelDiscountedPrice: 1250000, imageUrl: 'javascript:alert(2)' },
            { id: 2, name: 'Cốc', sku: 'SKU-2', quantity: 1, modelDiscountedPrice: 'liên hệ', imageUrl: 'https://cdn.example/cup.jpg' },
          ],
        },
      }),
    );
    await page.getByTestId('order-details').waitFor();
    const number = page.getByTestId('order-number');
    assert.equal(await number.textContent(), '2501ABC');
    assert.equal(await number.getAttribute('href'), 'https://app.kivandor.com/orders/98765');
    assert.equal(await page.getByTestId('order-tracking').textContent(), 'SPXVN01, SPXVN02');
    const status = page.getByTestId('order-status');
    assert.equal(await status.textContent(), 'ĐANG HỦY');
    assert.equal(await status.evaluate((el) => getComputedStyle(el).color), 'rgb(255, 0, 0)');
    assert.equal(await page.getByTestId('order-logistics').textContent(), 'Đã lấy hàng');
    const items = page.getByTestId('order-item');
    assert.match(await items.first().textContent(), /Đỏ, XL1\.250\.000 ₫SKU: SKU-1/);
    assert.equal(await items.first().getByTestId('order-quantity').getAttribute('class'), 'order-quantity many');
    assert.equal(await items.nth(1).getByTestId('order-quantity').getAttribute('class'), 'order-quantity');
    assert.match(await items.nth(1).textContent(), /Cốcliên hệSKU: SKU-2/);
    assert.deepEqual(await page.locator('.order-item img').evaluateAll((imgs) => imgs.map((img) => img.getAttribute('src'))), ['https://cdn.example/cup.jpg']);
    await page.getByTestId('order-note').getByText(`Giao giờ hành chính ${hostile}`).waitFor();
    assert.equal(program.requested('GET /api/external/order/notes')[0].query.orderId, '98765');
    assert.equal(await page.getByTestId('order-message').textContent(), 'Gói kỹ giúp em');
    assert.equal(await items.first().locator('.order-item-name').textContent(), hostile);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);

    // The order's own colour wins when it is a colour; anything else is not used.
    for (const [colour, want] of [['#16a34a', 'rgb(22, 163, 74)'], ['red;background:url(https://evil.example/x)', 'rgb(255, 0, 0)']]) {
      program.push(orderMessage('loc_1', { success: true, originalData: { id: 5, orderStatus: 'IN_CANCEL', orderStatusColor: colour, orderUrl: 'https://shop.example/o/5' } }));
      await eventually(async () => (await number.textContent()) === '5');
      assert.equal(await status.evaluate((el) => getComputedStyle(el).color), want, colour);
      assert.equal(await number.getAttribute('href'), 'https://shop.example/o/5');
    }
    program.push(orderMessage('loc_1', { success: true, originalData: { id: 6, orderStatus: 'READY_TO_PACK' } }));
    await eventually(async () => (await number.textContent()) === '6');
    assert.equal(await status.textContent(), 'CHỜ ĐÓNG GÓI');
    assert.notEqual(await status.evaluate((el) => getComputedStyle(el).color), 'rgb(255, 0, 0)');
    assert.equal(await page.getByTestId('order-tracking').textContent(), '-');
    await page.getByText('Đơn không có sản phẩm').waitFor();
  } finally {
    await close();
  }
});

test('an order with an empty buyer comment opens the comment dialog; saving posts the trimmed comments and shows them', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1')]));
  program.on('GET /api/external/order/notes', ok({ items: [] }));
  program.on('POST /api/orders/comment-fields', (request) => ok({ buyerComment: request.body.buyerComment, sellerComment: request.body.sellerComment }));
  const { page, close } = await openPage(program);
  try {
    await eventually(() => program.hubClients.length === 1);
    program.push(orderMessage('loc_1', { success: true, originalData: { id: 77, buyerComment: '', messageToSeller: 'old message' } }));
    await page.getByTestId('create-order-note').click();
    await page.getByTestId('comment-dialog').waitFor();
    assert.equal(await page.getByTestId('note-dialog').count(), 0);
    assert.equal(await page.getByTestId('buyer-comment').getAttribute('maxlength'), '1000');
    assert.equal(await page.getByTestId('seller-comment').getAttribute('maxlength'), '200');
    await page.getByTestId('buyer-comment').fill('  Giao trước 5h  ');
    await page.getByTestId('seller-comment').fill(' Hàng dễ vỡ ');
    await page.getByTestId('order-note-save').click();
    await page.getByText('Đã lưu ghi chú').waitFor();
    assert.deepEqual(program.requested('POST /api/orders/comment-fields')[0].body, { identity: '77', buyerComment: 'Giao trước 5h', sellerComment: 'Hàng dễ vỡ' });
    await page.getByTestId('order-buyer-comment').getByText('Giao trước 5h').waitFor();
    assert.match(await page.getByTestId('order-seller-comment').textContent(), /Hàng dễ vỡ/);
    assert.equal(await page.getByTestId('order-message').count(), 0);
    assert.equal(await page.getByTestId('create-order-note').count(), 0);
  } finally {
    await close();
  }
});

test('an order without comment fields takes notes: the dialog lists earlier notes with time and author and saves a new one', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1')]));
  const notes = [{ id: 'n1', note: 'Khách hẹn lấy chiều', createTime: 1700000000000, userName: 'Minh' }];
  program.on('GET /api/external/order/notes', () => ({ status: 200, json: { items: notes } }));
  program.on('POST /api/external/order/notes', (request) => {
    notes.unshift({ id: 'n2', note: request.body.note, createTime: 1700000100, userName: 'Lan' });
    return { status: 201, json: { id: 'n2' } };
  });
  const { page, close } = await openPage(program);
  try {
    await eventually(() => program.hubClients.length === 1);
    program.push(orderMessage('loc_1', { success: true, originalData: { id: 'ORD/9' } }));
    await page.getByTestId('order-note').getByText('Khách hẹn lấy chiều').waitFor();
    await page.getByTestId('create-order-note').click();
    const dialog = page.getByTestId('note-dialog');
    const shown = await dialog.locator('.note-entry').first().textContent();
    // Vietnamese puts the time first: "22:13 14/11/2023".
    assert.match(shown, /^\d{2}:\d{2} \d{2}\/11\/2023 · MinhKhách hẹn lấy chiều$/);
    assert.equal(await dialog.getByTestId('order-note-save').isDisabled(), true);
    await dialog.getByTestId('note-input').fill('   ');
    assert.equal(await dialog.getByTestId('order-note-save').isDisabled(), true);
    await dialog.getByTestId('note-input').fill(' Gọi trước khi giao ');
    await dialog.getByTestId('order-note-save').click();
    await page.getByTestId('order-note').getByText('Gọi trước khi giao').waitFor();
    const posted = program.requested('POST /api/external/order/notes')[0];
    assert.deepEqual(posted.body, { note: 'Gọi trước khi giao' });
    assert.equal(posted.query.orderId, 'ORD/9');
    assert.equal(program.requested('GET /api/external/order/notes').length, 2);
  } finally {
    await close();
  }
});

test('the station filter: none with one saved station; unticked stations are stored and their orders ignored; vanished ones pruned', async () => {
  const program = new FakeProgram();
  let stations = [station('loc_1', { name: 'Bàn A' })];
  program.on('GET /api/location/list', () => ok(stations));
  program.on('GET /api/external/order/notes', refused('organization ID is not available', 401));
  const { page, close } = await openPage(program);
  try {
    await page.getByTestId('order-panel').waitFor();
    await eventually(() => program.hubClients.length === 1);
    assert.equal(await page.getByTestId('station-filter').count(), 0);
    stations = [station('loc_1', { name: 'Bàn A' }), station('loc_2', { name: 'Bàn B' }), station('loc_3', { name: 'Bàn C' })];
    program.push({ type: 'location_refresh', value: null });
    await page.getByTestId('station-filter').click();
    const menu = page.getByTestId('station-filter-menu');
    await menu.getByText('Bàn B').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('allowed_location_ids')), '["loc_1","loc_3"]');

    program.push(recording('loc_2', 'B-CODE'));
    program.push(orderMessage('loc_2', { success: true, originalData: { id: 'b1' } }));
    program.push(recording('loc_3', 'C-CODE'));
    await page.getByText('Đang tìm đơn C-CODE').waitFor();
    assert.equal(await page.getByTestId('order-station').textContent(), 'Bàn C');
    assert.equal(await page.getByTestId('order-details').count(), 0);

    stations = [station('loc_1', { name: 'Bàn A' }), station('loc_2', { name: 'Bàn B' })];
    program.push({ type: 'location_refresh', value: null });
    await eventually(async () => (await page.evaluate(() => localStorage.getItem('allowed_location_ids'))) === '["loc_1"]');
    stations = [station('loc_2', { name: 'Bàn B' }), station('loc_9', { name: 'Bàn Z' })];
    program.push({ type: 'location_refresh', value: null });
    await eventually(async () => (await page.evaluate(() => localStorage.getItem('allowed_location_ids'))) === null);
    program.push(recording('loc_2', 'B-AGAIN'));
    await page.getByText('Đang tìm đơn B-AGAIN').waitFor();
  } finally {
    await close();
  }
});

test('unticking every station lets all of them through; ticking the last missing one removes the filter', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1', { name: 'Bàn A' }), station('loc_2', { name: 'Bàn B' })]));
  const { page, close } = await openPage(program, { storage: { allowed_location_ids: '["loc_1"]' } });
  try {
    await eventually(() => program.hubClients.length === 1);
    await page.getByTestId('station-filter').click();
    const boxes = page.getByTestId('station-filter-menu').getByRole('checkbox');
    assert.deepEqual([await boxes.nth(0).isChecked(), await boxes.nth(1).isChecked()], [true, false]);
    await boxes.nth(0).uncheck();
    assert.equal(await page.evaluate(() => localStorage.getItem('allowed_location_ids')), '[]');
    program.push(recording('loc_2', 'ANY'));
    await page.getByText('Đang tìm đơn ANY').waitFor();
    await boxes.nth(0).check();
    await boxes.nth(1).check();
    assert.equal(await page.evaluate(() => localStorage.getItem('allowed_location_ids')), null);
  } finally {
    await close();
  }
});

test('notes that cannot be read show why, not "no note yet": the reply\'s message, else the panel\'s own text', async () => {
  const cases = [
    ['a refusal with its message', refused('organization not found', 401), 'organization not found'],
    ['a reply without one', { status: 502, body: 'Bad Gateway' }, 'Không tải được ghi chú'],
  ];
  for (const [name, reply, want] of cases) {
    const program = new FakeProgram();
    program.on('GET /api/location/list', ok([station('loc_1')]));
    program.on('GET /api/external/order/notes', reply);
    const { page, close } = await openPage(program);
    try {
      await eventually(() => program.hubClients.length === 1);
      program.push(orderMessage('loc_1', { success: true, originalData: { id: 5150 } }));
      await page.getByTestId('order-note-failed').waitFor();
      assert.equal(await page.getByTestId('order-note-failed').textContent(), want, name);
      assert.doesNotMatch(await page.getByTestId('order-notes').textContent(), /Chưa có ghi chú/, name);
    } finally {
      await close();
    }
  }
});
