// Where the screens beside the board, and the pieces one feature shows inside
// another's, plug into the page: features never import each other. Each one
// registers itself with registerScreens() (called from main.tsx before the
// page renders); an empty slot shows nothing:
//
//   orderPanel       top of the side panel; reads orderStore / stationFilterStore
//   jobList          bottom of the side panel; reads jobsStore
//   accountFooter    under the job list: account label, log in / log out
//   settingsDialog   opened by openSettings(tab) from the toolbar and the cards
//   cameraPicker     opened by a station card for its main or tracking camera
//   liveVideo        a camera's live view in a station card
//   cameraThumbnail  a camera's still picture, in a card and in the camera picker
//   codeCard         a command code to print, in the command code dialog and
//                    the settings' stop code tab

import type { ComponentChildren, ComponentType } from 'preact';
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

export type LivePhase = 'connecting' | 'playing' | 'failed';

export interface LiveVideoProps {
  cameraId: string;
  cameraType: string;
  mainAddress: string;
  subAddress: string;
  // null until the camera list tells; the view waits for it.
  hasSubStream: boolean | null;
  fullscreen?: boolean;
  showOverlay?: boolean;
  onPhase?: (phase: LivePhase) => void;
  onStopConnecting?: () => void;
  onVideoSize?: (size: { width: number; height: number }) => void;
  children?: ComponentChildren;
}

export interface CameraThumbnailProps {
  cameraId: string;
}

export interface CodeCardProps {
  code: string;
  title: string;
  description: string;
  // The sound the program plays for the code, which the operator may record anew.
  sound?: string;
}

export interface Screens {
  orderPanel: ComponentType | null;
  jobList: ComponentType | null;
  accountFooter: ComponentType | null;
  settingsDialog: ComponentType<SettingsDialogProps> | null;
  cameraPicker: ComponentType<CameraPickerProps> | null;
  liveVideo: ComponentType<LiveVideoProps> | null;
  cameraThumbnail: ComponentType<CameraThumbnailProps> | null;
  codeCard: ComponentType<CodeCardProps> | null;
}

export const screens: Screens = {
  orderPanel: null,
  jobList: null,
  accountFooter: null,
  settingsDialog: null,
  cameraPicker: null,
  liveVideo: null,
  cameraThumbnail: null,
  codeCard: null,
};

export function registerScreens(more: Partial<Screens>): void {
  Object.assign(screens, more);
}

export const settingsRequestStore = new Store<SettingsTab | null>(null);

export function openSettings(tab: SettingsTab = 'storage'): void {
  settingsRequestStore.set(tab);
}
