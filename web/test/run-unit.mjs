// Runs the DOM-free tests (test/unit/*.test.ts) under node's test runner:
// each file is bundled with esbuild first, since node runs no TypeScript.

import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = dirname(fileURLToPath(import.meta.url));
const unitDir = join(here, 'unit');
const out = mkdtempSync(join(tmpdir(), 'kivandor-web-unit-'));
try {
  const entries = readdirSync(unitDir).filter((name) => name.endsWith('.test.ts')).sort();
  await esbuild.build({
    entryPoints: entries.map((name) => join(unitDir, name)),
    outdir: out,
    outExtension: { '.js': '.mjs' },
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node18',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    logLevel: 'warning',
  });
  const files = entries.map((name) => join(out, name.replace(/\.ts$/, '.mjs')));
  // The bundled tests run from a temporary folder: the ones that read the
  // interface's sources find them here.
  const run = spawnSync(process.execPath, ['--test', ...files], {
    stdio: 'inherit',
    env: { ...process.env, KIVANDOR_WEB_SRC: join(here, '..', 'src') },
  });
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(out, { recursive: true, force: true });
}
