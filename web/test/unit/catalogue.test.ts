import assert from 'node:assert/strict';
import { test } from 'node:test';
import { en } from '../../src/i18n/en';
import { vi } from '../../src/i18n/vi';
import { fillPlaceholders, translate, catalogues, type TextKey } from '../../src/i18n/catalogue';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('both languages hold the same keys in the same order, the 436 of the catalogue first, none empty', () => {
  // Keys of our own follow the catalogue's last one.
  assert.equal(Object.keys(vi).indexOf('themeDark'), 435);
  assert.deepEqual(Object.keys(en), Object.keys(vi));
  for (const [key, text] of [...Object.entries(vi), ...Object.entries(en)]) assert.notEqual(text.trim(), '', key);
});

test('a text names the same placeholders in both languages', () => {
  for (const key of Object.keys(vi) as TextKey[]) assert.deepEqual(placeholders(en[key]), placeholders(vi[key]), key);
});

test('placeholders are filled by name; missing values stay as written', () => {
  const cases: [string, Record<string, string | number> | undefined, string][] = [
    ['Tối đa {max} bàn', { max: 10 }, 'Tối đa 10 bàn'],
    ['{current}/{total}', { current: 1, total: 2 }, '1/2'],
    ['{a} {a}', { a: 'x' }, 'x x'],
    ['{missing}', { other: 1 }, '{missing}'],
    ['no values', undefined, 'no values'],
    ['{name}', { name: '<img src=x>' }, '<img src=x>'],
  ];
  for (const [text, values, want] of cases) assert.equal(fillPlaceholders(text, values), want, text);
});

test('a key missing in a language falls back to the Vietnamese text', () => {
  const saved = catalogues.en.addStation;
  delete catalogues.en.addStation;
  try {
    assert.equal(translate('en', 'addStation'), vi.addStation);
    assert.equal(translate('en', 'stationLimitReached', { max: 10 }), 'At most 10 packing stations');
    assert.equal(translate('vi', 'stationLimitReached', { max: 10 }), 'Tối đa 10 bàn đóng gói');
  } finally {
    catalogues.en.addStation = saved;
  }
});
