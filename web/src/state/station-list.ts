// The board's list rules, free of the network: drafts, the limit, columns,
// reordering and the camera roles.

import { draftPrefix, makeDraft, isDraft, maxStations, randomId, stationCameraIds, type Station } from './station';

// A loaded list replaces the board; an empty one becomes a single draft.
export function listAfterLoad(loaded: Station[]): Station[] {
  return loaded.length > 0 ? loaded : [makeDraft(1)];
}

// A refresh keeps the page's drafts after the saved stations.
export function listAfterRefresh(current: Station[], loaded: Station[]): Station[] {
  const drafts = current.filter(isDraft);
  const merged = [...loaded, ...drafts];
  return merged.length > 0 ? merged : [makeDraft(1)];
}

export function listAfterDelete(current: Station[], stationId: string): Station[] {
  const left = current.filter((station) => station.id !== stationId);
  return left.length > 0 ? left : [makeDraft(1)];
}

export function canAddStation(count: number): boolean {
  return count < maxStations;
}

export function nextDraftName(count: number): string {
  return makeDraft(count + 1).name;
}

export function columnsFor(count: number): number {
  if (count <= 1) return 1;
  if (count <= 4) return 2;
  if (count <= 9) return 3;
  return 4;
}

export function moveStation(list: Station[], from: number, to: number): Station[] {
  if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return list;
  const moved = [...list];
  const [station] = moved.splice(from, 1);
  moved.splice(to, 0, station);
  return moved;
}

export function savedOrder(list: Station[]): string[] {
  return list.filter((station) => !isDraft(station)).map((station) => station.id);
}

export type CameraRole = 'main' | 'tracking';

export interface CameraAssignment {
  primaryCameraId: string;
  qrcodeCameraId: string;
  cameraIds: string[];
}

// What a picker's answer (a camera, or "" to clear) does to a station's two cameras.
export function assignCamera(station: Pick<Station, 'primaryCameraId' | 'qrcodeCameraId'>, role: CameraRole, cameraId: string): CameraAssignment {
  let primary = station.primaryCameraId;
  let tracking = station.qrcodeCameraId;
  if (role === 'main') {
    if (cameraId !== '') {
      primary = cameraId;
    } else if (tracking === '' || tracking === primary) {
      primary = '';
      tracking = '';
    } else {
      primary = tracking;
      tracking = '';
    }
  } else {
    tracking = cameraId;
  }
  return { primaryCameraId: primary, qrcodeCameraId: tracking, cameraIds: stationCameraIds(primary, tracking) };
}

export type NameCheck = { ok: true; name: string } | { ok: false; reason: 'empty' | 'unchanged' | 'tooLong' };

export function checkStationName(typed: string, current: string, maxLength: number): NameCheck {
  const name = typed.trim();
  if (name === '') return { ok: false, reason: 'empty' };
  if ([...name].length > maxLength) return { ok: false, reason: 'tooLong' };
  if (name === current) return { ok: false, reason: 'unchanged' };
  return { ok: true, name };
}

// A deleted camera leaves every station. The stations the program deleted
// with it (or, when the reply does not name them, the saved stations left
// without any camera) stay on the board as drafts.
export function listAfterCameraDeleted(stations: Station[], cameraId: string, deletedIds: string[] | null): Station[] {
  return stations.map((station) => {
    const uses = station.primaryCameraId === cameraId || station.qrcodeCameraId === cameraId || station.cameraIds.includes(cameraId);
    if (!uses) return station;
    const primaryCameraId = station.primaryCameraId === cameraId ? '' : station.primaryCameraId;
    const qrcodeCameraId = station.qrcodeCameraId === cameraId ? '' : station.qrcodeCameraId;
    const cameraIds = station.cameraIds.filter((id) => id !== cameraId);
    const left = { ...station, primaryCameraId, qrcodeCameraId, cameraIds, previews: station.previews.filter((p) => p.cameraId !== cameraId) };
    const noCamera = cameraIds.length === 0 && stationCameraIds(primaryCameraId, qrcodeCameraId).length === 0;
    const deleted = deletedIds !== null ? deletedIds.includes(station.id) : !isDraft(station) && noCamera;
    return deleted ? { ...left, id: draftPrefix + randomId(), isActive: false } : left;
  });
}
