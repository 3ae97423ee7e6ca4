// The settings and disk usage the dialog shows, read together when it opens.
// A change sends only its own key, then the settings are read again.

import { useEffect, useState } from 'preact/hooks';
import { notify } from '../core/notices';
import { api, failureText } from '../core/api';
import { t } from '../i18n/language';
import { readSettings, type AppSettings } from './settings-rules';

export interface DiskUsage {
  diskUsed: string;
  diskFree: string;
  percent: number;
  storagePath: string;
  hasMinSpace: boolean;
}

export function readDiskUsage(data: unknown): DiskUsage {
  const raw = (data !== null && typeof data === 'object' ? data : {}) as Record<string, unknown>;
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  return {
    diskUsed: text(raw.diskUsed),
    diskFree: text(raw.diskFree),
    percent: typeof raw.percent === 'number' && Number.isFinite(raw.percent) ? raw.percent : 0,
    storagePath: text(raw.storagePath),
    hasMinSpace: raw.hasMinSpace !== false,
  };
}

export interface SettingsData {
  settings: AppSettings | null;
  loadFailed: string | null;
  disk: DiskUsage | null;
  diskFailed: boolean;
  save: (patch: Partial<AppSettings>) => Promise<boolean>;
  reloadDisk: () => Promise<void>;
  setStoragePath: (path: string) => void;
}

export function useSettingsData(): SettingsData {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [loadFailed, setLoadFailed] = useState<string | null>(null);
  const [disk, setDisk] = useState<DiskUsage | null>(null);
  const [diskFailed, setDiskFailed] = useState(false);

  const reloadDisk = async () => {
    const result = await api.get<unknown>('/api/config/disk-usage');
    setDiskFailed(!result.ok);
    if (result.ok) setDisk(readDiskUsage(result.data));
  };

  useEffect(() => {
    void (async () => {
      const [read] = await Promise.all([api.get<unknown>('/api/config/settings'), reloadDisk()]);
      if (read.ok) setSettings(readSettings(read.data));
      else setLoadFailed(failureText(read, t('settingsLoadFailed')));
    })();
  }, []);

  const save = async (patch: Partial<AppSettings>): Promise<boolean> => {
    const result = await api.post('/api/config/settings', patch);
    if (!result.ok) {
      notify.error(failureText(result, t('settingsSaveFailed')));
      // A fresh copy renders the controls back to the values in force.
      setSettings((current) => current && { ...current });
      return false;
    }
    notify.success(t('settingsSaved'));
    const read = await api.get<unknown>('/api/config/settings');
    setSettings(read.ok ? readSettings(read.data) : (current) => (current ? { ...current, ...patch } : current));
    return true;
  };

  const setStoragePath = (path: string) => setDisk((current) => ({ ...(current ?? readDiskUsage(null)), storagePath: path }));
  return { settings, loadFailed, disk, diskFailed, save, reloadDisk, setStoragePath };
}
