// The order panel's station filter (null: every station). Its rules, free of
// the DOM, and the watch that keeps it to the stations on the board.

import { isDraft } from '../state/station';
import { boardStore } from '../state/station-store';
import { setStationFilter, stationFilterStore } from './order-store';

// Whether a station's box is ticked.
export function isFollowed(filter: string[] | null, stationId: string): boolean {
  return filter === null || filter.includes(stationId);
}

// Ticking or unticking one station's box. Unticking with no filter follows
// every other station; ticking the last missing one drops the filter;
// unticking every station leaves an empty filter, which lets all through.
export function toggleStation(filter: string[] | null, stationIds: string[], stationId: string): string[] | null {
  if (filter === null) return stationIds.filter((id) => id !== stationId);
  if (filter.includes(stationId)) return filter.filter((id) => id !== stationId);
  const next = [...filter, stationId];
  return stationIds.every((id) => next.includes(id)) ? null : next;
}

// Stations gone from the board leave the filter; the filter goes when
// nothing or everything is left of it.
export function pruneFilter(filter: string[] | null, stationIds: string[]): string[] | null {
  if (filter === null || filter.every((id) => stationIds.includes(id))) return filter;
  const kept = filter.filter((id) => stationIds.includes(id));
  return kept.length === 0 || stationIds.every((id) => kept.includes(id)) ? null : kept;
}

export function savedStationIds(): string[] {
  return boardStore.get().stations.filter((station) => !isDraft(station)).map((station) => station.id);
}

// Keeps the filter to the saved stations each time the board is loaded or changed.
export function followBoardStations(): () => void {
  return boardStore.subscribe((board) => {
    if (!board.loaded) return;
    const filter = stationFilterStore.get();
    const pruned = pruneFilter(filter, savedStationIds());
    if (pruned !== filter) setStationFilter(pruned);
  });
}
