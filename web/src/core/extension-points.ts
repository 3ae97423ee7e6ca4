// Where the screens beside the board plug into the page. Each screen
// registers itself with registerScreens() (called from main.tsx before the
// page renders); an empty slot shows nothing:
//
//   orderPanel      top of the side panel; reads orderStore / stationFilterStore
//   jobList         bottom of the side panel; reads jobsStore
//   accountFooter   under the job list: account label, log in / log out
//   settingsDialog  opened by openSettings(tab) from the toolbar and the cards
//   cameraPicker    opened by a station card for its main or tracking camera

import type { ComponentType } from 'preact';
import { Store } from './store';

export type SettingsTab = 'storage' | 'automation' | 'recording' | 'qrStop';

export interface SettingsDialogProps {
  tab: SettingsTab;
  onClose: () => void;
}

export interface CameraPickerProps {
  role: 'main' | 'tracking';
  // The camera now in that role ("" for none).
  selectedId: string;
  // A camera identifier, or "" to clear the role.
  onPick: (cameraId: string) => void;
  onClose: () => void;
}

export interface Screens {
  orderPanel: ComponentType | null;
  jobList: ComponentType | null;
  accountFooter: ComponentType | null;
  settingsDialog: ComponentType<SettingsDialogProps> | null;
  cameraPicker: ComponentType<CameraPickerProps> | null;
}

export const screens: Screens = {
  orderPanel: null,
  jobList: null,
  accountFooter: null,
  settingsDialog: null,
  cameraPicker: null,
};

export function registerScreens(more: Partial<Screens>): void {
  Object.assign(screens, more);
}

export const settingsRequestStore = new Store<SettingsTab | null>(null);

export function openSettings(tab: SettingsTab = 'storage'): void {
  settingsRequestStore.set(tab);
}
