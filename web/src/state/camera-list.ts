// The camera list of /api/camera/list: one shared request, kept until a
// camera changes.

import { api, type ApiResult } from '../core/api';
import { Store } from '../core/store';

export interface Camera {
  id: string;
  name: string;
  type: string;
  mainstream: string;
  substream: string;
  webrtcMainUrl: string;
  webrtcUrl: string;
  inUse: boolean;
  usedInLocations: string[];
  thumbnailUrl: string;
  scanMode: string;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export function readCamera(value: unknown): Camera | null {
  if (value === null || typeof value !== 'object') return null;
  const raw = value as Record<string, unknown>;
  if (typeof raw.id !== 'string') return null;
  return {
    id: raw.id,
    name: text(raw.name),
    type: text(raw.type),
    mainstream: text(raw.mainstream),
    substream: text(raw.substream),
    webrtcMainUrl: text(raw.webrtcMainUrl),
    webrtcUrl: text(raw.webrtcUrl),
    inUse: raw.inUse === true,
    usedInLocations: Array.isArray(raw.usedInLocations) ? raw.usedInLocations.filter((n): n is string => typeof n === 'string') : [],
    thumbnailUrl: text(raw.thumbnailUrl),
    scanMode: text(raw.scanMode),
  };
}

export const camerasStore = new Store<Map<string, Camera>>(new Map());
// True once a load of the list has ended, well or not.
export const cameraListReady = new Store<boolean>(false);

let pending: Promise<ApiResult<Camera[]>> | null = null;

export function loadCameras(): Promise<ApiResult<Camera[]>> {
  if (pending) return pending;
  pending = api.get<unknown>('/api/camera/list').then((result) => {
    cameraListReady.set(true);
    if (!result.ok) {
      pending = null;
      return result;
    }
    const cameras = (Array.isArray(result.data) ? result.data : []).map(readCamera).filter((c): c is Camera => c !== null);
    camerasStore.set(new Map(cameras.map((camera) => [camera.id, camera])));
    cameraListReady.set(true);
    return { ...result, data: cameras };
  });
  return pending;
}

// After any change of a camera the next asker fetches the list again.
export function forgetCameras(): Promise<ApiResult<Camera[]>> {
  pending = null;
  return loadCameras();
}

export function updateCamera(camera: Camera): void {
  camerasStore.update((cameras) => new Map(cameras).set(camera.id, camera));
}
