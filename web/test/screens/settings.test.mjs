import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventually, FakeProgram, ok, openPage, refused } from './fake-program.mjs';

// The program's settings as the route keeps them: a POST merges its keys, a GET reads them.
function settingsRoutes(program, initial) {
  const settings = { language: 'vi', ...initial };
  program.on('GET /api/config/settings', () => ok({ ...settings }));
  program.on('POST /api/config/settings', (request) => {
    Object.assign(settings, request.body);
    return ok(null);
  });
  program.on('GET /api/config/disk-usage', ok({ diskTotal: '100 GB', diskUsed: '73 GB', diskFree: '27 GB', percent: 73.4, storagePath: '/srv/videos', hasMinSpace: false }));
  return settings;
}

async function openSettings(page, tab) {
  await page.getByTestId('station-card').waitFor();
  await page.getByRole('button', { name: 'Cài đặt', exact: true }).click();
  await page.getByTestId('storage-tab').waitFor();
  if (tab) await page.getByTestId(`settings-tab-${tab}`).click();
}

test('storage: retention 400 is stored as 365 and an empty field as 20, one key per save, then the settings are read again', async () => {
  const program = new FakeProgram();
  const settings = settingsRoutes(program, { saveMode: 'local', localVideoRetentionDays: 30 });
  const { page, close } = await openPage(program);
  try {
    await openSettings(page);
    const reads = () => program.requested('GET /api/config/settings').length;
    const posts = () => program.requested('POST /api/config/settings').map((r) => r.body);
    const field = page.getByTestId('setting-localVideoRetentionDays');
    assert.equal(await field.inputValue(), '30');
    const readsBefore = reads();
    await field.fill('400');
    await field.press('Enter');
    await eventually(async () => (await field.inputValue()) === '365' && reads() === readsBefore + 1);
    await field.blur();
    await page.getByText('Đã lưu cài đặt').first().waitFor();
    await field.fill('');
    await field.blur();
    await eventually(() => posts().length === 2);
    await eventually(async () => (await field.inputValue()) === '20');
    await field.fill('20');
    await field.press('Enter');
    await page.waitForTimeout(200);
    assert.deepEqual(posts(), [{ localVideoRetentionDays: 365 }, { localVideoRetentionDays: 20 }]);
    assert.equal(settings.localVideoRetentionDays, 20);

    await page.getByTestId('save-mode-cloud').check();
    await page.getByTestId('delete-after-upload').waitFor();
    await page.getByTestId('delete-after-upload').check();
    await eventually(() => posts().length === 4);
    assert.deepEqual(posts().slice(2), [{ saveMode: 'cloud' }, { deleteFileAfterUpload: true }]);
  } finally {
    await close();
  }
});

test('storage: the disk bar lights cells by the used share and marks too little space; the folder is changed and opened', async () => {
  const program = new FakeProgram();
  settingsRoutes(program, { saveMode: 'cloud' });
  const disk = { diskTotal: '100 GB', diskUsed: '73 GB', diskFree: '27 GB', percent: 73.4, storagePath: '/srv/videos', hasMinSpace: false };
  program.on('GET /api/config/disk-usage', () => ok(disk));
  program.on('GET /api/config/set-path', () => {
    Object.assign(disk, { storagePath: '/mnt/big', diskUsed: '1 GB', diskFree: '99 GB', percent: 1, hasMinSpace: true });
    return ok({ storagePath: '/mnt/big' });
  });
  program.on('GET /api/config/open-folder', refused('storage path not set', 404));
  const { page, close } = await openPage(program);
  try {
    await openSettings(page);
    const cells = page.getByTestId('disk-bar').locator('.disk-cell');
    await eventually(async () => (await cells.evaluateAll((all) => all.filter((c) => c.dataset.lit === 'true').length)) === 7);
    assert.deepEqual(await cells.evaluateAll((all) => all.map((c) => c.className)), [
      'disk-cell lit lime', 'disk-cell lit lime', 'disk-cell lit lime', 'disk-cell lit blue', 'disk-cell lit blue', 'disk-cell lit blue', 'disk-cell lit orange', 'disk-cell', 'disk-cell', 'disk-cell',
    ]);
    assert.equal(await page.getByTestId('disk-mark').locator('svg').getAttribute('data-icon'), 'cross');
    assert.equal(await page.getByTestId('disk-usage').textContent(), 'Đã dùng 73 GB, còn trống 27 GB');
    const diskReads = program.requested('GET /api/config/disk-usage').length;
    await page.getByTestId('change-folder').click();
    await page.getByText('Đã đổi thư mục lưu').waitFor();
    assert.equal(await page.getByTestId('storage-path').textContent(), '/mnt/big');
    await page.getByTestId('disk-usage').getByText('Đã dùng 1 GB, còn trống 99 GB').waitFor();
    assert.equal(program.requested('GET /api/config/disk-usage').length, diskReads + 1);
    assert.equal(await page.getByTestId('disk-mark').locator('svg').getAttribute('data-icon'), 'check');
    await page.getByTestId('open-folder').click();
    await page.getByText('storage path not set').waitFor();
  } finally {
    await close();
  }
});

test('the language menu shows each language with its drawn flag; arrows and Enter pick, Escape or a click elsewhere closes only the menu', async () => {
  const program = new FakeProgram();
  const settings = settingsRoutes(program, {});
  const { page, close } = await openPage(program);
  try {
    await openSettings(page);
    const picker = page.getByRole('dialog').getByTestId('language-picker');
    const button = picker.getByRole('button');
    const menu = picker.getByRole('listbox');
    assert.equal(await button.textContent(), 'Tiếng Việt');
    await button.click();
    const options = await menu.getByRole('option').evaluateAll((all) =>
      all.map((option) => {
        const flag = option.querySelector('svg[data-flag]').getBoundingClientRect();
        return [option.textContent, option.querySelector('svg').dataset.flag, flag.width > 0 && flag.height > 0, option.getAttribute('aria-selected')];
      }),
    );
    assert.deepEqual(options, [['Tiếng Việt', 'vi', true, 'true'], ['English', 'en', true, 'false']]);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('storage-tab').isVisible(), true);
    assert.equal(await button.evaluate((element) => element === document.activeElement), true);
    await button.click();
    await page.getByRole('dialog').getByRole('heading').click();
    await menu.waitFor({ state: 'detached' });
    // Typed at keyboard speed: the keys after the first come before the page's next frame.
    await button.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await menu.waitFor({ state: 'detached' });
    await eventually(() => settings.language === 'en');
    assert.deepEqual(program.requested('POST /api/config/settings').map((r) => r.body), [{ language: 'en' }]);
    assert.equal(await button.textContent(), 'English');
    assert.equal(await button.locator('svg[data-flag]').getAttribute('data-flag'), 'en');
    await page.keyboard.press('Escape');
    await page.getByTestId('storage-tab').waitFor({ state: 'detached' });
  } finally {
    await close();
  }
});

test('recording limits are held within their bounds and saved only when they change; a refused save keeps the old value', async () => {
  const program = new FakeProgram();
  settingsRoutes(program, { maxEventDuration: 30, maxCameraUptime: 120, stopPostRecord: 0 });
  const { page, close } = await openPage(program);
  try {
    await openSettings(page, 'recording');
    const cases = [
      ['maxEventDuration', '5000', '1440'],
      ['maxCameraUptime', '0', '1'],
      ['stopPostRecord', '9999', '3600'],
    ];
    for (const [key, typed] of cases) {
      await page.getByTestId(`setting-${key}`).fill(typed);
      await page.getByTestId(`setting-${key}`).press('Enter');
    }
    await eventually(() => program.requested('POST /api/config/settings').length === 3);
    assert.deepEqual(program.requested('POST /api/config/settings').map((r) => r.body), [{ maxEventDuration: 1440 }, { maxCameraUptime: 1 }, { stopPostRecord: 3600 }]);
    for (const [key, , shown] of cases) assert.equal(await page.getByTestId(`setting-${key}`).inputValue(), shown, key);
    await page.getByTestId('setting-maxEventDuration').fill('1440');
    await page.getByTestId('setting-maxEventDuration').blur();
    program.on('POST /api/config/settings', refused('disk is read-only', 500));
    await page.getByTestId('setting-stopPostRecord').fill('12');
    await page.getByTestId('setting-stopPostRecord').press('Enter');
    await page.getByText('disk is read-only').waitFor();
    await eventually(async () => (await page.getByTestId('setting-stopPostRecord').inputValue()) === '3600');
    assert.equal(program.requested('POST /api/config/settings').length, 4);

    await page.getByTestId('settings-tab-qrStop').click();
    const card = page.getByTestId('qr-stop-tab').getByTestId('code-card');
    assert.equal(await card.getByTestId('code-text').textContent(), 'MWSTOP');
    assert.equal(await card.locator('svg').getAttribute('aria-label'), 'MWSTOP');
    assert.match(await card.textContent(), /Mã dừng ghiQuét mã này để dừng video đang ghi\./);
    await card.getByRole('button', { name: 'In mã QR' }).waitFor();
  } finally {
    await close();
  }
});

function platformRoutes(program, { mode = 'off', connection = null } = {}) {
  program.on('GET /api/sales-platforms', () =>
    ok({
      items: [
        { id: '1', slug: 'pancake', name: 'Pancake', status: 'supported', countries: ['VN'], supportsPackStateUpdate: true, websiteUrl: 'javascript:alert(1)', docsUrl: 'https://docs.example/pancake', validationConfig: { fields: ['apiAccessToken', 'shopId'] } },
        { id: '2', slug: 'sapo', name: 'Sapo', status: 'in_development', countries: ['VN'], supportsPackStateUpdate: false, validationConfig: { fields: [] } },
        { id: '3', slug: 'other', name: 'Nhà cung cấp khác', status: 'supported' },
      ],
      currentConnection: connection,
      orderSourceMode: mode,
    }),
  );
  program.on('GET /api/marketplace-platforms', ok({ items: [
    { id: 'm1', slug: 'woocommerce', name: 'WooCommerce', status: 'supported', authType: 'api_key', logoUrl: 'javascript:alert(1)', regions: ['global'], metadata: { tags: ['wordpress'], beta: true } },
    { id: 'm2', slug: 'tiktok', name: 'TikTok Shop', status: 'planned', authType: 'oauth', logoUrl: 'https://cdn.example/tt.png', regions: ['VN'], metadata: {} },
  ] }));
  program.on('GET /api/marketplace-platforms/connections', ok({ items: [] }));
}

test('automation: "oms" without a connected platform saves nothing; "off" saves at once; a refused save restores the mode', async () => {
  const program = new FakeProgram();
  settingsRoutes(program, {});
  platformRoutes(program, { mode: 'direct' });
  program.on('POST /api/sales-platforms/order-source', (request) => ok({ mode: request.body.mode }));
  const { page, close } = await openPage(program);
  try {
    await openSettings(page, 'automation');
    await eventually(() => page.getByTestId('order-source-direct').isChecked());
    await page.getByTestId('order-source-oms').check();
    await page.getByTestId('sales-platforms').waitFor();
    assert.deepEqual(await page.getByTestId('sales-platform').allTextContents(), ['PancakeĐã hỗ trợ', 'SapoĐang phát triển']);
    await page.waitForTimeout(200);
    assert.equal(program.requested('POST /api/sales-platforms/order-source').length, 0);
    assert.equal(await page.getByTestId('auto-mark-packed').isDisabled(), true);
    assert.match(await page.getByTestId('automation-tab').textContent(), /Nền tảng hiện tại không hỗ trợ\./);
    await page.getByTestId('order-source-off').check();
    await eventually(() => program.requested('POST /api/sales-platforms/order-source').length === 1);
    assert.deepEqual(program.requested('POST /api/sales-platforms/order-source')[0].body, { mode: 'off' });
    program.on('POST /api/sales-platforms/order-source', refused('cloud unreachable', 502));
    await page.getByTestId('order-source-direct').check();
    await page.getByTestId('seller-accounts').waitFor();
    assert.equal(program.requested('POST /api/sales-platforms/order-source').length, 1);
    // The refusal may already have unticked it again when the click is checked.
    await page.getByTestId('order-source-off').click();
    await page.getByText('cloud unreachable').waitFor();
    await eventually(() => page.getByTestId('order-source-direct').isChecked());
  } finally {
    await close();
  }
});

test('a sales platform connects with every field filled; its connection enables marking orders packed', async () => {
  const program = new FakeProgram();
  settingsRoutes(program, { autoMarkOrderPacked: false });
  platformRoutes(program, { mode: 'off' });
  program.on('POST /api/sales-platforms/connection', ok({ connectionId: 'c9', status: 'connected', message: 'Pancake OK' }));
  program.on('POST /api/sales-platforms/disconnect', ok({ mode: 'off' }));
  const { page, close } = await openPage(program);
  try {
    await openSettings(page, 'automation');
    await page.getByTestId('order-source-oms').check();
    assert.equal(await page.getByTestId('platform-state').textContent(), 'Chưa kết nối');
    assert.deepEqual(await page.getByTestId('platform-links').getByRole('link').evaluateAll((links) => links.map((a) => a.getAttribute('href'))), ['https://docs.example/pancake']);
    const token = page.getByTestId('credential-apiAccessToken');
    assert.deepEqual([await token.getAttribute('type'), await token.getAttribute('autocomplete')], ['password', 'off']);
    assert.equal(await page.getByTestId('credential-shopId').getAttribute('type'), 'text');
    await token.fill('tok-123');
    await page.getByTestId('test-and-connect').click();
    await page.getByText('Hãy nhập đủ thông tin').waitFor();
    assert.equal(program.requested('POST /api/sales-platforms/connection').length, 0);
    await page.getByTestId('credential-shopId').fill(' 42 ');
    await page.getByTestId('test-and-connect').click();
    await page.getByText('Pancake OK').waitFor();
    assert.deepEqual(program.requested('POST /api/sales-platforms/connection')[0].body, { slug: 'pancake', credentials: { apiAccessToken: 'tok-123', shopId: '42' } });
    assert.equal(await page.getByTestId('platform-state').textContent(), 'Đã kết nối');
    assert.equal(await page.getByTestId('order-source-oms').isChecked(), true);
    assert.equal(await token.count(), 0);
    const mark = page.getByTestId('auto-mark-packed');
    assert.equal(await mark.isDisabled(), false);
    await mark.check();
    await eventually(() => program.requested('POST /api/config/settings').length === 1);
    assert.deepEqual(program.requested('POST /api/config/settings')[0].body, { autoMarkOrderPacked: true });
    await page.getByTestId('sales-platform').filter({ hasText: 'Sapo' }).click();
    await page.getByTestId('platform-unsupported').waitFor();
    await page.getByTestId('sales-platform').filter({ hasText: 'Pancake' }).click();
    await page.getByTestId('platform-disconnect').click();
    await eventually(() => page.getByTestId('order-source-off').isChecked());
    assert.equal(program.requested('POST /api/sales-platforms/disconnect').length, 1);
  } finally {
    await close();
  }
});

test('WooCommerce: the store address becomes an https origin on leaving the field, http is refused, success lists the account', async () => {
  const program = new FakeProgram();
  settingsRoutes(program, {});
  platformRoutes(program, { mode: 'direct' });
  const sellers = [];
  program.on('GET /api/marketplace-platforms/connections', () => ok({ items: sellers }));
  program.on('POST /api/marketplace-platforms/connection', (request) => {
    sellers.push({ connectionId: 's1', platformSlug: 'woocommerce', platformName: 'WooCommerce', sellerDisplayName: '', status: 'pending_validation', lastValidationError: null });
    return ok({ connectionId: 's1', status: 'pending_validation', message: null, echo: request.body });
  });
  program.on('POST /api/marketplace-platforms/disconnect', (request) => {
    sellers.splice(0, sellers.length);
    return ok({ connectionId: request.body.connectionId, status: 'disconnected' });
  });
  const { page, close } = await openPage(program);
  try {
    await openSettings(page, 'automation');
    await page.getByText('Chưa có tài khoản nào').waitFor();
    await page.getByTestId('new-integration').click();
    await page.getByText('Chọn sàn (2)').waitFor();
    assert.equal(await page.locator('.platform-logo[src^="javascript"]').count(), 0);
    assert.match(await page.getByTestId('marketplace').first().textContent(), /WooCommerce.*Beta/);
    await page.getByPlaceholder('Tìm sàn').fill('wordpress');
    assert.equal(await page.getByTestId('marketplace').count(), 1);
    await page.getByTestId('marketplace').click();
    const url = page.getByTestId('woo-store-url');
    await url.fill('http://shop.example.com');
    await page.getByTestId('credential-consumerKey').fill('ck_1');
    await page.getByTestId('credential-consumerSecret').fill('cs_1');
    await page.getByTestId('woo-connect').click();
    await page.getByTestId('woo-problem').getByText('Địa chỉ cửa hàng phải là https://tên-miền, không có đường dẫn').waitFor();
    await url.fill('shop.example.com/wp-admin?page=wc');
    await url.blur();
    assert.equal(await url.inputValue(), 'https://shop.example.com');
    assert.equal(program.requested('POST /api/marketplace-platforms/connection').length, 0);
    await page.getByTestId('woo-connect').click();
    await page.getByText('Kết nối đã sẵn sàng').waitFor();
    assert.deepEqual(program.requested('POST /api/marketplace-platforms/connection')[0].body, {
      slug: 'woocommerce',
      credentials: { storeUrl: 'https://shop.example.com', consumerKey: 'ck_1', consumerSecret: 'cs_1' },
    });
    await page.getByTestId('seller-connection').getByText('WooCommerce · woocommerce').waitFor();
    assert.match(await page.getByTestId('seller-connection').textContent(), /Đang kiểm tra/);
    assert.equal(await page.getByTestId('woocommerce-form').count(), 0);
    await page.getByTestId('seller-disconnect').click();
    await page.getByText('Chưa có tài khoản nào').waitFor();
    assert.deepEqual(program.requested('POST /api/marketplace-platforms/disconnect')[0].body, { connectionId: 's1' });
  } finally {
    await close();
  }
});

test('switch rows put the switch on the line of its label, like the item-checking row, on 1366×768 and 1920×1080 screens', async () => {
  const program = new FakeProgram();
  settingsRoutes(program, { saveMode: 'cloud', enableItemChecking: true });
  platformRoutes(program, { mode: 'off' });
  const { page, close } = await openPage(program);
  // The switch's middle lies within its label's height, and the switch before the label.
  const besideItsLabel = async (testId) => {
    const box = await page.getByTestId(testId).boundingBox();
    const label = await page.locator(`label:has([data-testid="${testId}"]) > span`).boundingBox();
    const middle = box.y + box.height / 2;
    return middle >= label.y && middle <= label.y + label.height && box.x + box.width <= label.x;
  };
  try {
    for (const size of [{ width: 1366, height: 768 }, { width: 1920, height: 1080 }]) {
      await page.setViewportSize(size);
      await openSettings(page);
      assert.ok(await besideItsLabel('delete-after-upload'), `delete after upload at ${size.width}`);
      await page.getByTestId('settings-tab-automation').click();
      await page.getByTestId('auto-mark-packed').waitFor();
      for (const testId of ['auto-mark-packed', 'item-checking']) assert.ok(await besideItsLabel(testId), `${testId} at ${size.width}`);
      await page.getByTestId('settings-close').click();
    }
  } finally {
    await close();
  }
});

test('a folder that cannot be chosen or opened is said in the page\'s language, the program\'s text beneath', async () => {
  const program = new FakeProgram();
  settingsRoutes(program, { saveMode: 'cloud' });
  const cases = [
    { button: 'change-folder', route: 'GET /api/config/set-path', reason: 'no folder dialog available: zenity is not installed', text: 'Không mở được hộp chọn thư mục trên máy này' },
    { button: 'open-folder', route: 'GET /api/config/open-folder', reason: 'failed to open folder: no desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set', text: 'Không mở được thư mục' },
    { button: 'open-folder', route: 'GET /api/config/open-folder', reason: "failed to open folder: xdg-open: no method available for opening '/srv/videos' (xdg-open: exit status 3)", text: 'Không mở được thư mục' },
  ];
  const { page, close } = await openPage(program);
  try {
    await openSettings(page);
    for (const { button, route, reason, text } of cases) {
      program.on(route, refused(reason, 500));
      await page.getByTestId(button).click();
      const notice = page.getByTestId('notice').filter({ hasText: reason });
      await notice.waitFor();
      assert.equal(await notice.getByTestId('notice-detail').textContent(), reason);
      assert.equal((await notice.textContent()).replace(reason, ''), text);
    }
    assert.equal(await page.getByText('Đã mở thư mục').count(), 0);
  } finally {
    await close();
  }
});
