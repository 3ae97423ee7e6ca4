import assert from 'node:assert/strict';
import { test } from 'node:test';
import { LineSplitter } from '../../src/core/ndjson';

test('progress streams split at line feeds, parse each object line, and keep a cut line for later', () => {
  const cases: { name: string; chunks: string[]; want: unknown[] }[] = [
    { name: 'one line per chunk', chunks: ['{"a":1}\n', '{"b":2}\n'], want: [{ a: 1 }, { b: 2 }] },
    { name: 'a line cut across chunks', chunks: ['{"status":"down', 'loading","progress":5}\n'], want: [{ status: 'downloading', progress: 5 }] },
    { name: 'two lines in one chunk', chunks: ['{"a":1}\n{"a":2}\n'], want: [{ a: 1 }, { a: 2 }] },
    { name: 'the text after the last line feed counts at the end', chunks: ['{"a":1}\n{"status":"ok"}'], want: [{ a: 1 }, { status: 'ok' }] },
    { name: 'empty and blank lines are skipped', chunks: ['\n  \n{"a":1}\r\n\n'], want: [{ a: 1 }] },
    { name: 'lines that are not JSON objects are skipped', chunks: ['oops\n[1,2]\n42\n{"a":1}\n'], want: [{ a: 1 }] },
    { name: 'a stream cut inside a line drops that line', chunks: ['{"a":1}\n{"b":'], want: [{ a: 1 }] },
  ];
  for (const c of cases) {
    const splitter = new LineSplitter();
    const got = [...c.chunks.flatMap((chunk) => splitter.push(chunk)), ...splitter.end()];
    assert.deepEqual(got, c.want, c.name);
  }
});
