// The camera screens' rules, free of the DOM and the network: the picker's
// filter, camera names, RTSP addresses and their parts, the webcam list's
// order, and the Dahua scan's selection, addresses and batch results.

import { checkStationName, type NameCheck } from '../state/station-list';
import type { Camera } from '../state/camera-list';

export type PickerFilter = 'all' | 'rtsp' | 'webcam';
export type AddCameraType = 'rtsp' | 'webcam';
export type EditMode = 'quick' | 'full';

export function asPickerFilter(stored: string | null): PickerFilter {
  return stored === 'rtsp' || stored === 'webcam' ? stored : 'all';
}

export function asAddCameraType(stored: string | null): AddCameraType {
  return stored === 'webcam' ? 'webcam' : 'rtsp';
}

export function asEditMode(stored: string | null): EditMode {
  return stored === 'full' ? 'full' : 'quick';
}

export function filterCounts(cameras: Camera[]): Record<PickerFilter, number> {
  return {
    all: cameras.length,
    rtsp: cameras.filter((camera) => camera.type === 'rtsp').length,
    webcam: cameras.filter((camera) => camera.type === 'webcam').length,
  };
}

export function passesPickerFilter(camera: Camera, filter: PickerFilter): boolean {
  return filter === 'all' || camera.type === filter;
}

export const maxCameraNameLength = 15;

// Trimmed, required, at most 15 characters; an unchanged name is not saved.
export function checkCameraName(typed: string, current: string): NameCheck {
  return checkStationName(typed, current, maxCameraNameLength);
}

// Why an RTSP address cannot be checked, or null when it can: it must be
// given, hold no white space, and be an rtsp: URL with a host name.
export function rtspProblem(typed: string): 'required' | 'invalid' | null {
  const address = typed.trim();
  if (address === '') return 'required';
  if (/\s/.test(address)) return 'invalid';
  try {
    const url = new URL(address);
    return url.protocol === 'rtsp:' && url.hostname !== '' ? null : 'invalid';
  } catch {
    return 'invalid';
  }
}

// The parts of an RTSP address the quick editor changes one by one, kept
// as written; user and password are percent-encoded in the address.
export interface RtspParts {
  user: string;
  password: string;
  host: string;
  // ":port" (or "") and everything after the host, unchanged.
  rest: string;
}

const rtspPattern = /^rtsp:\/\/(?:([^:@/]*)(?::([^@/]*))?@)?(\[[^\]/]*\]|[^:/?#@]*)(.*)$/i;

function decoded(part: string): string {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

export function rtspParts(address: string): RtspParts | null {
  const match = rtspPattern.exec(address.trim());
  if (!match) return null;
  return { user: decoded(match[1] ?? ''), password: decoded(match[2] ?? ''), host: match[3], rest: match[4] };
}

export function rtspFromParts(parts: RtspParts): string {
  const user = encodeURIComponent(parts.user);
  const login = user === '' ? '' : parts.password === '' ? `${user}@` : `${user}:${encodeURIComponent(parts.password)}@`;
  return `rtsp://${login}${parts.host.trim()}${parts.rest}`;
}

// Where the IP field puts the cursor: its last number, for a dotted IPv4 address.
export function lastNumberRange(host: string): [number, number] | null {
  if (!/^\d{1,3}(\.\d{1,3}){3}$/.test(host)) return null;
  return [host.lastIndexOf('.') + 1, host.length];
}

// The address of a scanned Dahua camera's main stream.
export function dahuaAddress(user: string, password: string, ip: string): string {
  const login = user === '' ? '' : `${encodeURIComponent(user)}:${encodeURIComponent(password)}@`;
  return `rtsp://${login}${ip}:554/cam/realmonitor?channel=1&subtype=0`;
}

export interface WebcamEntry {
  name: string;
  value: string;
  thumbnailUrl: string;
  isBusy: boolean;
  exists: boolean;
}

// Webcams not added yet first, otherwise in the program's order.
export function webcamsInOrder(webcams: WebcamEntry[]): WebcamEntry[] {
  return [...webcams.filter((w) => !w.exists), ...webcams.filter((w) => w.exists)];
}

export interface DahuaDevice {
  ip: string;
  mac: string;
  serialNumber: string;
  service: string;
  exists: boolean;
}

// Devices are known by their address; those already added cannot be chosen.
export function selectableIps(devices: DahuaDevice[]): string[] {
  return devices.filter((device) => !device.exists).map((device) => device.ip);
}

export function toggleDevice(selected: ReadonlySet<string>, device: DahuaDevice): Set<string> {
  const next = new Set(selected);
  if (device.exists) return next;
  if (next.has(device.ip)) next.delete(device.ip);
  else next.add(device.ip);
  return next;
}

export function allSelected(selected: ReadonlySet<string>, devices: DahuaDevice[]): boolean {
  const ips = selectableIps(devices);
  return ips.length > 0 && ips.every((ip) => selected.has(ip));
}

// "Select all": every device not yet added, or none when they all are.
export function selectAllDevices(selected: ReadonlySet<string>, devices: DahuaDevice[]): Set<string> {
  return allSelected(selected, devices) ? new Set() : new Set(selectableIps(devices));
}

export interface BatchResult {
  ip: string;
  status: 'success' | 'error';
  message: string;
  errorKind: 'connection' | '';
  camera?: Camera;
}

// Successes first, then other errors, then connection errors; each group in scan order.
export function orderBatchResults(results: BatchResult[], scanOrder: string[]): BatchResult[] {
  const group = (result: BatchResult) => (result.status === 'success' ? 0 : result.errorKind === 'connection' ? 2 : 1);
  const place = (result: BatchResult) => scanOrder.indexOf(result.ip);
  return [...results].sort((a, b) => group(a) - group(b) || place(a) - place(b));
}

// Any RTSP address inside a text (a program's message) with its password hidden.
export function maskAddresses(text: string): string {
  return text.replace(/(rtsp:\/\/[^:@/\s]*:)[^@/\s]*@/gi, '$1***@');
}
