// Codes the cameras read right now ("camera/qr/data"): the newest per
// camera, gone 1.1 s after its last message.

import { Store } from '../core/store';

export interface Point {
  x: number;
  y: number;
}

export interface CodeSighting {
  cameraId: string;
  code: string;
  points: Point[];
}

export const sightingLifetimeMs = 1100;

export const sightingsStore = new Store<ReadonlyMap<string, CodeSighting>>(new Map());
const timers = new Map<string, number>();

function readPoint(value: unknown): Point | null {
  if (Array.isArray(value) && value.length >= 2) value = { x: value[0], y: value[1] };
  if (value === null || typeof value !== 'object') return null;
  const { x, y } = value as Record<string, unknown>;
  return typeof x === 'number' && typeof y === 'number' && Number.isFinite(x) && Number.isFinite(y) ? { x, y } : null;
}

// A sighting worth drawing: a camera, a code and at least two finite points.
export function readSighting(value: Record<string, unknown>): CodeSighting | null {
  if (typeof value.cameraId !== 'string' || typeof value.code !== 'string' || value.code === '') return null;
  if (!Array.isArray(value.points)) return null;
  const points = value.points.map(readPoint);
  if (points.length < 2 || points.some((p) => p === null)) return null;
  return { cameraId: value.cameraId, code: value.code, points: points as Point[] };
}

function forget(cameraId: string): void {
  timers.delete(cameraId);
  sightingsStore.update((all) => {
    const next = new Map(all);
    next.delete(cameraId);
    return next;
  });
}

export function recordSighting(value: Record<string, unknown>): void {
  const sighting = readSighting(value);
  if (!sighting) return;
  window.clearTimeout(timers.get(sighting.cameraId));
  timers.set(sighting.cameraId, window.setTimeout(() => forget(sighting.cameraId), sightingLifetimeMs));
  sightingsStore.update((all) => new Map(all).set(sighting.cameraId, sighting));
}
