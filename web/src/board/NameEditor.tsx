// The station name, edited in place (at most 15 characters).

import { useState } from 'preact/hooks';
import { notify } from '../app/notices';
import { useT } from '../i18n/language';
import { saveWithNotice } from './card-actions';
import { maxStationNameLength, type Station } from './station';
import { checkStationName } from './station-list';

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
    <span class="name-editor">
      <input
        class={error ? 'input invalid' : 'input'}
        value={typed}
        aria-label={t('stationName')}
        data-testid="station-name-input"
        autoFocus
        onInput={(event) => {
          const value = (event.currentTarget as HTMLInputElement).value;
          setTyped(value);
          setError([...value.trim()].length > maxStationNameLength ? t('stationNameTooLong', { max: maxStationNameLength }) : '');
        }}
        onKeyDown={(event) => {
          if (event.key === 'Enter') void commit();
          if (event.key === 'Escape') setEditing(false);
        }}
      />
      <button type="button" class="button small" onClick={() => void commit()} title={t('saveStationName')}>
        {t('save')}
      </button>
      {error && (
        <span class="field-error" data-testid="name-error">
          {error}
        </span>
      )}
    </span>
  );
}
