// Checks of the web interface served by the real program, one scenario per
// run; the test that started the program (tests/web_ui) names it and passes
// what it set up as JSON in KIVANDOR_UI_WORLD. Exit code 0: the scenario held.
// A scenario may ask that test to act midway (stop the program, type on a
// scanner): "ask <action> [<argument>]" on a line of standard output, then
// "done" on standard input once it has.
//
//   node ui-checks.mjs <scenario>

import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import { openBrowser } from '../browser.mjs';

const service = 'http://127.0.0.1:1984';
const standIn = 'http://127.0.0.1:1986';
const world = JSON.parse(process.env.KIVANDOR_UI_WORLD ?? '{}');

async function call(method, path, body) {
  const response = await fetch(service + path, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return response.json();
}

async function eventually(check, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`not met within ${timeout} ms: ${check}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

let answers = null;

async function askTest(action, argument = '') {
  answers ??= createInterface({ input: process.stdin })[Symbol.asyncIterator]();
  process.stdout.write(`ask ${action}${argument === '' ? '' : ` ${argument}`}\n`);
  const answer = await answers.next();
  if (answer.done || answer.value !== 'done') throw new Error(`the test could not ${action} ${argument}: ${answer.done ? 'no answer' : answer.value}`);
}

// Waits until the page's own clock has moved on by the given time.
async function pageClockPasses(page, ms) {
  const from = await page.evaluate(() => Date.now());
  await eventually(async () => (await page.evaluate(() => Date.now())) - from >= ms, ms + 20000);
}

// What the last opened page asked for and said, shown when a scenario fails.
const seen = { page: null, asked: [], said: [] };

async function openUi(browser, { storage = {}, clock = false, init = null } = {}) {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const asked = [];
  seen.page = page;
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    asked.push(path);
    seen.asked.push(`${new Date().toISOString()} ${request.method()} ${path}`);
  });
  page.on('requestfailed', (request) => seen.said.push(`failed ${request.method()} ${request.url()}: ${request.failure()?.errorText}`));
  page.on('console', (message) => seen.said.push(`${message.type()}: ${message.text()}`));
  // What the page sent on its hub connections (a subscription shows one is open).
  const hubSent = [];
  page.on('websocket', (socket) => {
    if (new URL(socket.url()).pathname !== '/ws') return;
    socket.on('framesent', (frame) => {
      try {
        hubSent.push(JSON.parse(String(frame.payload)));
      } catch {
        // Not a hub message.
      }
    });
  });
  if (Object.keys(storage).length > 0) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  if (clock) await page.clock.install();
  if (init) await page.addInitScript(init);
  await page.goto(`${service}/ui/`);
  return { page, asked, hubSent };
}

// In the page: the time each hub connection opened, noted before the page's
// own handlers run.
function noteHubOpens() {
  window.__hubOpens = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      super(url, protocols);
      if (new URL(url, window.location.href).pathname !== '/ws') return;
      this.addEventListener('open', () => {
        const at = performance.now();
        window.__hubOpens.push(at);
        // What the page shows once it has handled the opening.
        setTimeout(() => window.__noteRecordingShown?.(at), 0);
      });
    }
  };
}

// In the page: from now on, whether the station's card shows REC or offers
// to stop a recording and whether a job row reads "Recording", after every
// change of the page and when the hub opens.
function watchRecordingShown(stationId) {
  window.__recordingShown = [];
  window.__noteRecordingShown = (at = performance.now()) => {
    const card = document.querySelector(`[data-station-id="${stationId}"]`);
    window.__recordingShown.push({
      at,
      rec: card?.querySelector('[data-testid="rec"]') != null,
      stop: /Dừng ghi/.test(card?.querySelector('[data-testid="main-button"]')?.textContent ?? ''),
      recordingRow: [...document.querySelectorAll('[data-testid="job-status"]')].some((status) => status.textContent === 'Đang ghi'),
    });
  };
  new MutationObserver(() => window.__noteRecordingShown()).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
}

const scenarios = {
  // A stored language the page does not know gives Vietnamese, stored at once.
  async language(browser) {
    const { page } = await openUi(browser, { storage: { 'kivandor-recorder-locale': 'fr' } });
    await page.getByTestId('station-card').first().waitFor({ timeout: 30000 });
    assert.equal(await page.evaluate(() => localStorage.getItem('kivandor-recorder-locale')), 'vi');
    assert.equal(await page.getByTestId('add-station').textContent(), 'Thêm bàn');
  },

  // The tools cannot be installed: the page stays on the tools dialog with
  // the program's error and asks for nothing else.
  async 'tools-gate'(browser) {
    const { page, asked } = await openUi(browser);
    await page.getByText('Chuẩn bị công cụ thất bại').waitFor({ timeout: 60000 });
    assert.notEqual((await page.getByTestId('tools-detail').textContent()).trim(), '');
    await page.waitForTimeout(1000);
    for (const path of ['/api/location/list', '/api/location/event/list-active']) assert.equal(asked.includes(path), false, path);
  },

  // An empty board begins with one draft; drafts are numbered up to 10.
  async drafts(browser) {
    const { page } = await openUi(browser);
    await page.getByText('Bàn đóng gói 1').waitFor({ timeout: 30000 });
    for (let n = 2; n <= 10; n++) {
      await page.getByTestId('add-station').click();
      await page.getByText(`Bàn mới "Bàn đóng gói ${n}" sẽ được thêm vào bảng.`).waitFor();
      await page.getByTestId('confirm').click();
    }
    const names = await page.getByTestId('station-name').allTextContents();
    assert.deepEqual(names, Array.from({ length: 10 }, (_, i) => `Bàn đóng gói ${i + 1}`));
    await page.getByTestId('add-station').click();
    await page.getByText('Tối đa 10 bàn đóng gói').waitFor();
    assert.equal(await page.getByTestId('station-card').count(), 10);
  },

  // A station named like markup shows its name as text.
  async 'hostile-name'(browser) {
    const { page } = await openUi(browser);
    await page.getByTestId('station-name').first().waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId('station-name').first().textContent(), world.stationName);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
  },

  // Activated from its card, a station records when a code comes and shows
  // REC with the running time; the button stops the recording.
  async recording(browser) {
    const { page } = await openUi(browser);
    const card = page.getByTestId('station-card').first();
    await card.getByTestId('main-button').waitFor({ timeout: 30000 });
    await eventually(async () => (await card.getByTestId('main-button').isEnabled()) && (await card.getByTestId('main-button').textContent()) === 'Bắt đầu');
    await card.getByTestId('main-button').click();
    await page.getByText('Đã bật bàn đóng gói').waitFor({ timeout: 60000 });
    const started = await call('POST', '/api/record/start', { id: 'ORD-UI-1', locationId: world.stationId, cameraIds: [world.cameraId], videoType: 'packing' });
    assert.equal(started.code, 'SUCCESS', JSON.stringify(started));
    await card.getByTestId('rec').waitFor({ timeout: 20000 });
    await eventually(async () => /REC Dừng ghi 00:0[2-9]/.test(await card.getByTestId('main-button').textContent()), 15000);
    await card.getByTestId('main-button').click();
    await page.getByText('Đã dừng ghi').waitFor({ timeout: 20000 });
    await card.getByTestId('rec').waitFor({ state: 'detached' });
    const jobs = await call('GET', '/api/location/event/list-active');
    assert.ok(jobs.data.every((job) => job.status !== 'RECORDING'), JSON.stringify(jobs.data));
  },

  // The streaming server takes the offer of the main stream through the
  // program's proxy and never answers: after 40 s the camera cannot play.
  async 'live-deadline'(browser) {
    await fetch(`${standIn}/test/silent?on=1`, { method: 'POST' });
    const { page } = await openUi(browser, { clock: true });
    const card = page.getByTestId('station-card').first();
    await card.getByTestId('main-button').waitFor({ timeout: 30000 });
    await eventually(async () => (await card.getByTestId('main-button').textContent()) === 'Bắt đầu' && (await card.getByTestId('main-button').isEnabled()));
    await card.getByTestId('main-button').click();
    await page.getByTestId('live-connecting').waitFor({ timeout: 60000 });
    await eventually(async () => (await (await fetch(`${standIn}/test/offers`)).json()).some((offer) => offer.src === `${world.cameraId}_mainstream`));
    assert.match(await page.getByTestId('live-connecting').textContent(), /Đang kết nối\.\.\. \d+s/);
    await page.clock.runFor(41000);
    await page.getByTestId('live-failed').waitFor();
    assert.equal(await page.getByTestId('live-failed').textContent(), 'Không phát được camera');
    assert.equal(await card.getByTestId('main-button').textContent(), 'Thử lại');
  },

  // Jobs read back from the program's job file: labels, sizes, codes and
  // errors in Vietnamese; in English once the language is changed in the
  // settings, which the program keeps across a reload.
  async jobs(browser) {
    const { page } = await openUi(browser);
    const row = (proofId) => page.locator(`[data-proof-id="${proofId}"]`);
    await row(world.doneProof).waitFor({ timeout: 30000 });
    assert.equal(await row(world.doneProof).getByTestId('job-status').textContent(), 'Hoàn tất');
    assert.equal(await row(world.doneProof).getByTestId('job-size').textContent(), '1.5 KB');
    assert.equal(await row(world.doneProof).getByTestId('job-code').textContent(), 'ABC123');
    assert.equal(await row(world.failedProof).getByTestId('job-status').textContent(), 'disk full');
    assert.doesNotMatch(await row(world.failedProof).textContent(), /Lỗi/);
    assert.deepEqual(await page.getByTestId('job-row').evaluateAll((rows) => rows.map((r) => r.dataset.proofId)), [world.failedProof, world.doneProof]);
    await page.getByRole('button', { name: 'Cài đặt', exact: true }).click();
    await page.getByTestId('storage-tab').waitFor();
    await page.getByRole('dialog').getByTestId('language-picker').click();
    await page.getByRole('option', { name: 'English' }).click();
    await page.getByText('Settings saved').waitFor();
    await page.getByTestId('settings-close').click();
    assert.equal(await row(world.doneProof).getByTestId('job-status').textContent(), 'Completed');
    await page.reload();
    await row(world.doneProof).getByText('Completed').waitFor({ timeout: 30000 });
    const settings = await call('GET', '/api/config/settings');
    assert.equal(settings.data.language, 'en');
  },

  // A camera that the station uses, deleted from the station's picker: the
  // confirmation says it is in use, and the station comes back as a draft.
  async 'camera-delete'(browser) {
    const { page } = await openUi(browser);
    const card = page.locator(`[data-station-id="${world.stationId}"]`);
    await card.getByTestId('choose-main').click({ timeout: 30000 });
    const tile = page.locator(`[data-camera-id="${world.cameraId}"]`);
    await tile.getByTestId('camera-in-use').getByText(world.stationName).waitFor();
    await tile.getByTestId('delete-camera').click();
    await page.getByText('Camera đang được dùng ở bàn đóng gói. Xóa camera sẽ gỡ nó khỏi các bàn đó.').waitFor();
    await page.getByTestId('confirm').click();
    await page.getByText('Đã xóa camera').waitFor({ timeout: 20000 });
    const draft = page.getByTestId('station-card').filter({ hasText: world.stationName });
    await eventually(async () => (await draft.getAttribute('data-station-id')).startsWith('__draft_location__'));
    const stations = await call('GET', '/api/location/list');
    assert.deepEqual(stations.data ?? [], []);
    const cameras = await call('GET', '/api/camera/list');
    assert.equal((cameras.data ?? []).some((camera) => camera.id === world.cameraId), false);
  },

  // Restarted under an active station: the program marks every station
  // inactive at its start, and the page shows that once its hub is back,
  // keeping its unsaved draft.
  async 'restart-inactive'(browser) {
    const { page, hubSent } = await openUi(browser);
    const card = page.locator(`[data-station-id="${world.stationId}"]`);
    const active = () => card.evaluate((element) => element.classList.contains('active'));
    await card.waitFor({ timeout: 30000 });
    await eventually(active);
    await page.getByTestId('add-station').click();
    await page.getByTestId('confirm').click();
    await page.getByText('Bàn đóng gói 2').waitFor();
    // The hub is open: the active card has subscribed to its camera's codes.
    await eventually(() => hubSent.some((message) => message.type === 'camera/qr/sub'), 30000);
    await askTest('restart');
    await eventually(async () => !(await active()) && (await card.getByTestId('main-button').textContent()) === 'Bắt đầu', 30000);
    assert.equal(await card.getByTestId('scan-mode').count(), 0);
    await page.getByText('Bàn đóng gói 2').waitFor();
    const stations = await call('GET', '/api/location/list');
    assert.equal(stations.data.find((station) => station.id === world.stationId).isActive, false);
  },

  // A code scanned while the station is inactive waits in the scanner's
  // port; activating the station does not record it. A code scanned after
  // the activation records (the scan road works).
  async 'scanned-while-inactive'(browser) {
    const { page } = await openUi(browser);
    const card = page.locator(`[data-station-id="${world.stationId}"]`);
    const mainButton = card.getByTestId('main-button');
    await mainButton.waitFor({ timeout: 30000 });
    await eventually(async () => (await mainButton.isEnabled()) && (await mainButton.textContent()) === 'Bắt đầu');
    await askTest('type-unread', 'SPX-STALE-04');
    await mainButton.click();
    await page.getByText('Đã bật bàn đóng gói').waitFor({ timeout: 60000 });
    const status = async () => (await call('GET', `/api/barcode/status?device=${encodeURIComponent(world.port)}`)).data;
    await eventually(async () => (await status())?.connected === true, 30000);
    await askTest('type', 'SPX-FRESH-05');
    const jobCodes = async () => ((await call('GET', '/api/location/event/list-active')).data ?? []).map((job) => job.code);
    await eventually(async () => (await jobCodes()).includes('SPX-FRESH-05'), 60000);
    await card.getByTestId('rec').waitFor({ timeout: 20000 });
    assert.deepEqual((await jobCodes()).filter((code) => code !== 'SPX-FRESH-05'), []);
  },

  // The program goes away under a recording (the test kills it): the page
  // says it cannot reach the program and the REC timer stands still; the
  // program back, the banner goes and the page shows the station as the
  // restart left it.
  async 'program-down'(browser) {
    const { page, hubSent } = await openUi(browser);
    const card = page.locator(`[data-station-id="${world.stationId}"]`);
    const mainButton = card.getByTestId('main-button');
    await eventually(() => hubSent.some((message) => message.type === 'camera/qr/sub'), 30000);
    const started = await call('POST', '/api/record/start', { id: 'ORD-DOWN-1', locationId: world.stationId, cameraIds: [world.cameraId], videoType: 'packing' });
    assert.equal(started.code, 'SUCCESS', JSON.stringify(started));
    await card.getByTestId('rec').waitFor({ timeout: 20000 });
    await eventually(async () => /REC Dừng ghi 00:0[1-9]/.test(await mainButton.textContent()), 15000);
    await askTest('stop');
    const banner = page.getByTestId('unreachable-banner');
    await banner.waitFor({ timeout: 30000 });
    assert.equal(await banner.textContent(), 'Mất kết nối với chương trình Kivandor trên máy này. Đang thử kết nối lại…');
    // Past a tick that may have been on its way when the banner came.
    await pageClockPasses(page, 1500);
    const shown = await mainButton.textContent();
    assert.match(shown, /^REC Dừng ghi \d\d:\d\d$/);
    await pageClockPasses(page, 3000);
    assert.equal(await mainButton.textContent(), shown);
    await askTest('start');
    await banner.waitFor({ state: 'detached', timeout: 60000 });
    await eventually(async () => !(await card.evaluate((element) => element.classList.contains('active'))), 30000);
  },

  // Restarted under a recording started by a scanned code (stopped or
  // killed: the test says how): from the moment the page's hub is back the
  // card never shows REC nor offers to stop the recording and the job never
  // reads "Recording", not even before the page has read the jobs again
  // (every change of the page is looked at, not one moment); the job goes on
  // to be processed.
  async 'restart-recording'(browser) {
    const { page } = await openUi(browser, { init: noteHubOpens });
    const card = page.locator(`[data-station-id="${world.stationId}"]`);
    const status = async () => (await call('GET', `/api/barcode/status?device=${encodeURIComponent(world.port)}`)).data;
    await eventually(async () => (await status())?.connected === true, 30000);
    // The hub is open: the job's updates reach the page.
    await eventually(() => page.evaluate(() => window.__hubOpens.length === 1), 30000);
    await askTest('type', 'SPX-RESTART-07');
    await card.getByTestId('rec').waitFor({ timeout: 30000 });
    const row = page.getByTestId('job-row').filter({ has: page.getByTestId('job-code').getByText('SPX-RESTART-07', { exact: true }) });
    assert.equal(await row.getByTestId('job-status').textContent(), 'Đang ghi');
    // A clip with some video in it to process.
    await eventually(async () => /REC Dừng ghi 00:0[2-9]/.test(await card.getByTestId('main-button').textContent()), 15000);
    await page.evaluate(watchRecordingShown, world.stationId);
    // The next read of the jobs is the one the page makes once its hub is back.
    const listedAgain = page.waitForResponse((response) => new URL(response.url()).pathname === '/api/location/event/list-active', { timeout: 90000 });
    await askTest('restart');
    await listedAgain;
    // Processed from here on, or failed: either way no longer recording.
    const processed = ['Chờ lưu đĩa', 'Đang trích xuất', 'Đang tải lên', 'Đã tải lên', 'Hoàn tất'];
    const moved = async () => processed.includes(await row.getByTestId('job-status').textContent()) || (await row.evaluate((element) => element.classList.contains('with-error')));
    await eventually(moved, 30000);
    const { opens, samples } = await page.evaluate(() => ({ opens: window.__hubOpens, samples: window.__recordingShown }));
    assert.ok(opens.length >= 2, 'the hub opened again');
    const since = samples.filter((sample) => sample.at >= opens[1]);
    assert.ok(since.some((sample) => sample.at === opens[1]), 'the page was looked at as the hub opened again');
    assert.deepEqual(since.filter((sample) => sample.rec || sample.stop || sample.recordingRow), []);
    assert.equal(await card.getByTestId('main-button').textContent(), 'Bắt đầu');
    const jobs = (await call('GET', '/api/location/event/list-active')).data ?? [];
    assert.ok(jobs.some((job) => job.code === 'SPX-RESTART-07' && job.status !== 'RECORDING'), JSON.stringify(jobs));
  },

  // The check in the add-camera form, against a camera whose sub stream leads
  // nowhere: no promise of full compatibility, no sub stream filled in, and
  // the camera saved without one, so that its preview reads the main stream.
  async 'camera-check-dead-sub'(browser) {
    const { page } = await openUi(browser);
    await page.getByTestId('choose-main').first().click({ timeout: 30000 });
    await page.getByTestId('add-camera').click();
    await page.getByTestId('camera-manual').click();
    await page.getByTestId('rtsp-main').fill(world.mainstream);
    await page.getByTestId('rtsp-check-button').click();
    await page.getByTestId('rtsp-agree').waitFor({ timeout: 60000 });
    const verdict = await page.getByTestId('rtsp-check').textContent();
    assert.doesNotMatch(verdict, /tương thích tốt|fully compatible/i);
    assert.equal(verdict, 'Luồng chính hoạt động; luồng phụ không phản hồi và sẽ không được dùng.');
    assert.equal(await page.getByTestId('rtsp-sub').inputValue(), '');
    await page.getByTestId('rtsp-agree').click();
    await page.getByText('Đã lưu camera').waitFor({ timeout: 20000 });
    const cameras = await call('GET', '/api/camera/list');
    const saved = (cameras.data ?? []).find((camera) => camera.mainstream === world.mainstream);
    assert.ok(saved, JSON.stringify(cameras.data));
    assert.equal(saved.substream, '');
    const preview = await fetch(`${service}/api/camera/thumbnail?id=${encodeURIComponent(saved.id)}`);
    assert.equal(preview.status, 200, await preview.clone().text());
    assert.equal(preview.headers.get('content-type'), 'image/jpeg');
  },
};

const name = process.argv[2];
if (!scenarios[name]) {
  console.error(`unknown scenario ${name}; known: ${Object.keys(scenarios).join(', ')}`);
  process.exit(2);
}
// Wide enough that a single card plays the main stream.
const browser = await openBrowser({ viewport: { width: 1800, height: 1000 } });
try {
  await scenarios[name](browser);
  console.log(`scenario ${name}: ok`);
} catch (error) {
  console.error(`scenario ${name} failed: ${error.stack ?? error}`);
  console.error(`--- the page asked (last 40) ---\n${seen.asked.slice(-40).join('\n')}`);
  console.error(`--- the page said ---\n${seen.said.slice(-40).join('\n')}`);
  const text = await seen.page?.evaluate(() => document.body.innerText).catch((e) => `(unreadable: ${e})`);
  console.error(`--- the page shows ---\n${String(text ?? '').slice(0, 3000)}`);
  process.exitCode = 1;
} finally {
  await browser.close();
  // Standard input stays open while the test runs: reading it no more lets the scenario end.
  process.stdin.destroy();
}
