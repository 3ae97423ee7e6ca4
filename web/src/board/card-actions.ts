// What a card's controls do, with the notices the operator sees.

import { notify } from '../core/notices';
import { forgetCameras } from '../state/camera-list';
import { api, failureText, withQuery } from '../core/api';
import { t } from '../i18n/language';
import { markStoppedRecordings } from '../state/jobs-store';
import { askConfirmation } from '../ui/confirm';
import { isDraft, stationCameraIds, type ScanMode, type Station, type StationPatch, type VideoType } from '../state/station';
import { assignCamera, type CameraRole } from '../state/station-list';
import {
  deactivateStation,
  findStation,
  saveStation,
  setPreviewScanMode,
  turnIntoDraft,
  whileBusy,
} from '../state/station-store';

// An active station must be deactivated before some changes; the operator is asked first.
export async function deactivateFirst(station: Station, description: 'activeLocationCameraChangeDescription' | 'activeLocationDeleteDescription', confirmKey: 'deactivateAndUpdate' | 'deactivateAndDelete'): Promise<boolean> {
  if (!station.isActive) return true;
  const yes = await askConfirmation(t('activeLocationCameraChangeTitle'), t(description), t(confirmKey));
  if (!yes) return false;
  const result = await deactivateStation(station.id);
  if (!result.ok) {
    notify.error(failureText(result, t('stationInactiveFailed')));
    return false;
  }
  return true;
}

export async function chooseCamera(stationId: string, role: CameraRole, cameraId: string): Promise<void> {
  const station = findStation(stationId);
  if (!station) return;
  if (!(await deactivateFirst(station, 'activeLocationCameraChangeDescription', 'deactivateAndUpdate'))) return;
  const assignment = assignCamera(station, role, cameraId);
  if (assignment.cameraIds.length === 0 && !isDraft(station)) {
    const result = await turnIntoDraft(stationId, { ...assignment, previews: [] });
    if (result.ok) notify.success(t('cameraSaved'));
    else notify.error(failureText(result, t('cameraSaveFailed')));
    return;
  }
  const result = await saveStation(stationId, assignment);
  if (result.ok) notify.success(t('cameraSaved'));
  else notify.error(failureText(result, t('cameraSaveFailed')));
}

export async function saveWithNotice(stationId: string, patch: StationPatch, success: Parameters<typeof t>[0], failure: Parameters<typeof t>[0]): Promise<boolean> {
  const result = await saveStation(stationId, patch);
  if (result.ok) notify.success(t(success));
  else notify.error(failureText(result, t(failure)));
  return result.ok;
}

export function saveVideoType(stationId: string, videoType: VideoType): Promise<boolean> {
  return saveWithNotice(stationId, { videoType }, 'videoTypeSaved', 'videoTypeSaveFailed');
}

// Shown at once, restored when the program refuses.
export async function saveScanMode(cameraId: string, scanMode: ScanMode, previous: string): Promise<void> {
  setPreviewScanMode(cameraId, scanMode);
  const result = await api.post<unknown>('/api/camera/save', { id: cameraId, scanMode });
  if (!result.ok) {
    setPreviewScanMode(cameraId, previous);
    notify.error(failureText(result, t('scanModeSaveFailed')));
    return;
  }
  // The save reply leaves out the camera's stations: the list is read again.
  void forgetCameras();
  notify.success(t('scanModeSaved'));
}

export async function startRecording(station: Station, code: string): Promise<boolean> {
  const result = await api.post('/api/record/start', {
    id: code,
    locationId: station.id,
    cameraIds: stationCameraIds(station.primaryCameraId, station.qrcodeCameraId),
    videoType: station.videoType,
  });
  if (!result.ok) notify.error(failureText(result, t('manualRecordingStartFailed')));
  return result.ok;
}

export async function stopRecording(stationId: string): Promise<void> {
  const result = await whileBusy(stationId, () => api.get(withQuery('/api/record/stop', { locationId: stationId })));
  if (!result.ok) {
    notify.error(failureText(result, t('videoRecordingStopFailed')));
    return;
  }
  markStoppedRecordings(stationId);
  notify.success(t('videoRecordingStopped'));
}
