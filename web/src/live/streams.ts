// Which stream a tile plays. The program names a camera's streams in its
// live-view addresses (the "src" query value): the camera identifier for the
// sub stream, with "_mainstream" added for an RTSP camera's main stream.

export function streamNameFrom(address: string): string {
  if (address === '') return '';
  try {
    return new URL(address, 'http://127.0.0.1').searchParams.get('src') ?? '';
  } catch {
    return '';
  }
}

export interface CameraStreams {
  main: string;
  // null when the camera has no sub stream to play.
  sub: string | null;
}

// mainAddress: webrtcMain(Url); subAddress: webrtc(Url). A camera without a
// main-stream address (a webcam) plays its one stream as the main one; one
// whose sub stream is empty in the camera list always plays the main stream.
export function cameraStreams(mainAddress: string, subAddress: string, hasSubStream: boolean): CameraStreams {
  const main = streamNameFrom(mainAddress) || streamNameFrom(subAddress);
  const sub = streamNameFrom(subAddress);
  return { main, sub: hasSubStream && sub !== '' && sub !== main ? sub : null };
}

export const subStreamMaxWidth = 700;
export const mainStreamMinWidth = 900;
export const resizeSettleMs = 800;
export const firstFrameDeadlineMs = 8000;

export type StreamChoice = 'main' | 'sub';

export function chooseStream(options: {
  width: number;
  current: StreamChoice | null;
  fullscreen: boolean;
  hasSub: boolean;
  subBlocked: boolean;
}): StreamChoice {
  if (!options.hasSub || options.subBlocked || options.fullscreen) return 'main';
  if (options.width <= subStreamMaxWidth) return 'sub';
  if (options.width >= mainStreamMinWidth) return 'main';
  return options.current ?? 'sub';
}

// Sub streams that failed or showed no picture; not tried again until the
// page reloads.
const blockedSubStreams = new Set<string>();

export function blockSubStream(cameraId: string): void {
  blockedSubStreams.add(cameraId);
}

export function isSubStreamBlocked(cameraId: string): boolean {
  return blockedSubStreams.has(cameraId);
}
