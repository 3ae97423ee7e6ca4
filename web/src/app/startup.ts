// The page's start, in order: theme and language, then the tools check (with
// the sign-in check beside it); only when the tools are ready do the
// stations, jobs and splitters load, the auto-start stations activate, the
// dashboard hear that the page is ready, and the hub listening begin. Each
// time the hub comes back, the page reads again what the program holds.

import { api } from '../core/api';
import { hub } from '../hub/hub-client';
import { isLanguage } from '../i18n/catalogue';
import { initLanguage, languageStore, setLanguage } from '../i18n/language';
import { putJob, loadJobs, markRecordingsUnconfirmed } from '../state/jobs-store';
import { applyOrderMessage, showOrderLoading } from '../order/order-store';
import { recordSighting } from '../board/code-sightings';
import { loadCameras } from '../state/camera-list';
import {
  activateWithNotice,
  autoStartStations,
  loadStations,
  setPreviewScanMode,
  setStationActive,
  stationNameOf,
} from '../state/station-store';
import { config } from '../core/config';
import { dispatchHubMessage, orchestratorNotice } from './hub-messages';
import { showNotice } from '../core/notices';
import { watchProgramLink } from './program-link';
import { isFramed, readSession } from '../state/session';
import { applySavedSplitters } from './splitters';
import { initTheme } from '../ui/theme';
import { runToolsCheck } from './tools-check';
import { checkForUpdate } from '../update/update-store';

async function applySettingsLanguage(): Promise<void> {
  const result = await api.get<{ language?: unknown }>('/api/config/settings');
  const language = result.ok ? result.data?.language : undefined;
  if (isLanguage(language) && language !== languageStore.get()) setLanguage(language);
}

async function readSplitters(): Promise<void> {
  const result = await api.get<Record<string, unknown>>('/api/config/settings');
  if (result.ok) applySavedSplitters(result.data ?? {});
}

let readySent = false;

function tellDashboardReady(): void {
  if (readySent || !isFramed()) return;
  if (new URLSearchParams(window.location.search).get('embedded') !== '1') return;
  readySent = true;
  window.parent.postMessage({ type: 'LOCAL_APP_READY' }, config.dashboardOrigin);
}

function listenToHub(): void {
  hub.listen((message) =>
    dispatchHubMessage(message, {
      jobUpdate(job) {
        putJob(job);
        if (job.status === 'RECORDING' && typeof job.code === 'string' && job.code !== '') {
          showOrderLoading(job.code, job.locationId);
        }
      },
      orderUpdate: applyOrderMessage,
      stationStatus: setStationActive,
      stationsChanged: () => void loadStations(true),
      scanMode: setPreviewScanMode,
      orchestratorError(stationId, error, code) {
        const notice = orchestratorNotice(languageStore.get(), stationId, stationNameOf(stationId), error, code);
        showNotice(notice.text, { kind: 'error', key: notice.key, durationMs: 10000, detail: notice.detail });
      },
      codeSeen: recordSighting,
    }),
  );
}

// While the hub was away the program may have restarted (which leaves every
// station inactive and ends its recordings) and its pushes were missed: the
// page takes what the program holds now, keeping its unsaved drafts. Its
// recordings stop showing as running at once, not when the list comes.
function reloadWhatTheProgramHolds(): void {
  void loadStations(true);
  void readSession();
  markRecordingsUnconfirmed();
  void loadJobs();
}

async function autoStart(): Promise<void> {
  void loadCameras();
  const loaded = await loadStations();
  if (!loaded.ok) return;
  for (const station of autoStartStations(loaded.data)) void activateWithNotice(station, true);
}

export async function startPage(): Promise<void> {
  initTheme();
  initLanguage();
  void applySettingsLanguage();
  void readSession();
  void checkForUpdate();
  const tools = await runToolsCheck();
  tellDashboardReady();
  if (tools.phase !== 'ok') return;
  void autoStart();
  void loadJobs();
  void readSplitters();
  watchProgramLink();
  hub.onReconnected(reloadWhatTheProgramHolds);
  listenToHub();
}
