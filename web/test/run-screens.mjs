// Runs the screen tests (test/screens/*.test.mjs): the built page in
// headless Chromium with every request answered by the test.
//
//   node test/run-screens.mjs --dist <built folder> --assets <the repository's assets folder> [--file <name>.test.mjs]
//
// Without --file every screen file runs; the suite runs each file as a test of
// its own, so that one slow file neither holds nor times out the others.

import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const option = (name) => {
  const at = process.argv.indexOf(name);
  return at < 0 ? '' : process.argv[at + 1] ?? '';
};
const dist = option('--dist');
const assets = option('--assets');
if (!dist || !assets) {
  console.error('usage: node test/run-screens.mjs --dist <built folder> --assets <assets folder>');
  process.exit(2);
}
const folder = join(here, 'screens');
const only = option('--file');
const names = only ? [only] : readdirSync(folder).filter((name) => name.endsWith('.test.mjs')).sort();
const files = names.map((name) => join(folder, name));
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=2', ...files], {
  stdio: 'inherit',
  env: { ...process.env, KIVANDOR_WEB_DIST: resolve(dist), KIVANDOR_ASSETS: resolve(assets) },
});
process.exitCode = run.status ?? 1;
