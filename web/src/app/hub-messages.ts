// What the page does with the hub's pushes. Types not listed are ignored.

import type { HubMessage } from '../hub/hub-client';
import { translate, type Language } from '../i18n/catalogue';
import { failureKind } from '../i18n/failure-kinds';
import { asEventJob, type EventJob } from '../state/event-job';
import type { OrderMessage } from '../order/order-store';

export interface HubHandlers {
  jobUpdate(job: EventJob): void;
  orderUpdate(message: OrderMessage): void;
  stationStatus(stationId: string, isActive: boolean): void;
  stationsChanged(): void;
  scanMode(cameraId: string, scanMode: 'qr' | 'barcode' | 'none'): void;
  orchestratorError(stationId: string, error: string, code: string): void;
  codeSeen(value: Record<string, unknown>): void;
}

function objectValue(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

const scanModes = ['qr', 'barcode', 'none'] as const;

export function dispatchHubMessage(message: HubMessage, handlers: HubHandlers): void {
  const value = objectValue(message.value);
  switch (message.type) {
    case 'location/event/job/update': {
      const job = asEventJob(value);
      if (job) handlers.jobUpdate(job);
      return;
    }
    case 'location/order/sub':
      if (value) handlers.orderUpdate(value);
      return;
    case 'location/status':
      if (value && typeof value.locationId === 'string' && typeof value.isActive === 'boolean') {
        handlers.stationStatus(value.locationId, value.isActive);
      }
      return;
    case 'location_refresh':
      handlers.stationsChanged();
      return;
    case 'orchestrator/error':
      handlers.orchestratorError(
        typeof value?.locationId === 'string' ? value.locationId : '',
        typeof value?.error === 'string' ? value.error : '',
        typeof value?.code === 'string' ? value.code : '',
      );
      return;
    case 'camera/qr/data':
      if (value) handlers.codeSeen(value);
      return;
  }
  // Any message naming a camera and a known scan mode (the program's "camera/updated").
  if (value && typeof value.cameraId === 'string' && scanModes.includes(value.scanMode as never)) {
    handlers.scanMode(value.cameraId, value.scanMode as (typeof scanModes)[number]);
  }
}

// The notice of an orchestration failure: station name (or its identifier),
// ": " and the error; repeats for one station replace each other. An order
// refused because the disk is full reads in the page's language, naming the
// order, with the program's text beneath.
export function orchestratorNotice(language: Language, stationId: string, stationName: string | undefined, error: string, code: string) {
  const key = `orchestrator-error-${stationId === '' ? 'unknown' : stationId}`;
  const station = stationName ?? stationId;
  if (code !== '' && failureKind(error) === 'diskSpace') {
    return { key, text: `${station}: ${translate(language, 'orderNotRecordedDiskFull', { code })}`, detail: error.trim() };
  }
  return { key, text: `${station}: ${error === '' ? 'Recorder orchestration failed' : error}`, detail: '' };
}
