// A packing station as the board holds it: read from /api/location/list with
// defaults for missing fields, or a draft that exists only in the page until
// its first save.

export type VideoType = 'packing' | 'unboxing' | 'other';
export type ScanMode = 'qr' | 'barcode' | 'none';

export interface Preview {
  cameraId: string;
  type: string;
  scanMode: string;
  webrtc: string;
  webrtcMain: string;
  thumbnailUrl: string;
  isPrimary: boolean;
}

export interface Station {
  id: string;
  name: string;
  isActive: boolean;
  isHidden: boolean;
  cameraIds: string[];
  primaryCameraId: string;
  barcodeDeviceId: string;
  videoType: VideoType;
  feAutoStart: boolean;
  startSound: string;
  endSound: string;
  audioDevice: string;
  audioSourceId: string;
  employee: string;
  qrcodeCameraId: string;
  fePipX: number;
  fePipY: number;
  fePipWidth: number;
  sortOrder: number;
  previews: Preview[];
}

export const maxStations = 10;
export const maxStationNameLength = 15;
export const draftPrefix = '__draft_location__';
export const draftNamePrefix = 'Bàn đóng gói ';

export function isDraft(station: Pick<Station, 'id'>): boolean {
  return station.id.startsWith(draftPrefix);
}

const text = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);
const flag = (value: unknown): boolean => value === true;
const number = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function asVideoType(value: unknown): VideoType {
  return value === 'unboxing' || value === 'other' ? value : 'packing';
}

export function asScanMode(value: unknown): ScanMode {
  return value === 'qr' || value === 'barcode' ? value : 'none';
}

function readPreview(value: unknown): Preview | null {
  if (value === null || typeof value !== 'object') return null;
  const raw = value as Record<string, unknown>;
  if (typeof raw.cameraId !== 'string') return null;
  return {
    cameraId: raw.cameraId,
    type: text(raw.type),
    scanMode: text(raw.scanMode),
    webrtc: text(raw.webrtc),
    webrtcMain: text(raw.webrtcMain),
    thumbnailUrl: text(raw.thumbnailUrl),
    isPrimary: flag(raw.isPrimary),
  };
}

export function readStation(value: unknown): Station | null {
  if (value === null || typeof value !== 'object') return null;
  const raw = value as Record<string, unknown>;
  if (typeof raw.id !== 'string' || raw.id === '') return null;
  return {
    id: raw.id,
    name: text(raw.name),
    isActive: flag(raw.isActive),
    isHidden: flag(raw.isHidden),
    cameraIds: Array.isArray(raw.cameraIds) ? raw.cameraIds.filter((id): id is string => typeof id === 'string') : [],
    primaryCameraId: text(raw.primaryCameraId),
    barcodeDeviceId: text(raw.barcodeDeviceId),
    videoType: asVideoType(raw.videoType),
    feAutoStart: flag(raw.feAutoStart),
    startSound: text(raw.startSound),
    endSound: text(raw.endSound),
    audioDevice: text(raw.audioDevice),
    audioSourceId: text(raw.audioSourceId),
    employee: text(raw.employee),
    qrcodeCameraId: text(raw.qrcodeCameraId),
    fePipX: number(raw.fePipX),
    fePipY: number(raw.fePipY),
    fePipWidth: number(raw.fePipWidth),
    sortOrder: number(raw.sortOrder),
    previews: Array.isArray(raw.previews) ? raw.previews.map(readPreview).filter((p): p is Preview => p !== null) : [],
  };
}

function randomId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export { randomId };

// The n-th station of the board as a draft (n counts from 1).
export function makeDraft(n: number): Station {
  return {
    id: draftPrefix + randomId(),
    name: draftNamePrefix + n,
    isActive: false,
    isHidden: false,
    cameraIds: [],
    primaryCameraId: '',
    qrcodeCameraId: '',
    barcodeDeviceId: '',
    videoType: 'packing',
    feAutoStart: true,
    startSound: `loc_start_${n}`,
    endSound: '',
    audioDevice: '',
    audioSourceId: '',
    employee: '',
    fePipX: 0,
    fePipY: 0,
    fePipWidth: 0,
    sortOrder: n - 1,
    previews: [],
  };
}

// The distinct non-empty cameras of a station, main first.
export function stationCameraIds(primary: string, tracking: string): string[] {
  const ids: string[] = [];
  for (const id of [primary, tracking]) {
    if (id.trim() !== '' && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

// The fields a draft's first save sends (without its page-only identifier).
export const draftFields = [
  'name',
  'cameraIds',
  'primaryCameraId',
  'qrcodeCameraId',
  'videoType',
  'feAutoStart',
  'startSound',
  'endSound',
  'audioDevice',
  'audioSourceId',
  'employee',
  'fePipX',
  'fePipY',
  'fePipWidth',
] as const;

export type StationPatch = Partial<Omit<Station, 'id' | 'previews' | 'isActive' | 'isHidden' | 'sortOrder'>>;

export function saveBody(station: Station, patch: StationPatch): Record<string, unknown> {
  if (!isDraft(station)) return { id: station.id, ...patch };
  const merged = { ...station, ...patch };
  const body: Record<string, unknown> = {};
  for (const field of draftFields) body[field] = merged[field];
  return body;
}
