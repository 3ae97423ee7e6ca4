// What a station card's main button is and does, from the station's state.

import { minutesAndSeconds } from '../ui/duration-text';
import type { LivePhase } from '../core/extension-points';

export type MainButton =
  | { kind: 'stopRecording' }
  | { kind: 'deactivate'; key: 'stopActivation' | 'stopConnecting' }
  | { kind: 'activate'; key: 'retryActivation' | 'startRecording' };

export function mainButton(state: { recording: boolean; isActive: boolean; videoPhase: LivePhase }): MainButton {
  if (state.recording) return { kind: 'stopRecording' };
  if (state.isActive) {
    if (state.videoPhase === 'playing') return { kind: 'deactivate', key: 'stopActivation' };
    if (state.videoPhase === 'connecting') return { kind: 'deactivate', key: 'stopConnecting' };
    return { kind: 'activate', key: 'retryActivation' };
  }
  return { kind: 'activate', key: 'startRecording' };
}

export function mainButtonDisabled(state: { busy: boolean; isActive: boolean; hasMainStream: boolean }): boolean {
  return state.busy || (!state.isActive && !state.hasMainStream);
}

// "mm:ss" since the recording's start.
export function elapsedSince(startTime: string | undefined, now: number): string {
  const started = startTime ? Date.parse(startTime) : NaN;
  return minutesAndSeconds(Number.isFinite(started) ? Math.max(0, Math.floor((now - started) / 1000)) : 0);
}

// The code of a recording started from the menu: the time in milliseconds.
export function manualCode(now: number): string {
  return String(Math.floor(now));
}
