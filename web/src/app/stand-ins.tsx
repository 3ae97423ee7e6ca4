// Small stand-ins for the side-panel screens and the settings dialog, shown
// until the full screens register themselves (extension-points.ts).

import { useEffect, useState } from 'preact/hooks';
import { loadCameras, camerasStore } from '../cameras/camera-list';
import { useStore } from '../core/store';
import { useT } from '../i18n/language';
import { jobsStore } from '../jobs/jobs-store';
import { orderStore } from '../order/order-store';
import { Modal } from '../ui/Modal';
import type { CameraPickerProps, SettingsDialogProps } from './extension-points';
import { LanguagePicker, ThemePicker } from './Preferences';
import { logIn, logOut, sessionStore } from './session';
import { CameraThumbnail } from '../board/CameraThumbnail';

export function OrderPanelStandIn() {
  const order = useStore(orderStore);
  const t = useT();
  const title =
    order.status === 'loading'
      ? t('orderLoading')
      : order.status === 'not_found'
        ? t('orderNotFound')
        : order.status === 'error'
          ? t('orderLookupError')
          : order.status === 'found'
            ? String(order.order?.orderSn ?? order.order?.id ?? '')
            : t('orderIdle');
  return (
    <div class="panel-stand-in" data-testid="order-panel">
      <strong>{title}</strong>
      {order.scanCode !== '' && <span class="muted">{order.scanCode}</span>}
    </div>
  );
}

export function JobListStandIn() {
  const jobs = useStore(jobsStore);
  const t = useT();
  return (
    <div class="panel-stand-in" data-testid="job-list">
      {jobs.loading && !jobs.loaded ? t('loadingProofJobs') : jobs.jobs.size === 0 ? t('empty') : `${jobs.jobs.size}`}
    </div>
  );
}

export function AccountFooterStandIn() {
  const session = useStore(sessionStore);
  const t = useT();
  return (
    <div class="account-footer" data-testid="account-footer">
      {session.status === 'signedIn' ? (
        <button type="button" class="link-button" onClick={() => void logOut()}>
          {`${t('logout')} - ${session.label}`}
        </button>
      ) : (
        <button type="button" class="link-button" onClick={() => void logIn()}>
          {t('login')}
        </button>
      )}
    </div>
  );
}

export function SettingsStandIn(props: SettingsDialogProps) {
  const t = useT();
  return (
    <Modal title={t('generalSettings')} onClose={props.onClose}>
      <div class="row gap">
        <ThemePicker />
        <LanguagePicker />
      </div>
      <div class="modal-actions">
        <button type="button" class="button" onClick={props.onClose}>
          {t('close')}
        </button>
      </div>
    </Modal>
  );
}

// The camera choice of a station card: every camera with its thumbnail;
// the selected one can be unselected.
export function CameraPickerStandIn(props: CameraPickerProps) {
  const t = useT();
  const cameras = useStore(camerasStore);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    void loadCameras().then((result) => setFailed(result.ok ? null : result.message || t('cameraLoadFailed')));
  }, []);
  const role = props.role === 'main' ? t('panoramicCameraTitleRole') : t('trackingCameraTitleRole');
  const title = `${t('chooseCameraTitlePrefix')} ${role}`;
  return (
    <Modal title={title} onClose={props.onClose} wide label={title}>
      <p class="modal-text">{t('chooseCameraDialogDescription')}</p>
      {failed !== null && <p class="error-text">{failed}</p>}
      {cameras.size === 0 && failed === null && <p class="muted">{t('noCameras')}</p>}
      <div class="picker-grid">
        {[...cameras.values()].map((camera) => {
          const selected = camera.id === props.selectedId;
          return (
            <div key={camera.id} class={selected ? 'picker-tile selected' : 'picker-tile'} data-testid="picker-tile">
              <CameraThumbnail cameraId={camera.id} />
              <div class="picker-name">{camera.name || camera.id}</div>
              <div class="muted small">{camera.id}</div>
              <button type="button" class="button small" onClick={() => props.onPick(selected ? '' : camera.id)}>
                {selected ? t('unselect') : t('selectCamera')}
              </button>
            </div>
          );
        })}
      </div>
    </Modal>
  );
}
