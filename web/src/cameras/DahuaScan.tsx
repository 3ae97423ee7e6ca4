// Dahua cameras found on the local network, added in one batch with one
// login. Devices already added cannot be chosen; the others start chosen.
// A remembered password lives in this page's memory only, never in storage.

import { useState } from 'preact/hooks';
import { failureText } from '../core/api';
import { useT } from '../i18n/language';
import { Icon } from '../ui/Icon';
import { addScannedCameras, scanDahua } from './camera-actions';
import { allSelected, selectAllDevices, selectableIps, toggleDevice, type BatchResult, type DahuaDevice } from './camera-rules';

let rememberedPassword = '';

export function DahuaScan(props: { onDone: (results: BatchResult[], scanOrder: string[]) => void }) {
  const t = useT();
  const [devices, setDevices] = useState<DahuaDevice[] | null>(null);
  const [scanning, setScanning] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [user, setUser] = useState('admin');
  const [password, setPassword] = useState(rememberedPassword);
  const [showPassword, setShowPassword] = useState(false);
  const [remember, setRemember] = useState(true);
  const [adding, setAdding] = useState(false);

  const scan = async () => {
    setScanning(true);
    setFailed(null);
    const result = await scanDahua();
    setScanning(false);
    if (!result.ok) {
      setFailed(failureText(result, t('cameraScanFailed')));
      return;
    }
    setDevices(result.data);
    setSelected(new Set(selectableIps(result.data)));
  };

  const addSelected = async () => {
    if (!devices) return;
    rememberedPassword = remember ? password : '';
    setAdding(true);
    const chosen = devices.filter((device) => selected.has(device.ip) && !device.exists);
    const results = await addScannedCameras(chosen, user.trim(), password);
    setAdding(false);
    props.onDone(results, devices.map((device) => device.ip));
  };

  return (
    <div class="dahua-scan" data-testid="dahua-scan">
      <button type="button" class="button" disabled={scanning || adding} data-testid="start-scan" onClick={() => void scan()}>
        {scanning ? t('scanningCameras') : t('startCameraScan')}
      </button>
      {failed !== null && <p class="error-text">{failed}</p>}
      {devices !== null && devices.length === 0 && <p class="muted">{t('noScannedCameras')}</p>}
      {devices !== null && devices.length > 0 && (
        <>
          <div class="row gap">
            <strong class="small">{`${t('foundCameraIps')} (${devices.length})`}</strong>
            <span class="spacer" />
            <label class="switch-row small">
              <input type="checkbox" checked={allSelected(selected, devices)} data-testid="select-all" onChange={() => setSelected(selectAllDevices(selected, devices))} />
              <span>{t('selectAll')}</span>
            </label>
          </div>
          <table class="device-table small">
            <thead>
              <tr>
                <th />
                <th>{t('cameraIp')}</th>
                <th>{t('cameraMac')}</th>
                <th>{t('cameraService')}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {devices.map((device) => (
                <tr key={device.ip} data-testid="scanned-device" data-ip={device.ip}>
                  <td>
                    <input type="checkbox" disabled={device.exists} checked={!device.exists && selected.has(device.ip)} aria-label={device.ip} onChange={() => setSelected(toggleDevice(selected, device))} />
                  </td>
                  <td>{device.ip}</td>
                  <td>{device.mac || '-'}</td>
                  <td>{device.service || '-'}</td>
                  <td>{device.exists && <span class="badge-soft">{t('cameraBatchAdded')}</span>}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
      {devices !== null && selected.size > 0 && (
        <form
          class="login-form"
          autocomplete="off"
          onSubmit={(event) => {
            event.preventDefault();
            void addSelected();
          }}
        >
          <label class="field">
            <span>{t('username')}</span>
            <input class="input" value={user} autocomplete="off" data-testid="dahua-user" onInput={(e) => setUser((e.currentTarget as HTMLInputElement).value)} />
          </label>
          <label class="field">
            <span>{`${t('password')} (${[...password].length})`}</span>
            <span class="row gap">
              <input
                class="input"
                type={showPassword ? 'text' : 'password'}
                value={password}
                autocomplete="off"
                data-testid="dahua-password"
                onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)}
              />
              <button type="button" class="icon-button" aria-pressed={showPassword} aria-label={t('password')} onClick={() => setShowPassword(!showPassword)}>
                <Icon name={showPassword ? 'eye-off' : 'eye'} />
              </button>
            </span>
          </label>
          <label class="switch-row small">
            <input
              type="checkbox"
              checked={remember}
              data-testid="remember-password"
              onChange={(e) => {
                const on = (e.currentTarget as HTMLInputElement).checked;
                setRemember(on);
                if (!on) rememberedPassword = '';
              }}
            />
            <span>{t('rememberPassword')}</span>
          </label>
          <div class="modal-actions">
            <button type="submit" class="button primary" disabled={adding} data-testid="login-and-add">
              {adding ? t('loggingInCameras') : t('loginAndAddCamera')}
            </button>
          </div>
        </form>
      )}
    </div>
  );
}
