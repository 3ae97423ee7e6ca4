import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  connectionState,
  credentialLabelKey,
  isSecretField,
  matchesSearch,
  offeredPlatforms,
  platformStatusKey,
  readSalesPlatforms,
  savesOnChoice,
} from '../../src/settings/platforms';
import { diskCells, fieldValue, isStoreOrigin, normaliseStoreUrl, numberFields, readSettings, settingsDefaults } from '../../src/settings/settings-rules';

test('number settings: anything but a number gives the default; numbers are held within bounds', () => {
  const { localVideoRetentionDays: retention, maxEventDuration, maxCameraUptime, stopPostRecord } = numberFields;
  const cases: [typeof retention, string, number][] = [
    [retention, '400', 365],
    [retention, '', 20],
    [retention, '  ', 20],
    [retention, 'abc', 20],
    [retention, '0', 1],
    [retention, '-3', 1],
    [retention, '45', 45],
    [retention, '7.6', 8],
    [maxEventDuration, '2000', 1440],
    [maxEventDuration, '', 30],
    [maxEventDuration, '0', 1],
    [maxCameraUptime, 'x', 120],
    [maxCameraUptime, '1441', 1440],
    [stopPostRecord, '', 0],
    [stopPostRecord, '-1', 0],
    [stopPostRecord, '4000', 3600],
    [stopPostRecord, '15', 15],
  ];
  for (const [field, typed, want] of cases) assert.equal(fieldValue(typed, field), want, `${field.key} ${JSON.stringify(typed)}`);
});

test('settings read with the dialog\'s fallbacks for missing or mistyped keys', () => {
  assert.deepEqual(readSettings(null), settingsDefaults);
  assert.deepEqual(readSettings({ saveMode: 'ftp', maxEventDuration: '45', itemMatchFields: ['sku', 3], language: '' }), {
    ...settingsDefaults,
    itemMatchFields: ['sku'],
  });
  const read = readSettings({ saveMode: 'local', localVideoRetentionDays: 7, autoMarkOrderPacked: true, language: 'en' });
  assert.equal(read.saveMode, 'local');
  assert.equal(read.localVideoRetentionDays, 7);
  assert.equal(read.autoMarkOrderPacked, true);
  assert.equal(read.language, 'en');
});

test('the disk bar lights cell i when i × 10 is at most the used percentage, the first always', () => {
  const lit = (percent: number) => diskCells(percent).filter((cell) => cell.lit).length;
  const cases: [number, number][] = [
    [0, 1],
    [9.9, 1],
    [10, 1],
    [19.99, 1],
    [20, 2],
    [55, 5],
    [89.5, 8],
    [100, 10],
    [NaN, 1],
  ];
  for (const [percent, want] of cases) assert.equal(lit(percent), want, String(percent));
  assert.deepEqual(diskCells(0).map((cell) => cell.colour), ['lime', 'lime', 'lime', 'blue', 'blue', 'blue', 'orange', 'orange', 'red', 'red']);
});

test('store addresses: no scheme gets https and the origin; http and other schemes are refused', () => {
  const cases: [string, string, boolean][] = [
    ['shop.example.com/wp-admin?x=1#top', 'https://shop.example.com', true],
    ['  shop.example.com  ', 'https://shop.example.com', true],
    ['shop.example.com:8443/store', 'https://shop.example.com:8443', true],
    ['https://shop.example.com/path', 'https://shop.example.com', true],
    ['HTTPS://Shop.Example.com', 'https://shop.example.com', true],
    ['http://shop.example.com', 'http://shop.example.com', false],
    ['http://shop.example.com/wp', 'http://shop.example.com/wp', false],
    ['ftp://shop.example.com', 'ftp://shop.example.com', false],
    ['', '', false],
  ];
  for (const [typed, normalised, accepted] of cases) {
    assert.equal(normaliseStoreUrl(typed), normalised, typed);
    assert.equal(isStoreOrigin(normaliseStoreUrl(typed)), accepted, typed);
  }
  assert.equal(isStoreOrigin('https://shop.example.com/'), false);
  assert.equal(isStoreOrigin('https://user:pw@shop.example.com'), false);
});

test('choosing an order source: "off" saves, "oms" only with a connected platform, "direct" never by itself', () => {
  const connection = (status: string) => ({ connectionId: 'c1', platformSlug: 'pancake', status, lastValidationError: '' });
  const cases: [Parameters<typeof savesOnChoice>[0], Parameters<typeof savesOnChoice>[1], boolean][] = [
    ['off', null, true],
    ['oms', null, false],
    ['oms', connection('pending_validation'), false],
    ['oms', connection('invalid'), false],
    ['oms', connection('connected'), true],
    ['direct', connection('connected'), false],
  ];
  for (const [mode, current, want] of cases) assert.equal(savesOnChoice(mode, current), want, `${mode} ${current?.status}`);
});

test('platform lists: "other" is not offered; status labels, connection states and credential fields', () => {
  const sales = readSalesPlatforms({
    items: [
      { slug: 'pancake', name: 'Pancake', status: 'supported', countries: ['VN'], validationConfig: { fields: ['apiAccessToken'] }, supportsPackStateUpdate: true },
      { slug: 'other', name: 'Khác', status: 'supported' },
      'junk',
    ],
    currentConnection: { connectionId: 'c1', platformSlug: 'pancake', status: 'connected', lastValidatedAt: null },
    orderSourceMode: 'oms',
  });
  assert.deepEqual(offeredPlatforms(sales.items).map((p) => p.slug), ['pancake']);
  assert.deepEqual(sales.items[0].fields, ['apiAccessToken']);
  assert.equal(sales.currentConnection?.platformSlug, 'pancake');
  assert.equal(readSalesPlatforms({ orderSourceMode: 'bogus', currentConnection: null }).orderSourceMode, 'off');
  assert.equal(matchesSearch(['Pancake', 'pancake', 'VN'], 'vn'), true);
  assert.equal(matchesSearch(['Pancake'], 'shopee'), false);

  const statuses: [string, string][] = [
    ['supported', 'salesPlatformStatusSupported'],
    ['in_development', 'salesPlatformStatusInDevelopment'],
    ['deprecated', 'salesPlatformStatusDeprecated'],
    ['coming', 'salesPlatformStatusPlanned'],
  ];
  for (const [status, key] of statuses) assert.equal(platformStatusKey(status), key);
  const states: [string, string][] = [
    ['connected', 'connected'],
    ['pending_validation', 'checking'],
    ['invalid', 'invalid'],
    ['expired', 'invalid'],
    ['disconnected', 'notConnected'],
  ];
  for (const [status, state] of states) assert.equal(connectionState(status), state);
  assert.equal(credentialLabelKey('consumerSecret'), 'consumerSecret');
  assert.equal(credentialLabelKey('shopId'), null);
  assert.deepEqual(['apiAccessToken', 'clientId', 'clientSecret', 'storeUrl', 'consumerKey'].map(isSecretField), [true, false, true, false, true]);
});
