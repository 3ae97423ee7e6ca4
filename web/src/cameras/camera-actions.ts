// What the camera screens ask of the program: rename, delete, add a webcam,
// check and save an RTSP address, and add scanned Dahua cameras in a batch.
// Failures come back as values for the screen to show.

import { forgetDeletedCamera } from '../state/station-store';
import { api, failureText, withQuery, type ApiResult } from '../core/api';
import { languageStore, t } from '../i18n/language';
import { forgetCameras, readCamera, updateCamera, type Camera } from '../state/camera-list';
import { dahuaAddress, maskAddresses, type BatchResult, type DahuaDevice, type WebcamEntry } from './camera-rules';

const options = () => ({ language: languageStore.get() });

function withFreshThumbnail(camera: Camera): Camera {
  return { ...camera, thumbnailUrl: `${withQuery('/api/camera/thumbnail', { id: camera.id })}&t=${Date.now()}` };
}

// A camera the program saved: shown at once, the list read again behind it.
function showSaved(data: unknown): Camera | null {
  const camera = readCamera(data);
  if (camera) updateCamera(withFreshThumbnail(camera));
  void forgetCameras();
  return camera;
}

export async function renameCamera(camera: Camera, name: string): Promise<ApiResult<unknown>> {
  const result = await api.post('/api/camera/save', { id: camera.id, name }, options());
  // The save reply leaves out the camera's stations: the new name shows at
  // once, and the list is read again behind it like after any change.
  if (result.ok) {
    updateCamera({ ...camera, name });
    void forgetCameras();
  }
  return result;
}

// Deletes with force (the operator has confirmed): the camera leaves the
// list and every station; stations left without cameras become drafts.
export async function deleteCamera(cameraId: string): Promise<ApiResult<unknown>> {
  const result = await api.get<{ deletedLocationIds?: unknown }>(withQuery('/api/camera/delete', { id: cameraId, force: true }), options());
  if (!result.ok) return result;
  const deleted = result.data?.deletedLocationIds;
  forgetDeletedCamera(cameraId, Array.isArray(deleted) ? deleted.filter((id): id is string => typeof id === 'string') : null);
  void forgetCameras();
  return result;
}

export async function addWebcam(webcam: WebcamEntry): Promise<ApiResult<Camera | null>> {
  const result = await api.post<unknown>('/api/camera/save', { name: webcam.name, type: 'webcam', mainstream: webcam.value }, options());
  return result.ok ? { ...result, data: showSaved(result.data) } : result;
}

export interface RtspCameraBody {
  id?: string;
  mainstream: string;
  substream: string;
  mac?: string;
  serialNumber?: string;
}

export async function saveRtspCamera(body: RtspCameraBody): Promise<ApiResult<Camera | null>> {
  const { id, ...rest } = body;
  const result = await api.post<unknown>('/api/camera/save', id ? { id, type: 'rtsp', ...rest } : { type: 'rtsp', ...rest }, options());
  return result.ok ? { ...result, data: showSaved(result.data) } : result;
}

export interface StreamStatus {
  isOnline: boolean;
  rtsp: string;
  thumbnailUrl: string;
}

export type HealthCheck =
  | { ok: true; compatible: boolean; message: string; main: StreamStatus; sub: StreamStatus }
  | { ok: false; message: string };

function readStatus(value: unknown): StreamStatus {
  const raw = (value !== null && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  return {
    isOnline: raw.isOnline === true,
    rtsp: typeof raw.rtsp === 'string' ? raw.rtsp : '',
    thumbnailUrl: typeof raw.thumbnailUrl === 'string' ? raw.thumbnailUrl : '',
  };
}

// The sub stream a check proposes, only when it answered: a camera saved with
// a dead sub stream would show no preview, since previews read the sub stream.
export function usableSubstream(health: { sub: StreamStatus }): string {
  return health.sub.isOnline ? health.sub.rtsp : '';
}

// The program's verdict on an RTSP address (the first result of the health route).
export async function checkRtsp(address: string): Promise<HealthCheck> {
  const result = await api.get<unknown>(withQuery('/api/camera/health', { rtsp: address }), options());
  if (!result.ok) return { ok: false, message: result.message };
  const first = (Array.isArray(result.data) ? result.data[0] : null) as Record<string, unknown> | null;
  if (!first || typeof first !== 'object') return { ok: false, message: '' };
  return {
    ok: true,
    compatible: first.isCompatible === true,
    message: typeof first.message === 'string' ? first.message : '',
    main: readStatus(first.main),
    sub: readStatus(first.sub),
  };
}

async function addScannedCamera(device: DahuaDevice, user: string, password: string): Promise<BatchResult> {
  const address = dahuaAddress(user, password, device.ip);
  const health = await checkRtsp(address);
  if (!health.ok || !health.compatible) {
    const message = health.message.trim() !== '' ? maskAddresses(health.message) : t('cameraHealthFailed');
    return { ip: device.ip, status: 'error', message, errorKind: health.ok && !health.main.isOnline ? 'connection' : '' };
  }
  const saved = await api.post<unknown>(
    '/api/camera/save',
    {
      type: 'rtsp',
      mainstream: health.main.rtsp || address,
      substream: usableSubstream(health),
      mac: device.mac,
      serialNumber: device.serialNumber,
    },
    options(),
  );
  if (!saved.ok) return { ip: device.ip, status: 'error', message: maskAddresses(failureText(saved, t('cameraSaveFailed'))), errorKind: '' };
  const camera = readCamera(saved.data);
  if (camera) updateCamera(withFreshThumbnail(camera));
  return { ip: device.ip, status: 'success', message: '', errorKind: '', camera: camera ?? undefined };
}

// Every selected device at once; one failing does not stop the others.
export async function addScannedCameras(devices: DahuaDevice[], user: string, password: string): Promise<BatchResult[]> {
  const results = await Promise.all(devices.map((device) => addScannedCamera(device, user, password)));
  void forgetCameras();
  return results;
}

export async function scanDahua(): Promise<ApiResult<DahuaDevice[]>> {
  const result = await api.get<unknown>('/api/dahua/scan', options());
  if (!result.ok) return result;
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const devices = (Array.isArray(result.data) ? result.data : [])
    .filter((d): d is Record<string, unknown> => d !== null && typeof d === 'object' && typeof d.ip === 'string' && d.ip !== '')
    .map((d) => ({ ip: d.ip as string, mac: text(d.mac), serialNumber: text(d.serialNumber), service: text(d.service), exists: d.exists === true }));
  return { ...result, data: devices };
}

export async function listWebcams(): Promise<ApiResult<{ webcams: WebcamEntry[]; message: string }>> {
  const language = languageStore.get();
  const result = await api.get<{ webcams?: unknown; message?: unknown } | null>(withQuery('/api/camera/list-webcams', { lang: language }), { language });
  if (!result.ok) return result;
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const webcams = (Array.isArray(result.data?.webcams) ? result.data.webcams : [])
    .filter((w): w is Record<string, unknown> => w !== null && typeof w === 'object' && typeof w.value === 'string')
    .map((w) => ({ name: text(w.name), value: w.value as string, thumbnailUrl: text(w.thumbnailUrl), isBusy: w.isBusy === true, exists: w.exists === true }));
  return { ...result, data: { webcams, message: text(result.data?.message) } };
}
