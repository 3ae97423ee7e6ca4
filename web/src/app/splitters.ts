// The two splitters of the page: board | side panel (vertical, per cent of
// the width) and order panel | job list (horizontal, per cent of the side
// panel's height). Positions are held within their bounds and saved on release.

import { api } from '../core/api';
import { Store } from '../core/store';

export interface SplitterState {
  vertical: number;
  horizontal: number;
}

export const verticalBounds = { min: 48, max: 78, initial: 66 };
export const horizontalBounds = { min: 34, max: 76, initial: 56 };

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

// The service keeps 0 for a layout never saved: that, like a missing or
// unusable value, takes the default position.
function held(value: unknown, bounds: { min: number; max: number; initial: number }): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? clamp(value, bounds.min, bounds.max) : bounds.initial;
}

export const splitterStore = new Store<SplitterState>({ vertical: verticalBounds.initial, horizontal: horizontalBounds.initial });

export function applySavedSplitters(settings: Record<string, unknown>): void {
  splitterStore.set({
    vertical: held(settings.verticalSplitter, verticalBounds),
    horizontal: held(settings.horizontalSplitter, horizontalBounds),
  });
}

export function dragSplitters(change: Partial<SplitterState>): void {
  splitterStore.update((state) => ({
    vertical: change.vertical === undefined ? state.vertical : clamp(change.vertical, verticalBounds.min, verticalBounds.max),
    horizontal:
      change.horizontal === undefined ? state.horizontal : clamp(change.horizontal, horizontalBounds.min, horizontalBounds.max),
  }));
}

// The keys whose rounded value changed since the drag began; null: nothing to save.
export function splitterSaveBody(before: SplitterState, after: SplitterState): Record<string, number> | null {
  const body: Record<string, number> = {};
  if (Math.round(before.vertical) !== Math.round(after.vertical)) body.verticalSplitter = Math.round(after.vertical);
  if (Math.round(before.horizontal) !== Math.round(after.horizontal)) body.horizontalSplitter = Math.round(after.horizontal);
  return Object.keys(body).length > 0 ? body : null;
}

export async function saveSplitters(before: SplitterState): Promise<void> {
  const body = splitterSaveBody(before, splitterStore.get());
  // A failed save is not worth a notice: the layout stays as dragged.
  if (body) await api.post('/api/config/settings', body);
}
