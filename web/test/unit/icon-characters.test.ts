import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { test } from 'node:test';

// Icons are drawn (ui/Icon, ui/Flag), never typed as characters: emoji and
// rare symbols show as empty boxes on a desktop without an emoji font.
// Arrows, ellipses of the maths blocks, technical symbols, shapes, symbols,
// dingbats, braille, more arrows and maths symbols, full-width forms, the
// emoji selector and keycap, and the whole emoji plane.
const pictureCharacter =
  /[\u2190-\u21ff\u22ee-\u22f1\u2300-\u23ff\u25a0-\u27bf\u2800-\u29ff\u2b00-\u2bff\u20e3\ufe0f\uff01-\uff60\u{1f000}-\u{1fbff}]/u;

function filesUnder(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesUnder(join(folder, entry.name)) : [join(folder, entry.name)],
  );
}

test('icon characters are caught; letters, prices and ordinary punctuation are not', () => {
  const icons = ['🇻🇳', '🇬🇧', '＋', '⧉', '🗑', '👁', '🙈', '📌', '📍', '🎙', '▶', '✎', '✥', '⇄', '⋯', '⤡', '⤢', '⠿', '⎙', '☰', '⌃', '⚲', '✓', '✕', '⭐', '❤️', '1️⃣'];
  for (const icon of icons) assert.match(icon, pictureCharacter, icon);
  const text = ['Tiếng Việt', 'Đã dùng 73 GB', '120.000 ₫', 'Sao chép — xong', 'Shopee · Lan', 'a • b', '1920×1080', '“quoted” ‘text’…', '© 2024'];
  for (const line of text) assert.doesNotMatch(line, pictureCharacter, line);
});

test('no source file of the interface types an icon character', () => {
  const sources = process.env.KIVANDOR_WEB_SRC;
  assert.ok(sources, 'KIVANDOR_WEB_SRC names the interface sources (test/run-unit.mjs sets it)');
  const files = filesUnder(sources).filter((file) => /\.(ts|tsx|css)$/.test(file));
  assert.ok(files.some((file) => file.endsWith(join('ui', 'Icon.tsx'))), `no sources found in ${sources}`);
  const hits = files.flatMap((file) =>
    readFileSync(file, 'utf8')
      .split('\n')
      .flatMap((line, index) => (pictureCharacter.test(line) ? [`${relative(sources, file)}:${index + 1}: ${line.trim()}`] : [])),
  );
  assert.deepEqual(hits, [], 'draw these with <Icon> instead');
});
