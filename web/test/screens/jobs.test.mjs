import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, FakeProgram, ok, openPage, station } from './fake-program.mjs';

const at = (secondsAgo) => new Date(Date.now() - secondsAgo * 1000).toISOString();

function jobs() {
  return [
    { proofId: 'p_old', locationId: 'loc_1', code: 'ABC123', status: 'SUCCESS', startTime: at(600), endTime: at(570), unixNano: 1, duration: 30.2, fileSize: 1536, progress: 100 },
    { proofId: 'p_err', locationId: 'loc_1', code: 'ERR1', status: 'ERROR', error: 'disk full', startTime: at(500), endTime: at(480), unixNano: 2, progress: 0 },
    { proofId: 'p_up', locationId: 'loc_gone', code: '', status: 'UPLOADING', startTime: at(400), endTime: at(370), unixNano: 3, progress: 37, fileSize: 3 * 1048576 },
    { proofId: 'p_rec', locationId: 'loc_1', code: 'REC9', status: 'RECORDING', startTime: at(65), endTime: '0001-01-01T00:00:00Z', unixNano: 4, progress: 0 },
    { proofId: 7, locationId: 'loc_1', status: 'SUCCESS' },
  ];
}

test('the job list: newest first and counted down; sizes, upload percent, the error in place of the label; recording times tick', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1', { name: 'Bàn A' })]));
  const listed = Date.now();
  program.on('GET /api/location/event/list-active', ok(jobs()));
  const { page, close } = await openPage(program, { clock: true });
  try {
    const rows = page.getByTestId('job-row');
    await eventually(async () => (await rows.count()) === 4);
    assert.deepEqual(await rows.evaluateAll((all) => all.map((row) => row.dataset.proofId)), ['p_rec', 'p_up', 'p_err', 'p_old']);
    assert.deepEqual(await rows.locator('.job-number').allTextContents(), ['4', '3', '2', '1']);
    const row = (id) => page.locator(`[data-proof-id="${id}"]`);
    assert.equal(await row('p_old').getByTestId('job-status').textContent(), 'Hoàn tất');
    assert.equal(await row('p_old').getByTestId('job-size').textContent(), '1.5 KB');
    assert.equal(await row('p_old').getByTestId('job-elapsed').textContent(), '00:30');
    assert.equal(await row('p_old').getByTestId('job-code').textContent(), 'ABC123');
    assert.match(await row('p_old').textContent(), /Bàn A/);
    assert.equal(await row('p_err').getByTestId('job-status').textContent(), 'disk full');
    assert.doesNotMatch(await row('p_err').textContent(), /Lỗi/);
    assert.equal(await row('p_up').getByTestId('job-percent').textContent(), '37%');
    assert.equal(await row('p_up').getByTestId('job-size').textContent(), '3.0 MB');
    assert.equal(await row('p_up').getByTestId('job-code').textContent(), '-');
    assert.match(await row('p_up').textContent(), /loc_gone/);
    assert.equal(await row('p_old').getByTestId('job-percent').count(), 0);

    const running = row('p_rec').getByTestId('job-elapsed');
    const seconds = async () => {
      const [minutes, rest] = (await running.textContent()).split(':').map(Number);
      return minutes * 60 + rest;
    };
    const first = await seconds();
    // Begun 65 s before the list was made, and counted on since.
    const sinceListed = Math.ceil((Date.now() - listed) / 1000);
    assert.ok(first >= 65 && first <= 65 + sinceListed, `${first} s shown, ${sinceListed} s since the list`);
    await page.clock.runFor(3000);
    await eventually(async () => (await seconds()) >= first + 3);

    program.push({ type: 'location/event/job/update', value: { ...jobs()[3], status: 'EXTRACTING', endTime: at(0) } });
    program.push({ type: 'location/event/job/update', value: { proofId: 'p_new', locationId: 'loc_1', code: 'NEW1', status: 'RECORDING', startTime: at(1), unixNano: 5 } });
    await eventually(async () => (await rows.count()) === 5);
    assert.equal(await rows.first().getAttribute('data-proof-id'), 'p_new');
    assert.equal(await rows.first().locator('.job-number').textContent(), '5');
    assert.equal(await row('p_rec').getByTestId('job-status').textContent(), 'Đang trích xuất');
  } finally {
    await close();
  }
});

test('the job list reads in English after the language is changed in the settings, which saves it', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/event/list-active', ok(jobs()));
  program.on('POST /api/config/settings', ok(null));
  program.on('GET /api/config/disk-usage', ok({ percent: 10 }));
  const { page, close } = await openPage(program);
  try {
    await page.locator('[data-proof-id="p_old"]').getByText('Hoàn tất').waitFor();
    await page.getByRole('button', { name: 'Cài đặt', exact: true }).click();
    await page.getByTestId('storage-tab').waitFor();
    await page.getByRole('dialog').getByTestId('language-picker').click();
    await page.getByRole('option', { name: 'English' }).click();
    await eventually(() => program.requested('POST /api/config/settings').length === 1);
    assert.deepEqual(program.requested('POST /api/config/settings')[0].body, { language: 'en' });
    await page.getByTestId('settings-close').click();
    assert.equal(await page.locator('[data-proof-id="p_old"]').getByTestId('job-status').textContent(), 'Completed');
    assert.equal(await page.locator('[data-proof-id="p_rec"]').getByTestId('job-status').textContent(), 'Recording');
    assert.equal(await page.getByTestId('job-list').locator('.job-head').textContent(), '#StatusStationStarted');
  } finally {
    await close();
  }
});

test('a list of 600 jobs draws only the rows in view; scrolled to its end it shows the oldest job, numbered 1', async () => {
  const program = new FakeProgram();
  const many = Array.from({ length: 600 }, (_, i) => ({ proofId: `p${i}`, locationId: 'loc_1', code: `C${i}`, status: i % 7 === 0 ? 'ERROR' : 'SUCCESS', error: i % 7 === 0 ? `error ${i}` : undefined, startTime: at(i * 60), endTime: at(i * 60 - 30), unixNano: 10000 - i }));
  program.on('GET /api/location/event/list-active', ok(many));
  const { page, close } = await openPage(program);
  try {
    await page.locator('[data-rows="600"]').waitFor();
    const rows = page.getByTestId('job-row');
    await rows.first().waitFor();
    assert.ok((await rows.count()) < 40, `${await rows.count()} rows drawn`);
    assert.equal(await rows.first().locator('.job-number').textContent(), '600');
    await page.locator('.job-scroll').evaluate((el) => (el.scrollTop = el.scrollHeight));
    const last = page.locator('[data-proof-id="p599"]');
    await last.waitFor();
    assert.equal(await last.locator('.job-number').textContent(), '1');
    assert.ok(await last.isVisible());
    // Each row sits right below the one before it, an error row being taller.
    const boxes = await rows.evaluateAll((all) => all.map((row) => [row.dataset.proofId, row.offsetTop, row.offsetHeight]));
    for (let i = 1; i < boxes.length; i++) assert.equal(boxes[i][1], boxes[i - 1][1] + boxes[i - 1][2], JSON.stringify(boxes.slice(i - 1, i + 1)));
    assert.ok(boxes.some(([id, , height]) => id === 'p595' && height === 80));
    assert.ok(await rows.count() < 40);
    // A row holds two lines of an error; the whole of it opens on its own.
    await page.locator('[data-proof-id="p595"]').getByTestId('job-error-expand').click();
    assert.equal(await page.getByTestId('job-error-full').textContent(), 'error 595');
    await page.keyboard.press('Escape');
    await page.getByTestId('job-error-full').waitFor({ state: 'detached' });
  } finally {
    await close();
  }
});

test('updates to jobs out of view show once they are scrolled into view; one in view shows at once', async () => {
  const program = new FakeProgram();
  const many = Array.from({ length: 200 }, (_, i) => ({ proofId: `p${i}`, locationId: 'loc_1', code: `C${i}`, status: 'SUCCESS', startTime: at(i * 60), endTime: at(i * 60 - 30), unixNano: 10000 - i }));
  program.on('GET /api/location/event/list-active', ok(many));
  const { page, close } = await openPage(program);
  try {
    await page.locator('[data-rows="200"]').waitFor();
    const row = (id) => page.locator(`[data-proof-id="${id}"]`);
    await row('p0').waitFor();
    for (const id of ['p150', 'p199', 'p0']) {
      program.push({ type: 'location/event/job/update', value: { ...many[Number(id.slice(1))], status: 'UPLOADING', progress: 42 } });
    }
    await eventually(async () => (await row('p0').getByTestId('job-percent').textContent()) === '42%');
    await page.locator('.job-scroll').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await eventually(async () => (await row('p199').getByTestId('job-percent').textContent()) === '42%');
    assert.equal(await row('p199').getByTestId('job-status').textContent(), 'Đang tải lên');
    await page.locator('.job-scroll').evaluate((el) => (el.scrollTop = 150 * 64 - 100));
    await eventually(async () => (await row('p150').getByTestId('job-percent').textContent()) === '42%');
    assert.equal(await page.getByTestId('job-list').getAttribute('data-rows'), '200');
  } finally {
    await close();
  }
});

test('each value sits under its own header: the station under "Station", the status and code under "Status"', async () => {
  const program = new FakeProgram();
  program.on('GET /api/location/list', ok([station('loc_1', { name: 'Bàn A' })]));
  program.on('GET /api/location/event/list-active', ok(jobs().slice(0, 2)));
  const { page, close } = await openPage(program);
  try {
    const row = page.locator('[data-proof-id="p_old"]');
    await row.getByTestId('job-station').getByText('Bàn A').waitFor();
    const heads = page.getByTestId('job-list').locator('.job-head > span');
    const [statusHead, stationHead] = [await heads.nth(1).boundingBox(), await heads.nth(2).boundingBox()];
    assert.deepEqual(await heads.allTextContents(), ['#', 'Trạng thái', 'Bàn', 'Bắt đầu']);
    const centre = (box) => box.x + box.width / 2;
    const under = (box, head) => centre(box) >= head.x && centre(box) <= head.x + head.width;
    for (const id of ['p_old', 'p_err']) {
      const cells = page.locator(`[data-proof-id="${id}"]`);
      assert.ok(under(await cells.getByTestId('job-station').boundingBox(), stationHead), `${id} station`);
      assert.ok(under(await cells.getByTestId('job-code').boundingBox(), statusHead), `${id} code`);
      assert.ok(under(await cells.getByTestId('job-status').boundingBox(), statusHead), `${id} status`);
    }
    assert.doesNotMatch(await row.locator('.job-main').textContent(), /Bàn A/);
  } finally {
    await close();
  }
});
