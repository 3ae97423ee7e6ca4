// Camera thumbnails: one request in flight per camera (a second asker shares
// it), the picture kept as an object address with the source it came from.

import { withQuery } from '../core/api';
import { Store } from '../core/store';
import { languageStore } from '../i18n/language';

export interface Thumbnail {
  url: string | null; // null: no picture
  source: string; // X-Thumbnail-Source, "" when missing
  cameraType: string; // X-Camera-Type
}

export const thumbnailsStore = new Store<ReadonlyMap<string, Thumbnail>>(new Map());
const inFlight = new Map<string, Promise<Thumbnail>>();

export function fetchThumbnail(cameraId: string): Promise<Thumbnail> {
  const running = inFlight.get(cameraId);
  if (running) return running;
  const request = (async (): Promise<Thumbnail> => {
    try {
      const response = await fetch(withQuery('/api/camera/thumbnail', { id: cameraId, t: Date.now() }), {
        headers: { 'Accept-Language': languageStore.get() },
        cache: 'no-store',
      });
      const meta = {
        source: response.headers.get('X-Thumbnail-Source') ?? '',
        cameraType: response.headers.get('X-Camera-Type') ?? '',
      };
      const type = response.headers.get('Content-Type') ?? '';
      if (!response.ok || !type.startsWith('image/')) return { url: null, ...meta };
      return { url: URL.createObjectURL(await response.blob()), ...meta };
    } catch {
      return { url: null, source: '', cameraType: '' };
    }
  })().then((thumbnail) => {
    inFlight.delete(cameraId);
    thumbnailsStore.update((all) => {
      const old = all.get(cameraId)?.url;
      if (old) URL.revokeObjectURL(old);
      return new Map(all).set(cameraId, thumbnail);
    });
    return thumbnail;
  });
  inFlight.set(cameraId, request);
  return request;
}

// The badge of a thumbnail's source.
export function sourceBadge(source: string): 'offline' | 'standby' | 'unknown' | string {
  if (source === 'disk') return 'offline';
  if (source === 'standby' || source === 'waiting') return 'standby';
  return source === '' ? 'unknown' : source;
}
