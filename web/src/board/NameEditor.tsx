// The station name, edited in place (at most 15 characters).

import { useState } from 'preact/hooks';
import { notify } from '../core/notices';
import { useT } from '../i18n/language';
import { NameInput } from '../ui/NameInput';
import { saveWithNotice } from './card-actions';
import { maxStationNameLength, type Station } from '../state/station';
import { checkStationName } from '../state/station-list';

export function NameEditor(props: { station: Station; canEdit: boolean }) {
  const t = useT();
  const [editing, setEditing] = useState(false);
  const [typed, setTyped] = useState(props.station.name);
  const [error, setError] = useState('');

  const begin = () => {
    if (!props.canEdit) {
      notify.info(t('cameraRequiredBeforeEdit'));
      return;
    }
    setTyped(props.station.name);
    setError('');
    setEditing(true);
  };
  const commit = async () => {
    const check = checkStationName(typed, props.station.name, maxStationNameLength);
    if (!check.ok) {
      if (check.reason === 'tooLong') {
        setError(t('stationNameTooLong', { max: maxStationNameLength }));
        return;
      }
      setEditing(false);
      return;
    }
    if (await saveWithNotice(props.station.id, { name: check.name }, 'stationNameSaved', 'stationNameSaveFailed')) {
      setEditing(false);
    }
  };

  if (!editing) {
    return (
      <button type="button" class="station-name" title={t('editStationName')} onClick={begin} data-testid="station-name">
        {props.station.name}
      </button>
    );
  }
  return (
    <NameInput
      value={typed}
      label={t('stationName')}
      saveText={t('save')}
      saveTitle={t('saveStationName')}
      error={error}
      testId="station-name-input"
      errorTestId="name-error"
      onInput={(value) => {
        setTyped(value);
        setError([...value.trim()].length > maxStationNameLength ? t('stationNameTooLong', { max: maxStationNameLength }) : '');
      }}
      onCommit={() => void commit()}
      onCancel={() => setEditing(false)}
    />
  );
}
