import { notify } from '../core/notices';
import { t } from '../i18n/language';
import { askConfirmation } from '../ui/confirm';
import { maxStations } from '../state/station';
import { canAddStation, nextDraftName } from '../state/station-list';
import { addDraft, boardStore } from '../state/station-store';

// The toolbar's "add station": a warning at the limit, else a confirmation
// naming the new draft.
export async function requestAddStation(): Promise<void> {
  const count = boardStore.get().stations.length;
  if (!canAddStation(count)) {
    notify.info(t('stationLimitReached', { max: maxStations }));
    return;
  }
  const yes = await askConfirmation(
    t('addStationConfirmTitle'),
    t('addStationConfirmDescription', { name: nextDraftName(count) }),
    t('addStation'),
  );
  if (yes) addDraft();
}
