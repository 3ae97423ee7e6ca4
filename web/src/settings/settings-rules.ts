// The settings dialog's rules, free of the DOM: the settings as the dialog
// reads them, the number fields' bounds, the disk bar and the store address
// of a WooCommerce connection.

export interface AppSettings {
  saveMode: 'cloud' | 'local';
  deleteFileAfterUpload: boolean;
  localVideoRetentionDays: number;
  maxEventDuration: number;
  maxCameraUptime: number;
  stopPostRecord: number;
  getOrderInfo: boolean;
  autoMarkOrderPacked: boolean;
  enableItemChecking: boolean;
  itemMatchFields: string[];
  language: string;
}

export const settingsDefaults: AppSettings = {
  saveMode: 'cloud',
  deleteFileAfterUpload: false,
  localVideoRetentionDays: 20,
  maxEventDuration: 30,
  maxCameraUptime: 120,
  stopPostRecord: 0,
  getOrderInfo: false,
  autoMarkOrderPacked: false,
  enableItemChecking: false,
  itemMatchFields: [],
  language: 'vi',
};

const flag = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);
const whole = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

// The settings reply with the dialog's fallback for every missing or mistyped key.
export function readSettings(data: unknown): AppSettings {
  const raw = (data !== null && typeof data === 'object' ? data : {}) as Record<string, unknown>;
  const d = settingsDefaults;
  return {
    saveMode: raw.saveMode === 'local' ? 'local' : 'cloud',
    deleteFileAfterUpload: flag(raw.deleteFileAfterUpload, d.deleteFileAfterUpload),
    localVideoRetentionDays: whole(raw.localVideoRetentionDays, d.localVideoRetentionDays),
    maxEventDuration: whole(raw.maxEventDuration, d.maxEventDuration),
    maxCameraUptime: whole(raw.maxCameraUptime, d.maxCameraUptime),
    stopPostRecord: whole(raw.stopPostRecord, d.stopPostRecord),
    getOrderInfo: flag(raw.getOrderInfo, d.getOrderInfo),
    autoMarkOrderPacked: flag(raw.autoMarkOrderPacked, d.autoMarkOrderPacked),
    enableItemChecking: flag(raw.enableItemChecking, d.enableItemChecking),
    itemMatchFields: Array.isArray(raw.itemMatchFields) ? raw.itemMatchFields.filter((f): f is string => typeof f === 'string') : [],
    language: typeof raw.language === 'string' && raw.language !== '' ? raw.language : d.language,
  };
}

export interface NumberField {
  key: 'localVideoRetentionDays' | 'maxEventDuration' | 'maxCameraUptime' | 'stopPostRecord';
  min: number;
  max: number;
  fallback: number;
}

export const numberFields: Record<NumberField['key'], NumberField> = {
  localVideoRetentionDays: { key: 'localVideoRetentionDays', min: 1, max: 365, fallback: 20 },
  maxEventDuration: { key: 'maxEventDuration', min: 1, max: 1440, fallback: 30 },
  maxCameraUptime: { key: 'maxCameraUptime', min: 1, max: 1440, fallback: 120 },
  stopPostRecord: { key: 'stopPostRecord', min: 0, max: 3600, fallback: 0 },
};

// What a typed number field stores: its default for anything but a number,
// else the whole number held within the field's bounds.
export function fieldValue(typed: string, field: NumberField): number {
  const trimmed = typed.trim();
  const number = trimmed === '' ? NaN : Number(trimmed);
  if (!Number.isFinite(number)) return field.fallback;
  return Math.min(field.max, Math.max(field.min, Math.round(number)));
}

export type CellColour = 'lime' | 'blue' | 'orange' | 'red';

// The disk bar: ten cells, cell i lit when i × 10 is at most the used
// percentage (the first always), coloured by its place.
export function diskCells(percent: number): { lit: boolean; colour: CellColour }[] {
  const used = Number.isFinite(percent) ? percent : 0;
  return Array.from({ length: 10 }, (_, index) => {
    const i = index + 1;
    const colour: CellColour = i <= 3 ? 'lime' : i <= 6 ? 'blue' : i <= 8 ? 'orange' : 'red';
    return { lit: i === 1 || i * 10 <= used, colour };
  });
}

const hasScheme = (text: string) => /^[a-z][a-z0-9+.-]*:/i.test(text);

// On leaving the store address: "https://" added when it has no scheme, and
// an https address cut to its origin. Anything else stays as typed, for the
// check to refuse.
export function normaliseStoreUrl(typed: string): string {
  const trimmed = typed.trim();
  if (trimmed === '') return '';
  const candidate = hasScheme(trimmed) && !/^[^:/]+:\d/.test(trimmed) ? trimmed : `https://${trimmed}`;
  try {
    const url = new URL(candidate);
    return url.protocol === 'https:' && url.hostname !== '' ? url.origin : trimmed;
  } catch {
    return trimmed;
  }
}

// A store address is exactly an https origin: no path, query, fragment or login.
export function isStoreOrigin(address: string): boolean {
  try {
    const url = new URL(address);
    return url.protocol === 'https:' && url.hostname !== '' && address === url.origin;
  } catch {
    return false;
  }
}
