import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, FakeProgram, lines, ok, openPage, refused } from './fake-program.mjs';

test('the update banner offers the remote version; a second click while updating does nothing; a failure offers a retry', async () => {
  const program = new FakeProgram();
  program.on('GET /api/version', ok({ update: true, remote: '2.1.0', local: '2.0.0' }));
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  program.on('POST /api/app/update', async () => {
    await finished;
    return lines({ status: 'downloading', progress: 40 }, { status: 'error', message: 'checksum mismatch' });
  });
  const { page, close } = await openPage(program);
  try {
    const banner = page.getByTestId('update-banner');
    await banner.getByText('Có bản cập nhật 2.1.0').waitFor();
    // Two clicks before the page can redraw: the second finds the update running.
    await banner.getByRole('button', { name: 'Cập nhật ngay' }).evaluate((button) => {
      button.click();
      button.click();
    });
    await banner.getByText('Đang kiểm tra...').waitFor();
    finish();
    await banner.getByText('checksum mismatch').waitFor();
    assert.equal(program.requested('POST /api/app/update').length, 1);
    await banner.getByRole('button', { name: 'Thử lại' }).click();
    await eventually(() => program.requested('POST /api/app/update').length === 2);
  } finally {
    await close();
  }
});

test('the toolbar links the proof videos and opens the settings on the storage tab; the footer names the account', async () => {
  const program = new FakeProgram();
  program.on('GET /api/config/settings', ok({ language: 'vi', saveMode: 'cloud' }));
  program.on('GET /api/config/disk-usage', ok({ diskUsed: '10 GB', diskFree: '90 GB', percent: 10, storagePath: '/srv/videos', hasMinSpace: true }));
  const { page, close } = await openPage(program);
  try {
    await page.getByTestId('station-card').waitFor();
    assert.equal(await page.getByRole('link', { name: 'Danh sách video' }).getAttribute('href'), 'https://app.kivandor.com/proof-videos');
    assert.equal(await page.getByTestId('account-footer').textContent(), 'Đăng xuất - Lan');
    await page.getByRole('button', { name: 'Cài đặt', exact: true }).click();
    await page.getByTestId('storage-tab').waitFor();
    assert.equal(await page.getByTestId('settings-tab-storage').getAttribute('aria-selected'), 'true');
    assert.equal(await page.getByTestId('storage-path').textContent(), '/srv/videos');
    await page.keyboard.press('Escape');
    await page.getByTestId('storage-tab').waitFor({ state: 'detached' });
  } finally {
    await close();
  }
});

test('signed out, the footer offers log in and the support site', async () => {
  const program = new FakeProgram();
  program.on('GET /api/auth/session', refused('no session', 401));
  program.on('GET /api/auth/status', ok({ status: 'unauthenticated' }));
  const { page, close } = await openPage(program);
  try {
    await page.getByTestId('sign-in-dialog').waitFor();
    const footer = page.getByTestId('account-footer');
    assert.equal(await footer.textContent(), 'Đăng nhập - Hỗ trợ');
    assert.equal(await footer.getByRole('link').getAttribute('href'), 'https://kivandor.com/support');
  } finally {
    await close();
  }
});

test('the splitters stay within 48..78 and 34..76 per cent while dragged and save the rounded value on release', async () => {
  const program = new FakeProgram();
  program.on('GET /api/config/settings', ok({ language: 'vi', verticalSplitter: 60, horizontalSplitter: 50 }));
  program.on('POST /api/config/settings', ok(null));
  const { page, close } = await openPage(program);
  try {
    await page.getByTestId('station-card').waitFor();
    const board = page.locator('.board-area');
    await eventually(async () => (await board.evaluate((el) => el.style.width)) === '60%');
    // Grabbed away from the crossing, where one handle moves both.
    const drag = async (selector, toX, toY) => {
      const box = await page.locator(selector).first().boundingBox();
      await page.mouse.move(box.x + box.width * 0.8, box.y + box.height * 0.2);
      await page.mouse.down();
      await page.mouse.move(toX, toY, { steps: 4 });
      await page.mouse.up();
    };
    await drag('.splitter.vertical', 5, 400);
    await eventually(() => program.requested('POST /api/config/settings').length === 1);
    assert.equal(await board.evaluate((el) => el.style.width), '48%');
    assert.deepEqual(program.requested('POST /api/config/settings')[0].body, { verticalSplitter: 48 });
    await drag('.splitter.horizontal', 1300, 895);
    await eventually(() => program.requested('POST /api/config/settings').length === 2);
    assert.equal(await page.locator('.order-area').evaluate((el) => el.style.height), '76%');
    assert.deepEqual(program.requested('POST /api/config/settings')[1].body, { horizontalSplitter: 76 });
  } finally {
    await close();
  }
});
