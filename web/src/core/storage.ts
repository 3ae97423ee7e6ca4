// Browser storage of the page's own origin. Nothing secret is ever kept here.

export const storageKeys = {
  locale: 'kivandor-recorder-locale',
  theme: 'kivandor-recorder-theme',
  cameraEditMode: 'kivandor-camera-edit-mode',
  addCameraType: 'kivandor-add-camera-type',
  cameraPickerFilter: 'kivandor-camera-picker-filter',
  recordingGuideVisible: (stationId: string) => `kivandor-recording-guide-visible:${stationId}`,
  pipPinned: (stationId: string) => `kivandor-recorder-pip-pinned:${stationId}`,
  allowedLocationIds: 'allowed_location_ids',
};

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage can be full or switched off; the page works on without it.
  }
}

export function removeStored(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // As above.
  }
}

const cookieMaxAge = 31536000;

// The language and theme also travel as cookies, so that the service can read them.
export function writeCookie(name: string, value: string): void {
  document.cookie = `${name}=${encodeURIComponent(value)}; path=/; max-age=${cookieMaxAge}; SameSite=Lax`;
}

export function storeWithCookie(key: string, value: string): void {
  writeStored(key, value);
  writeCookie(key, value);
}
