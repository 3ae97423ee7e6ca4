// The board's stations and every operation on them that reaches the program.
// Cards call these; failures come back as values for the card to show.

import { showNotice } from '../core/notices';
import { api, failureText, withQuery, type ApiFailure, type ApiResult } from '../core/api';
import { Store } from '../core/store';
import { languageStore, t } from '../i18n/language';
import {
  isDraft,
  makeDraft,
  readStation,
  saveBody,
  type Station,
  type StationPatch,
} from './station';
import { listAfterCameraDeleted, listAfterDelete, listAfterLoad, listAfterRefresh, moveStation, savedOrder } from './station-list';

export interface BoardState {
  loading: boolean;
  loaded: boolean;
  error: string | null;
  stations: Station[];
}

export const boardStore = new Store<BoardState>({ loading: false, loaded: false, error: null, stations: [] });

// Stations with a save, an activation or a stop under way.
export const busyStore = new Store<ReadonlySet<string>>(new Set());

export async function whileBusy<T>(stationId: string, work: () => Promise<T>): Promise<T> {
  busyStore.update((busy) => new Set(busy).add(stationId));
  try {
    return await work();
  } finally {
    busyStore.update((busy) => {
      const next = new Set(busy);
      next.delete(stationId);
      return next;
    });
  }
}

const stationOptions = () => ({ language: languageStore.get() });

function readStations(data: unknown): Station[] {
  return (Array.isArray(data) ? data : []).map(readStation).filter((s): s is Station => s !== null);
}

function setStations(change: (stations: Station[]) => Station[]): void {
  boardStore.update((state) => ({ ...state, stations: change(state.stations) }));
}

export function findStation(stationId: string): Station | undefined {
  return boardStore.get().stations.find((station) => station.id === stationId);
}

function replaceStation(stationId: string, station: Station): void {
  setStations((stations) => stations.map((s) => (s.id === stationId ? station : s)));
}

// The activity changes that came while a list was on its way, one record per load.
const loadsUnderWay = new Set<Map<string, boolean>>();

function withActivityChanges(stations: Station[], changes: Map<string, boolean>): Station[] {
  return stations.map((s) => {
    const isActive = changes.get(s.id);
    return isActive === undefined ? s : { ...s, isActive };
  });
}

// Loads the list; with keepDrafts the page's drafts stay after the saved stations.
export async function loadStations(keepDrafts = false): Promise<ApiResult<Station[]>> {
  const cameMeanwhile = new Map<string, boolean>();
  loadsUnderWay.add(cameMeanwhile);
  boardStore.update((state) => ({ ...state, loading: true }));
  const result = await api.get<unknown>('/api/location/list', stationOptions());
  loadsUnderWay.delete(cameMeanwhile);
  if (!result.ok) {
    boardStore.update((state) => ({ ...state, loading: false, error: failureText(result, t('locationLoadFailed')) }));
    return result;
  }
  // A push or an answer that came while the list was on its way is newer than it.
  const loaded = withActivityChanges(readStations(result.data), cameMeanwhile);
  boardStore.update((state) => ({
    loading: false,
    loaded: true,
    error: null,
    stations: keepDrafts ? listAfterRefresh(state.stations, loaded) : listAfterLoad(loaded),
  }));
  return { ...result, data: loaded };
}

export function addDraft(): void {
  setStations((stations) => [...stations, makeDraft(stations.length + 1)]);
}

const orderSaveFailedText = 'Location saved, but its display order could not be saved';

async function saveOrder(ids: string[]): Promise<ApiResult<unknown>> {
  return api.put('/api/location/order', { orderedLocationIds: ids }, stationOptions());
}

// Saves a patch. A draft is sent whole (without its page-only identifier);
// the program's station replaces it and the saved order is stored again.
export async function saveStation(stationId: string, patch: StationPatch): Promise<ApiResult<Station>> {
  const station = findStation(stationId);
  if (!station) return { ok: false, status: 0, code: '', message: '', data: null };
  return whileBusy(stationId, async () => {
    const result = await api.post<unknown>('/api/location/save', saveBody(station, patch), stationOptions());
    if (!result.ok) return result;
    const saved = readStation(result.data) ?? { ...station, ...patch };
    replaceStation(stationId, saved);
    if (!isDraft(station)) return { ...result, data: saved };
    const ordered = await saveOrder(savedOrder(boardStore.get().stations));
    if (!ordered.ok) {
      await loadStations(true);
      return { ok: false, status: ordered.status, code: ordered.code, message: orderSaveFailedText, data: null } as ApiFailure;
    }
    return { ...result, data: saved };
  });
}

// Rearranges at once; a saved station's move is stored, and undone when
// the program refuses it.
export async function reorderStations(from: number, to: number): Promise<void> {
  const before = boardStore.get().stations;
  const after = moveStation(before, from, to);
  if (after === before) return;
  setStations(() => after);
  if (isDraft(before[from])) return;
  const result = await saveOrder(savedOrder(after));
  if (!result.ok) {
    setStations(() => before);
    showNotice(failureText(result, t('locationOrderSaveFailed')), { kind: 'error' });
  }
}

export async function deleteStation(stationId: string): Promise<ApiResult<unknown>> {
  const station = findStation(stationId);
  if (station && isDraft(station)) {
    setStations((stations) => listAfterDelete(stations, stationId));
    return { ok: true, status: 200, data: null };
  }
  const result = await api.get(withQuery('/api/location/delete', { id: stationId }), stationOptions());
  if (result.ok) setStations((stations) => listAfterDelete(stations, stationId));
  return result;
}

// A saved station deleted on the program that stays on the board as a draft
// with the given values.
export async function turnIntoDraft(stationId: string, values: Partial<Station>): Promise<ApiResult<unknown>> {
  const result = await api.get(withQuery('/api/location/delete', { id: stationId }), stationOptions());
  if (!result.ok) return result;
  const station = findStation(stationId);
  if (station) {
    const draft = makeDraft(station.sortOrder + 1);
    replaceStation(stationId, { ...station, ...values, id: draft.id, isActive: false });
  }
  return result;
}

// A camera deleted on the program, with the stations it deleted along.
export function forgetDeletedCamera(cameraId: string, deletedIds: string[] | null): void {
  setStations((stations) => listAfterCameraDeleted(stations, cameraId, deletedIds));
}

export function setStationActive(stationId: string, isActive: boolean): void {
  for (const changes of loadsUnderWay) changes.set(stationId, isActive);
  setStations((stations) => stations.map((s) => (s.id === stationId && s.isActive !== isActive ? { ...s, isActive } : s)));
}

function activeFlag(data: unknown, fallback: boolean): boolean {
  const value = (data as { isActive?: unknown } | null)?.isActive;
  return typeof value === 'boolean' ? value : fallback;
}

export async function activateStation(stationId: string): Promise<ApiResult<unknown>> {
  return whileBusy(stationId, async () => {
    const result = await api.post('/api/location/active', { id: stationId, locationId: stationId }, stationOptions());
    if (result.ok) setStationActive(stationId, activeFlag(result.data, true));
    return result;
  });
}

export async function deactivateStation(stationId: string): Promise<ApiResult<unknown>> {
  return whileBusy(stationId, async () => {
    const result = await api.post('/api/location/inactive', { id: stationId }, stationOptions());
    if (result.ok) setStationActive(stationId, activeFlag(result.data, false));
    return result;
  });
}

// Activation with its notices, for the card's button and the auto-start.
export async function activateWithNotice(station: Station, prefixName = false): Promise<boolean> {
  const result = await activateStation(station.id);
  if (result.ok) {
    if (!prefixName) showNotice(t('stationActivated'), { kind: 'success' });
    return true;
  }
  const text = failureText(result, t('stationActivateFailed'));
  showNotice(prefixName ? `${station.name}: ${text}` : text, { kind: 'error' });
  return false;
}

export async function deactivateWithNotice(stationId: string): Promise<boolean> {
  const result = await deactivateStation(stationId);
  if (result.ok) showNotice(t('stationInactivated'), { kind: 'success' });
  else showNotice(failureText(result, t('stationInactiveFailed')), { kind: 'error' });
  return result.ok;
}

// Stations that open the page with "auto start": saved, not active, with a camera.
export function autoStartStations(stations: Station[]): Station[] {
  return stations.filter(
    (station) =>
      !isDraft(station) && station.feAutoStart && !station.isActive && station.cameraIds.some((id) => id.trim() !== ''),
  );
}

export function setPreviewScanMode(cameraId: string, scanMode: string): void {
  setStations((stations) =>
    stations.map((station) =>
      station.previews.some((p) => p.cameraId === cameraId)
        ? { ...station, previews: station.previews.map((p) => (p.cameraId === cameraId ? { ...p, scanMode } : p)) }
        : station,
    ),
  );
}

export function stationNameOf(stationId: string): string | undefined {
  return findStation(stationId)?.name;
}
