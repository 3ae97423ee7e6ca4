// The page once the tools are ready: toolbar, the board and the side panel
// (order panel over job list) with their splitters.

import { useRef, useState } from 'preact/hooks';
import { Board } from '../board/Board';
import { boardStore } from '../state/station-store';
import { useSelected, useStore } from '../core/store';
import { useT } from '../i18n/language';
import { screens, settingsRequestStore } from '../core/extension-points';
import { dragSplitters, saveSplitters, splitterStore } from './splitters';
import { Toolbar } from './Toolbar';

type Axis = 'vertical' | 'horizontal' | 'both';

export function Shell() {
  const t = useT();
  const splitters = useStore(splitterStore);
  const stationCount = useSelected(boardStore, (state) => state.stations.length);
  const settingsTab = useStore(settingsRequestStore);
  const [boardOnly, setBoardOnly] = useState(false);
  const pageRef = useRef<HTMLDivElement>(null);
  const sideRef = useRef<HTMLDivElement>(null);

  const startDrag = (axis: Axis) => (event: PointerEvent) => {
    event.preventDefault();
    const before = splitterStore.get();
    const onMove = (move: PointerEvent) => {
      const page = pageRef.current?.getBoundingClientRect();
      const side = sideRef.current?.getBoundingClientRect();
      if (axis !== 'horizontal' && page) dragSplitters({ vertical: ((move.clientX - page.left) / page.width) * 100 });
      if (axis !== 'vertical' && side) dragSplitters({ horizontal: ((move.clientY - side.top) / side.height) * 100 });
    };
    const onUp = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      void saveSplitters(before);
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
  };

  const { orderPanel: OrderPanel, jobList: JobList, accountFooter: AccountFooter, settingsDialog: SettingsDialog } = screens;
  const showSide = !boardOnly;

  return (
    <div class="shell">
      <Toolbar stationCount={stationCount} boardOnly={boardOnly} onToggleBoardOnly={() => setBoardOnly(!boardOnly)} />
      <div class="page" ref={pageRef}>
        <main class="board-area" style={{ width: showSide ? `${splitters.vertical}%` : '100%' }}>
          <Board />
        </main>
        {showSide && (
          <>
            <div class="splitter vertical" role="separator" aria-label={t('resizeMainPanels')} onPointerDown={startDrag('vertical')} />
            <aside class="side-panel" ref={sideRef}>
              <section class="order-area" style={{ height: `${splitters.horizontal}%` }}>
                {OrderPanel && <OrderPanel />}
              </section>
              <div class="splitter horizontal" role="separator" aria-label={t('resizeOrderPanels')} onPointerDown={startDrag('horizontal')}>
                <span class="splitter-cross" onPointerDown={(event) => (event.stopPropagation(), startDrag('both')(event))} />
              </div>
              <section class="jobs-area">{JobList && <JobList />}</section>
              {AccountFooter && <AccountFooter />}
            </aside>
          </>
        )}
      </div>
      {settingsTab && SettingsDialog && <SettingsDialog tab={settingsTab} onClose={() => settingsRequestStore.set(null)} />}
    </div>
  );
}
