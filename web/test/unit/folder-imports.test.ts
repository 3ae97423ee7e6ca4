import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { test } from 'node:test';

// The interface's folders in layers: core, state, hub, i18n and ui hold what
// every feature uses and import only each other; a feature folder (board,
// cameras, order, jobs, live, settings, ...) imports only those, never
// another feature nor the shell; the shell (app/) and the page's entry
// (main.tsx) put the features together and may import anything. A piece two
// features need moves down, or reaches the other through an extension point.
const lowerFolders = new Set(['core', 'state', 'hub', 'i18n', 'ui']);
const shellFolders = new Set(['app', '']);

function folderOf(sources: string, file: string): string {
  const path = relative(sources, file).split(sep);
  return path.length > 1 ? path[0] : '';
}

function allowed(from: string, to: string): boolean {
  return from === to || shellFolders.has(from) || lowerFolders.has(to);
}

function filesUnder(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesUnder(join(folder, entry.name)) : [join(folder, entry.name)],
  );
}

// Relative specifiers of static, re-exporting, side-effect and dynamic
// imports, type-only ones included; packages are not folders of ours.
function relativeImports(text: string): string[] {
  const specifiers = [...text.matchAll(/\bfrom\s*['"]([^'"]+)['"]|\bimport\s*\(?\s*['"]([^'"]+)['"]/g)].map((match) => match[1] ?? match[2]);
  return specifiers.filter((specifier) => specifier.startsWith('.'));
}

test('imports are found in every form, and the rule lets features use only the folders below them', () => {
  const source = [
    "import { a } from '../core/store';",
    "import type {\n  B,\n} from '../state/station';",
    "export { c } from './c';",
    "import '../styles/app.css';",
    "const d = await import('../live/LiveVideo');",
    "import { h } from 'preact';",
  ].join('\n');
  assert.deepEqual(relativeImports(source), ['../core/store', '../state/station', './c', '../styles/app.css', '../live/LiveVideo']);
  const cases: [string, string, boolean][] = [
    ['board', 'state', true],
    ['cameras', 'ui', true],
    ['board', 'board', true],
    ['state', 'core', true],
    ['app', 'board', true],
    ['', 'settings', true],
    ['board', 'cameras', false],
    ['settings', 'board', false],
    ['live', 'app', false],
    ['ui', 'app', false],
    ['state', 'board', false],
    ['core', '', false],
  ];
  for (const [from, to, want] of cases) assert.equal(allowed(from, to), want, `${from || 'main.tsx'} -> ${to || 'main.tsx'}`);
});

test('no folder of the interface imports a feature or the shell above it', () => {
  const sources = process.env.KIVANDOR_WEB_SRC;
  assert.ok(sources, 'KIVANDOR_WEB_SRC names the interface sources (test/run-unit.mjs sets it)');
  const files = filesUnder(sources).filter((file) => /\.(ts|tsx)$/.test(file));
  assert.ok(files.some((file) => file.endsWith(join('core', 'extension-points.ts'))), `no sources found in ${sources}`);
  const breaches = files.flatMap((file) => {
    const from = folderOf(sources, file);
    return relativeImports(readFileSync(file, 'utf8'))
      .filter((specifier) => !allowed(from, folderOf(sources, resolve(dirname(file), specifier))))
      .map((specifier) => `${relative(sources, file)} imports ${specifier}`);
  });
  assert.deepEqual(breaches, [], 'move the piece down to core/, state/ or ui/, or pass it through an extension point');
});
