// What the station settings dialog saves: only the fields that changed.

import type { Station } from '../state/station';

export const settingsFields = ['feAutoStart', 'employee', 'startSound', 'endSound', 'audioDevice', 'audioSourceId', 'barcodeDeviceId'] as const;

export type SettingsField = (typeof settingsFields)[number];
export type SettingsValues = Pick<Station, SettingsField>;

export function settingsValues(station: Station): SettingsValues {
  const values = {} as Record<SettingsField, unknown>;
  for (const field of settingsFields) values[field] = station[field];
  return values as SettingsValues;
}

export function changedSettings(before: SettingsValues, after: SettingsValues): Partial<SettingsValues> {
  const changed: Partial<Record<SettingsField, unknown>> = {};
  for (const field of settingsFields) {
    if (before[field] !== after[field]) changed[field] = after[field];
  }
  return changed as Partial<SettingsValues>;
}

// Changes that an active station takes only after a deactivation.
export function needsDeactivation(changed: Partial<SettingsValues>): boolean {
  return 'audioSourceId' in changed || 'barcodeDeviceId' in changed;
}
