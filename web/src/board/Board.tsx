// The board of station cards: 1 to 4 columns, one card maximised on demand,
// cards reordered by dragging their handle or with the arrow keys on it.

import { useRef, useState } from 'preact/hooks';
import { useStore } from '../core/store';
import { useT } from '../i18n/language';
import { Icon } from '../ui/Icon';
import { columnsFor } from '../state/station-list';
import { boardStore, reorderStations } from '../state/station-store';
import { StationCard } from './StationCard';

export const dragThresholdPx = 8;

function DragHandle(props: { index: number; count: number; onDragStart: (event: PointerEvent) => void }) {
  const t = useT();
  return (
    <button
      type="button"
      class="drag-handle"
      title={t('locationDragHandle')}
      aria-label={t('locationDragHandle')}
      data-testid="drag-handle"
      onPointerDown={props.onDragStart}
      onKeyDown={(event) => {
        const back = event.key === 'ArrowLeft' || event.key === 'ArrowUp';
        const forward = event.key === 'ArrowRight' || event.key === 'ArrowDown';
        if (!back && !forward) return;
        event.preventDefault();
        const to = props.index + (back ? -1 : 1);
        if (to >= 0 && to < props.count) void reorderStations(props.index, to);
      }}
    >
      <Icon name="drag-handle" />
    </button>
  );
}

export function Board() {
  const t = useT();
  const board = useStore(boardStore);
  const [maximised, setMaximised] = useState<string | null>(null);
  const gridRef = useRef<HTMLDivElement>(null);
  const stations = board.stations.filter((s) => !s.isHidden);
  const shown = maximised && stations.some((s) => s.id === maximised) ? stations.filter((s) => s.id === maximised) : stations;

  // A drag begins after 8 px of movement; the card lands where the pointer is released.
  const startDrag = (from: number) => (event: PointerEvent) => {
    const startX = event.clientX;
    const startY = event.clientY;
    let dragging = false;
    const onMove = (move: PointerEvent) => {
      if (!dragging && Math.hypot(move.clientX - startX, move.clientY - startY) >= dragThresholdPx) dragging = true;
    };
    const onUp = (up: PointerEvent) => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      if (!dragging || !gridRef.current) return;
      const cards = [...gridRef.current.querySelectorAll<HTMLElement>('[data-testid="station-card"]')];
      const target = cards.find((card) => {
        const box = card.getBoundingClientRect();
        return up.clientX >= box.left && up.clientX <= box.right && up.clientY >= box.top && up.clientY <= box.bottom;
      });
      const to = boardStore.get().stations.findIndex((s) => s.id === target?.dataset.stationId);
      if (to >= 0 && to !== from) void reorderStations(from, to);
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
  };

  if (!board.loaded && board.loading) return <div class="board-message">{t('loadingLocations')}</div>;
  if (!board.loaded && board.error) return <div class="board-message error-text">{board.error}</div>;
  if (board.loaded && stations.length === 0) return <div class="board-message">{t('noLocations')}</div>;
  return (
    <div class="board" ref={gridRef} style={{ gridTemplateColumns: `repeat(${columnsFor(shown.length)}, minmax(0, 1fr))` }} data-testid="board">
      {shown.map((station) => {
        const index = board.stations.indexOf(station);
        return (
          <StationCard
            key={station.id}
            station={station}
            stationCount={stations.length}
            maximised={maximised === station.id}
            hiddenCount={stations.length - 1}
            onToggleMaximise={() => setMaximised(maximised === station.id ? null : station.id)}
            dragHandle={<DragHandle index={index} count={board.stations.length} onDragStart={startDrag(index)} />}
          />
        );
      })}
    </div>
  );
}
