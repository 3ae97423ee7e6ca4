import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, FakeProgram, lines, ok, openPage, origin, pauseClock, refused } from './fake-program.mjs';

test('a stored language other than vi or en gives Vietnamese, written back to storage and cookie', async () => {
  const program = new FakeProgram();
  const { page, close } = await openPage(program, { storage: { 'kivandor-recorder-locale': 'fr' } });
  try {
    await page.getByText('Bàn đóng gói 1').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('kivandor-recorder-locale')), 'vi');
    const cookies = await page.context().cookies(origin);
    const cookie = cookies.find((c) => c.name === 'kivandor-recorder-locale');
    assert.equal(cookie?.value, 'vi');
    assert.equal(cookie?.path, '/');
    assert.equal(cookie?.sameSite, 'Lax');
    assert.ok(cookie.expires - Date.now() / 1000 > 31536000 - 60);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  } finally {
    await close();
  }
});

test('the settings language replaces the stored one; a language picked before signing in is kept by the program too', async () => {
  const program = new FakeProgram();
  program.on('GET /api/config/settings', ok({ language: 'en' }));
  program.on('POST /api/config/settings', ok(null));
  const { page, close } = await openPage(program, { storage: { 'kivandor-recorder-locale': 'vi' } });
  try {
    await page.getByRole('button', { name: 'Add station' }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('kivandor-recorder-locale')), 'en');
    program.on('GET /api/auth/session', refused('no session', 401));
    program.on('GET /api/auth/status', ok({ status: 'unauthenticated' }));
    await page.reload();
    await page.getByTestId('sign-in-dialog').waitFor();
    await page.getByTestId('language-picker').click();
    await page.getByRole('option', { name: 'Tiếng Việt' }).click();
    await page.getByText('Đăng nhập để tiếp tục').waitFor();
    await eventually(() => program.requested('POST /api/config/settings').length === 1);
    assert.deepEqual(program.requested('POST /api/config/settings')[0].body, { language: 'vi' });
  } finally {
    await close();
  }
});

test('the sign-in dialog shows the logo that the program serves from its assets folder', async () => {
  const program = new FakeProgram();
  program.on('GET /api/auth/session', refused('no session', 401));
  program.on('GET /api/auth/status', ok({ status: 'unauthenticated' }));
  const { page, close } = await openPage(program);
  try {
    const logo = page.getByRole('dialog', { name: 'Đăng nhập để tiếp tục' }).getByTestId('logo');
    await page.getByTestId('sign-in-dialog').waitFor();
    const logoReplies = () => program.files.filter((file) => file.path === '/assets/logo.png').map((file) => file.status);
    await eventually(() => logoReplies().length > 0);
    assert.deepEqual(logoReplies().filter((status) => status !== 200), [], 'every request for the logo is answered');
    await eventually(() => logo.evaluate((image) => image.complete && image.naturalWidth > 0));
  } finally {
    await close();
  }
});

test('nothing loads before the tools check ends with ok; its progress and task show meanwhile', async () => {
  const program = new FakeProgram();
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  program.on('POST /api/config/lib-check', async () => {
    await finished;
    return lines({ status: 'downloading', progress: 42.4, taskIndex: 1, taskTotal: 2 }, { status: 'success' });
  });
  const { page, close } = await openPage(program);
  try {
    await page.getByTestId('tools-dialog').waitFor();
    await page.waitForTimeout(300);
    assert.equal(program.requested('GET /api/location/list').length, 0);
    assert.equal(program.requested('GET /api/location/event/list-active').length, 0);
    assert.equal(program.requested('POST /api/config/lib-check')[0].headers['accept-language'] !== undefined, true);
    finish();
    await page.getByTestId('station-card').waitFor();
    assert.equal(program.requested('GET /api/location/list').length, 1);
    assert.equal(program.requested('GET /api/location/event/list-active').length, 1);
  } finally {
    await close();
  }
});

test('a failed tools check stays on its dialog with the error, and is not retried', async () => {
  const cases = [
    { name: 'error line', reply: lines({ status: 'downloading', progress: 10 }, { status: 'error', message: 'download ffmpeg: timeout' }), text: 'download ffmpeg: timeout' },
    { name: 'stream without an end', reply: lines({ status: 'downloading', progress: 10 }), text: 'Lỗi không xác định khi kiểm tra công cụ' },
    { name: 'refused request', reply: refused('not enough disk space (min 500MB required)', 507), text: 'not enough disk space (min 500MB required)' },
  ];
  for (const c of cases) {
    const program = new FakeProgram();
    program.on('POST /api/config/lib-check', c.reply);
    const { page, close } = await openPage(program);
    try {
      await page.getByText('Chuẩn bị công cụ thất bại').waitFor();
      assert.equal(await page.getByTestId('tools-detail').textContent(), c.text, c.name);
      await page.waitForTimeout(500);
      assert.equal(program.requested('POST /api/config/lib-check').length, 1, c.name);
      assert.equal(program.requested('GET /api/location/list').length, 0, c.name);
    } finally {
      await close();
    }
  }
});

// Counts the page's timers of the status poll's length: the next poll is
// armed only once the page has read the last answer.
function countPollTimers() {
  const setTimer = window.setTimeout;
  window.pollTimers = 0;
  window.setTimeout = function (handler, ms, ...rest) {
    if (ms === 2000) window.pollTimers += 1;
    return setTimer.call(this, handler, ms, ...rest);
  };
}

test('signed out, the status is asked every 2 s until authenticated; then the session is read again', async () => {
  const program = new FakeProgram();
  let signedIn = false;
  program.on('GET /api/auth/session', () => (signedIn ? ok({ email: 'lan@example.test' }) : refused('no session', 401)));
  program.on('GET /api/auth/status', () => ok({ status: signedIn ? 'authenticated' : 'unauthenticated' }));
  const { page, close } = await openPage(program, { clock: true, init: countPollTimers });
  try {
    await page.getByTestId('sign-in-dialog').waitFor();
    const statusAsked = () => program.requested('GET /api/auth/status').length;
    await eventually(() => statusAsked() >= 1);
    // From here only the test moves the clock: real time spent on a busy
    // machine must not bring an extra poll. Until the pause it ran freely,
    // so count from what was asked by then, once every answer armed the next.
    await pauseClock(page);
    const nextPollArmed = () => eventually(async () => (await page.evaluate(() => window.pollTimers)) === statusAsked());
    await nextPollArmed();
    const asked = statusAsked();
    await page.clock.runFor(2000);
    await eventually(() => statusAsked() === asked + 1);
    await nextPollArmed();
    await page.clock.runFor(2000);
    await eventually(() => statusAsked() === asked + 2);
    await nextPollArmed();
    signedIn = true;
    await page.clock.runFor(2000);
    await page.getByTestId('sign-in-dialog').waitFor({ state: 'detached' });
    assert.equal(program.requested('GET /api/auth/session').length, 2);
    assert.match(await page.getByTestId('account-footer').textContent(), /lan@example\.test/);
    await page.clock.runFor(6000);
    assert.equal(statusAsked(), asked + 3);
  } finally {
    await close();
  }
});

test('logging in opens the named connect window without an opener, only for an https or loopback address', async () => {
  const cases = [
    { address: 'http://127.0.0.1:9/connect?state=1', opened: true },
    { address: 'http://evil.example/connect', opened: false },
    { address: 'javascript:alert(1)', opened: false },
  ];
  for (const c of cases) {
    const program = new FakeProgram();
    program.on('GET /api/auth/session', refused('no session', 401));
    program.on('GET /api/auth/status', ok({ status: 'unauthenticated' }));
    program.on('POST /api/auth/pairing/start', ok({ authorizationUrl: c.address }));
    const { page, close } = await openPage(program);
    try {
      await page.context().route('http://127.0.0.1:9/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p>connect</p>' }));
      const popupSeen = page.waitForEvent('popup');
      await page.getByTestId('login').click();
      const popup = await popupSeen;
      if (c.opened) {
        await popup.waitForURL(c.address);
        assert.equal(await popup.evaluate(() => window.name), 'kivandor-recorder-connect');
        assert.equal(await popup.evaluate(() => window.opener), null);
      } else {
        await page.getByText('Đăng nhập thất bại').waitFor();
        await eventually(() => popup.isClosed());
      }
    } finally {
      await close();
    }
  }
});

test('framed with embedded=1, the page tells only the dashboard it is ready, once; a logout is told to the dashboard too', async () => {
  for (const parent of ['https://app.kivandor.com', 'https://other.example']) {
    const program = new FakeProgram();
    program.on('POST /api/auth/logout', ok(null));
    program.on('GET /api/auth/status', ok({ status: 'unauthenticated' }));
    const { page, close } = await openPage(program, { url: 'about:blank' });
    try {
      await page.context().route(`${parent}/**`, (route) =>
        route.fulfill({
          status: 200,
          contentType: 'text/html',
          body: `<script>window.got = []; addEventListener('message', (e) => got.push(e.data));</script><iframe src="${origin}/ui/?embedded=1" width="1200" height="800"></iframe>`,
        }),
      );
      await page.goto(`${parent}/`);
      const frame = page.frameLocator('iframe');
      await frame.getByTestId('station-card').waitFor();
      await frame.getByTestId('account-footer').getByRole('button').click();
      await frame.getByTestId('sign-in-dialog').waitFor();
      await page.waitForTimeout(300);
      const got = await page.evaluate(() => window.got);
      if (parent === 'https://app.kivandor.com') {
        assert.deepEqual(got, [{ type: 'LOCAL_APP_READY' }, { type: 'KIVANDOR_RECORDER_LOGOUT' }]);
      } else {
        assert.deepEqual(got, [], parent);
      }
    } finally {
      await close();
    }
  }
});

test('a failed tools check reads in the page\'s language, the program\'s own text beneath it', async () => {
  const folder = '/home/lan/.local/share/KivandorLibs';
  const cases = [
    {
      said: 'download failed: ffmpeg could not be downloaded from 127.0.0.1: connection refused. Try again later.',
      vi: 'Tải xuống thất bại',
      en: 'Download failed',
    },
    {
      // A streaming server placed by hand without its execute bit.
      said: `go2rtc in ${folder} cannot be run: make it executable (chmod +x ${folder}/go2rtc)`,
      vi: `Không chạy được chương trình go2rtc trong thư mục ${folder}: hãy cấp quyền thực thi cho tệp (chmod +x) rồi tải lại trang này`,
      en: `The program go2rtc in the folder ${folder} cannot be run: make it executable (chmod +x), then reload this page`,
    },
  ];
  for (const c of cases) {
    const program = new FakeProgram();
    program.on('POST /api/config/lib-check', lines({ status: 'downloading', progress: 3, taskIndex: 1, taskTotal: 2 }, { status: 'error', message: c.said }));
    const { page, close } = await openPage(program);
    try {
      await page.getByText('Chuẩn bị công cụ thất bại').waitFor();
      assert.equal(await page.getByTestId('tools-kind').textContent(), c.vi);
      assert.equal(await page.getByTestId('tools-detail').textContent(), c.said);
      await page.getByTestId('language-picker').click();
      await page.getByRole('option', { name: 'English' }).click();
      await page.getByText('Preparing the tools failed').waitFor();
      assert.equal(await page.getByTestId('tools-kind').textContent(), c.en);
      assert.equal(await page.getByTestId('tools-detail').textContent(), c.said);
      assert.equal(program.requested('GET /api/location/list').length, 0, 'the page stays behind the dialog');
    } finally {
      await close();
    }
  }
});
