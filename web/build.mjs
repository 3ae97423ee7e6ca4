// Builds the web interface into one folder that the service embeds:
//
//   index.html                  the page, naming the two bundles below
//   favicon.ico                 from public/
//   assets/index-<hash>.js      the application (an ES module)
//   assets/index-<hash>.css     its stylesheet
//
//   node build.mjs --out <folder>
//
// The same sources always give the same bytes: bundle names carry a hash of
// their content and nothing depends on the time or the machine. Before
// bundling, the sources are checked for HTML sinks: the interface shows
// names, order data, errors and scanned codes, and all of it must stay text.

import { mkdir, readFile, readdir, rm, writeFile, copyFile } from 'node:fs/promises';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

const forbiddenSinks = [/\binnerHTML\b/, /\bouterHTML\b/, /dangerouslySetInnerHTML/, /insertAdjacentHTML/, /document\.write/];

function parseArgs(argv) {
  const args = { out: '' };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--out') args.out = argv[++i] ?? '';
  }
  if (!args.out) throw new Error('usage: node build.mjs --out <folder>');
  return args;
}

async function sourceFiles(folder) {
  const found = [];
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...(await sourceFiles(path)));
    else if (/\.(ts|tsx|js|mjs)$/.test(entry.name)) found.push(path);
  }
  return found.sort();
}

// Every line of our own sources that writes markup; none may exist.
export async function findHtmlSinks(folder) {
  const hits = [];
  for (const file of await sourceFiles(folder)) {
    const lines = (await readFile(file, 'utf8')).split('\n');
    lines.forEach((line, index) => {
      if (forbiddenSinks.some((sink) => sink.test(line))) hits.push(`${relative(here, file)}:${index + 1}: ${line.trim()}`);
    });
  }
  return hits;
}

function indexPage(script, style) {
  return `<!doctype html>
<html lang="vi">
  <head>
    <meta charset="UTF-8" />
    <link rel="icon" type="image/x-icon" href="/ui/favicon.ico" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <meta name="theme-color" content="#f8fafc" />
    <title>Kivandor Recorder</title>
    <script type="module" crossorigin src="/ui/assets/${script}"></script>
    <link rel="stylesheet" crossorigin href="/ui/assets/${style}">
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`;
}

async function loadEsbuild() {
  try {
    return await import('esbuild');
  } catch {
    throw new Error('web: the build tools are missing; run scripts/install-deps (it runs "npm ci --prefix web")');
  }
}

async function build(out) {
  const sinks = await findHtmlSinks(join(here, 'src'));
  if (sinks.length > 0) {
    throw new Error(`web: markup must not be written from code (text only):\n${sinks.join('\n')}`);
  }
  const esbuild = await loadEsbuild();
  await rm(out, { recursive: true, force: true });
  const assets = join(out, 'assets');
  await mkdir(assets, { recursive: true });
  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: { index: 'src/main.tsx' },
    outdir: assets,
    entryNames: '[name]-[hash]',
    assetNames: '[name]-[hash]',
    bundle: true,
    format: 'esm',
    target: ['chrome100', 'firefox100', 'safari15'],
    minify: true,
    charset: 'utf8',
    legalComments: 'none',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    define: { 'process.env.NODE_ENV': '"production"' },
    metafile: true,
    logLevel: 'warning',
  });
  const outputs = Object.keys(result.metafile.outputs).map((path) => relative(assets, resolve(here, path)));
  const script = outputs.find((name) => name.endsWith('.js'));
  const style = outputs.find((name) => name.endsWith('.css'));
  if (!script || !style) throw new Error(`web: expected one script and one stylesheet, got ${outputs.join(', ')}`);
  await writeFile(join(out, 'index.html'), indexPage(script, style));
  await copyFile(join(here, 'public', 'favicon.ico'), join(out, 'favicon.ico'));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    await build(resolve(parseArgs(process.argv.slice(2)).out));
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}
