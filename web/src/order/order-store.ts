// The order shown in the side panel and the station filter it obeys. The
// panel itself is drawn by the order screen; this holds what the hub and the
// job updates tell it.

import { readStored, removeStored, storageKeys, writeStored } from '../core/storage';
import { Store } from '../core/store';

export type OrderStatus = 'idle' | 'loading' | 'found' | 'not_found' | 'error';

export interface OrderState {
  order: Record<string, unknown> | null;
  status: OrderStatus;
  scanCode: string;
  errorReason: string;
  locationId: string;
}

export const orderStore = new Store<OrderState>({ order: null, status: 'idle', scanCode: '', errorReason: '', locationId: '' });

function readFilter(): string[] | null {
  const stored = readStored(storageKeys.allowedLocationIds);
  if (stored === null) return null;
  try {
    const parsed: unknown = JSON.parse(stored);
    return Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === 'string') : null;
  } catch {
    return null;
  }
}

// Station identifiers the panel follows; null: every station.
export const stationFilterStore = new Store<string[] | null>(readFilter());

export function setStationFilter(filter: string[] | null): void {
  if (filter === null) removeStored(storageKeys.allowedLocationIds);
  else writeStored(storageKeys.allowedLocationIds, JSON.stringify(filter));
  stationFilterStore.set(filter);
}

// An empty filter lets every station through, like no filter.
export function passesFilter(filter: string[] | null, stationId: string): boolean {
  return filter === null || filter.length === 0 || filter.includes(stationId);
}

// The panel once a recording of this code starts at this station. The job's
// update may come after the lookup's answer: an order already shown for the
// same code and station stays (a new code or another station still loads).
export function loadingState(current: OrderState, code: string, locationId: string): OrderState {
  const sameScan = current.scanCode === code && current.locationId === locationId;
  if (sameScan && (current.status === 'loading' || current.status === 'found')) return current;
  return { order: null, status: 'loading', scanCode: code, errorReason: '', locationId };
}

export function showOrderLoading(code: string, locationId: string): void {
  if (!passesFilter(stationFilterStore.get(), locationId)) return;
  orderStore.update((current) => loadingState(current, code, locationId));
}

export interface OrderMessage {
  locationId?: unknown;
  code?: unknown;
  success?: unknown;
  reason?: unknown;
  originalData?: unknown;
}

export function nextOrderState(current: OrderState, message: OrderMessage): OrderState {
  const locationId = typeof message.locationId === 'string' ? message.locationId : '';
  const code = typeof message.code === 'string' ? message.code : current.scanCode;
  if (message.success === false) {
    const reason = typeof message.reason === 'string' ? message.reason : '';
    if (reason === 'not_found') return { order: null, status: 'not_found', scanCode: code, errorReason: '', locationId };
    return { order: null, status: 'error', scanCode: code, errorReason: reason, locationId };
  }
  const order =
    message.originalData !== null && typeof message.originalData === 'object'
      ? (message.originalData as Record<string, unknown>)
      : null;
  // An order counts as found only with an identifier.
  const found = order !== null && order.id !== undefined && order.id !== null && order.id !== '';
  return { order, status: found ? 'found' : 'not_found', scanCode: code, errorReason: '', locationId };
}

export function applyOrderMessage(message: OrderMessage): void {
  const locationId = typeof message.locationId === 'string' ? message.locationId : '';
  if (!passesFilter(stationFilterStore.get(), locationId)) return;
  orderStore.update((current) => nextOrderState(current, message));
}
