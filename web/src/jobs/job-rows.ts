// The job list's rows, newest first, carried from one job list to the next.
// Most updates replace a job without moving it (same scan time, same row
// height): it then keeps its place, and the list learns which rows changed
// without sorting again, so it can leave alone the rows it does not draw.

import type { EventJob } from '../state/event-job';
import { newestFirst } from './job-format';

// Kept equal to the heights of .job-row in screens.css.
export const rowHeight = 64;
export const errorRowHeight = 80;

export const errorOf = (job: EventJob): string => (typeof job.error === 'string' ? job.error : '');

const heightOf = (job: EventJob): number => (errorOf(job) !== '' ? errorRowHeight : rowHeight);

export interface JobRows {
  jobs: Map<string, EventJob>;
  rows: EventJob[];
  // The same array while no row's height changes.
  heights: number[];
  // The indexes of the rows replaced in place since the previous rows; null
  // when the rows were laid out anew.
  changed: number[] | null;
  // The job list's own order, and each job's row.
  order: string[];
  rowOf: Map<string, number>;
}

function laidOut(jobs: Map<string, EventJob>): JobRows {
  const rows = newestFirst(jobs.values());
  return {
    jobs,
    rows,
    heights: rows.map(heightOf),
    changed: null,
    order: [...jobs.keys()],
    rowOf: new Map(rows.map((job, index) => [job.proofId, index])),
  };
}

export function nextJobRows(previous: JobRows | null, jobs: Map<string, EventJob>): JobRows {
  if (previous === null || previous.order.length !== jobs.size) return laidOut(jobs);
  let rows = previous.rows;
  const changed: number[] = [];
  let at = 0;
  // Ties in scan time keep the job list's order, so that order must hold too.
  for (const [proofId, job] of jobs) {
    if (proofId !== previous.order[at++]) return laidOut(jobs);
    const index = previous.rowOf.get(proofId) as number;
    const before = rows[index];
    if (job === before) continue;
    if ((job.unixNano ?? 0) !== (before.unixNano ?? 0) || heightOf(job) !== previous.heights[index]) return laidOut(jobs);
    if (rows === previous.rows) rows = rows.slice();
    rows[index] = job;
    changed.push(index);
  }
  return { ...previous, jobs, rows, changed };
}

// Whether rows [first, end) differ between the previous rows and these.
export function changedWithin(rows: JobRows, first: number, end: number): boolean {
  return rows.changed === null || rows.changed.some((index) => index >= first && index < end);
}
