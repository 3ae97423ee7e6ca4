// A recorded sound as a WAV file: 44-byte RIFF header, PCM (format 1), the
// recording's channels and sample rate, 16 bits per sample, little-endian,
// channels interleaved.

export function sampleToInt16(sample: number): number {
  const clipped = Math.max(-1, Math.min(1, sample));
  return Math.trunc(clipped < 0 ? clipped * 32768 : clipped * 32767);
}

export function encodeWav(channels: Float32Array[], sampleRate: number): ArrayBuffer {
  const channelCount = channels.length;
  const frames = channelCount === 0 ? 0 : Math.min(...channels.map((c) => c.length));
  const dataBytes = frames * channelCount * 2;
  const buffer = new ArrayBuffer(44 + dataBytes);
  const view = new DataView(buffer);
  const text = (offset: number, value: string) => [...value].forEach((ch, i) => view.setUint8(offset + i, ch.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, channelCount, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * channelCount * 2, true);
  view.setUint16(32, channelCount * 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, dataBytes, true);
  let offset = 44;
  for (let frame = 0; frame < frames; frame++) {
    for (let channel = 0; channel < channelCount; channel++) {
      view.setInt16(offset, sampleToInt16(channels[channel][frame]), true);
      offset += 2;
    }
  }
  return buffer;
}

export const maxRecordingSeconds = 5;

// The duration shown for a recording: whole seconds rounded up, within 1 and 5.
export function shownDuration(elapsedMs: number): number {
  return Math.min(maxRecordingSeconds, Math.max(1, Math.ceil(elapsedMs / 1000)));
}

export function formatClock(totalSeconds: number): string {
  const seconds = Math.max(0, Math.floor(totalSeconds));
  return `${String(Math.floor(seconds / 60)).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`;
}
