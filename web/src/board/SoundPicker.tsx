// A sound of the program, chosen from the sounds of one keyword ("loc_start",
// "loc_end") in the interface language, with preview, custom recording and
// removal of a custom sound.

import { useEffect, useState } from 'preact/hooks';
import { notify } from '../core/notices';
import { api, listOf, withQuery } from '../core/api';
import { languageStore, useT } from '../i18n/language';
import { Icon } from '../ui/Icon';
import { safeUrl } from '../ui/safe-url';
import { SoundRecorder } from './SoundRecorder';

export interface SoundItem {
  id: string;
  label: string;
  content: string;
  url: string;
  isCustom: boolean;
}

function readSounds(data: unknown): SoundItem[] {
  const list = listOf(data);
  return list
    .filter((entry): entry is Record<string, unknown> => entry !== null && typeof entry === 'object' && typeof (entry as { id?: unknown }).id === 'string')
    .map((entry) => ({
      id: entry.id as string,
      label: typeof entry.label === 'string' ? entry.label : typeof entry.name === 'string' ? entry.name : '',
      content: typeof entry.content === 'string' ? entry.content : '',
      url: typeof entry.url === 'string' ? entry.url : '',
      isCustom: entry.isCustom === true || entry.custom === true,
    }))
    .sort((a, b) => a.id.localeCompare(b.id));
}

export function matchesSound(sound: SoundItem, query: string): boolean {
  const q = query.trim().toLowerCase();
  return q === '' || [sound.id, sound.label, sound.content].some((text) => text.toLowerCase().includes(q));
}

export function SoundPicker(props: { keyword: string; value: string; onChange: (id: string) => void; label: string }) {
  const t = useT();
  const [sounds, setSounds] = useState<SoundItem[] | null>(null);
  const [query, setQuery] = useState('');
  const [recordingFor, setRecordingFor] = useState<string | null>(null);
  const load = async () => {
    const result = await api.get<unknown>(withQuery('/api/sound/list', { keyword: props.keyword, lang: languageStore.get() }));
    setSounds(result.ok ? readSounds(result.data) : []);
  };
  useEffect(() => {
    void load();
  }, [props.keyword]);
  const remove = async (id: string) => {
    const result = await api.get(withQuery('/api/sound/delete-custom', { id }));
    if (!result.ok) notify.failure(result, t('deleteCustomSound'));
    void load();
  };
  const preview = (sound: SoundItem) => {
    const address = safeUrl(sound.url);
    if (address) void new Audio(address).play().catch(() => notify.error(t('audioPlayFailed')));
  };
  return (
    <div class="sound-picker">
      <div class="row gap">
        <strong>{props.label}</strong>
        {props.value !== '' && (
          <button type="button" class="link-button" onClick={() => props.onChange('')}>
            {t('clearSoundSelection')}
          </button>
        )}
      </div>
      <input class="input" placeholder={t('searchSound')} value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
      {sounds !== null && sounds.length === 0 && <p class="muted">{t('noSounds')}</p>}
      <ul class="choice-list">
        {(sounds ?? []).filter((s) => matchesSound(s, query)).map((sound) => (
          <li key={sound.id} class={sound.id === props.value ? 'choice selected' : 'choice'}>
            <button type="button" class="choice-main" onClick={() => props.onChange(sound.id)}>
              <span>{sound.label || sound.id}</span>
              <span class="muted small">{sound.id}</span>
            </button>
            <button type="button" class="icon-button" title={t('previewSound')} onClick={() => preview(sound)}>
              <Icon name="play" />
            </button>
            {sound.isCustom ? (
              <button type="button" class="icon-button" title={t('deleteCustomSound')} onClick={() => void remove(sound.id)}>
                <Icon name="trash" />
              </button>
            ) : (
              <button type="button" class="icon-button" title={t('recordCustomSound')} onClick={() => setRecordingFor(sound.id)}>
                <Icon name="microphone" />
              </button>
            )}
          </li>
        ))}
      </ul>
      {recordingFor && (
        <SoundRecorder
          soundId={recordingFor}
          onClose={() => setRecordingFor(null)}
          onSaved={(id) => {
            setRecordingFor(null);
            props.onChange(id);
            void load();
          }}
        />
      )}
    </div>
  );
}
