// The toolbar above the board: update banner, video list, add station,
// settings, the side-panel toggle and the collapse button.

import { useState } from 'preact/hooks';
import { requestAddStation } from '../board/add-station';
import { config } from '../core/config';
import { useStore } from '../core/store';
import { useT } from '../i18n/language';
import { Icon } from '../ui/Icon';
import { runUpdate, updateStore } from '../update/update-store';
import { openSettings } from '../core/extension-points';

function UpdateBanner() {
  const t = useT();
  const state = useStore(updateStore);
  if (state.phase === 'hidden') return null;
  const stepText = {
    checking: t('updateChecking'),
    downloading: t('updateDownloading'),
    restarting: t('updateRestarting'),
    failed: t('updateFailed'),
    timeout: t('updateRestartTimeout'),
    '': '',
  }[state.step];
  return (
    <div class={`update-banner ${state.phase}`} data-testid="update-banner">
      {state.phase === 'available' ? (
        <>
          <span>{t('updateAvailable', { version: state.version })}</span>
          <button type="button" class="button small primary" onClick={() => void runUpdate()}>
            {t('updateNow')}
          </button>
        </>
      ) : (
        <>
          <span>{state.message || stepText}</span>
          {state.percent !== null && state.phase === 'updating' && <span>{`${state.percent}%`}</span>}
          {state.phase === 'error' && (
            <button type="button" class="button small" onClick={() => void runUpdate()}>
              {t('updateRetry')}
            </button>
          )}
          {state.phase === 'reload' && (
            <button type="button" class="button small" onClick={() => window.location.reload()}>
              {t('reloadPage')}
            </button>
          )}
        </>
      )}
    </div>
  );
}

export function Toolbar(props: { stationCount: number; boardOnly: boolean; onToggleBoardOnly: () => void }) {
  const t = useT();
  const [collapsed, setCollapsed] = useState(false);
  if (collapsed) {
    return (
      <button type="button" class="toolbar-expand icon-button" title={t('expandToolbar')} onClick={() => setCollapsed(false)}>
        <Icon name="menu" />
      </button>
    );
  }
  return (
    <nav class="toolbar">
      <UpdateBanner />
      <span class="spacer" />
      <a class="button small" href={config.pages.proofVideos} target="_blank" rel="noopener noreferrer">
        {t('videoList')}
      </a>
      <button type="button" class="button small primary" onClick={() => void requestAddStation()} data-testid="add-station">
        {t('addStation')}
      </button>
      <button type="button" class="button small" onClick={() => openSettings('storage')}>
        {t('settings')}
      </button>
      {(props.stationCount > 1 || props.boardOnly) && (
        <button type="button" class="button small" onClick={props.onToggleBoardOnly}>
          {props.boardOnly ? t('collapseLeftPanel') : t('expandLeftPanel')}
        </button>
      )}
      <button type="button" class="icon-button" title={t('collapseToolbar')} onClick={() => setCollapsed(true)}>
        <Icon name="chevron-up" />
      </button>
    </nav>
  );
}
