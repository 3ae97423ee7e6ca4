// Progress streams: one JSON object per line, read as the body arrives.

export type ProgressLine = Record<string, unknown>;

function parseLine(line: string): ProgressLine | null {
  const text = line.trim();
  if (text === '') return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as ProgressLine) : null;
  } catch {
    return null;
  }
}

// Splits text fed in pieces at line feeds; the text after the last line feed
// waits for more, or for end().
export class LineSplitter {
  private rest = '';

  push(text: string): ProgressLine[] {
    this.rest += text;
    const lines = this.rest.split('\n');
    this.rest = lines.pop() ?? '';
    return lines.map(parseLine).filter((line): line is ProgressLine => line !== null);
  }

  end(): ProgressLine[] {
    const last = parseLine(this.rest);
    this.rest = '';
    return last ? [last] : [];
  }
}

export async function readProgressStream(body: ReadableStream<Uint8Array>, onLine: (line: ProgressLine) => void): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const splitter = new LineSplitter();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    splitter.push(decoder.decode(value, { stream: true })).forEach(onLine);
  }
  splitter.push(decoder.decode()).forEach(onLine);
  splitter.end().forEach(onLine);
}
