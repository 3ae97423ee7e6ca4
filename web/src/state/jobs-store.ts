// The job list of the page, by proof identifier.

import { api } from '../core/api';
import { Store } from '../core/store';
import { jobsFromList, runningRecordings, type EventJob } from './event-job';

export interface JobsState {
  loading: boolean;
  loaded: boolean;
  jobs: Map<string, EventJob>;
}

export const jobsStore = new Store<JobsState>({ loading: false, loaded: false, jobs: new Map() });

// The updates that came while a list was on its way, one record per load.
const loadsUnderWay = new Set<Map<string, EventJob>>();

// Reads the program's jobs; the list replaces what the page held (after a
// restart of the program, a job the page saw recording may have ended).
export async function loadJobs(): Promise<void> {
  const cameMeanwhile = new Map<string, EventJob>();
  loadsUnderWay.add(cameMeanwhile);
  jobsStore.update((state) => ({ ...state, loading: true }));
  const result = await api.get<unknown>('/api/location/event/list-active');
  loadsUnderWay.delete(cameMeanwhile);
  jobsStore.update((state) => {
    if (!result.ok) return { ...state, loading: false };
    // Updates that came while the list was on its way are newer than it.
    const jobs = jobsFromList(result.data);
    for (const [proofId, job] of cameMeanwhile) jobs.set(proofId, job);
    return { loading: false, loaded: true, jobs };
  });
}

// Every station's running recording, worked out once per job list: each
// card asks for its own on every update.
let running: { jobs: Map<string, EventJob>; byStation: Map<string, EventJob> } | null = null;

export function runningRecordingIn(jobs: Map<string, EventJob>, stationId: string): EventJob | null {
  if (running?.jobs !== jobs) running = { jobs, byStation: runningRecordings(jobs.values()) };
  return running.byStation.get(stationId) ?? null;
}

export function putJob(job: EventJob): void {
  for (const updates of loadsUnderWay) updates.set(job.proofId, job);
  jobsStore.update((state) => {
    const jobs = new Map(state.jobs);
    jobs.set(job.proofId, job);
    return { ...state, jobs };
  });
}

// Recordings show as waiting for their tail until the program reports them.
function markRecordingsEnded(which: (job: EventJob) => boolean): void {
  jobsStore.update((state) => {
    const jobs = new Map(state.jobs);
    for (const [proofId, job] of jobs) {
      if (which(job) && job.status === 'RECORDING') {
        jobs.set(proofId, { ...job, status: 'WAITING_POST_RECORD' });
      }
    }
    return { ...state, jobs };
  });
}

// After a stop, the station's recordings show as waiting for their tail
// until the program reports them.
export function markStoppedRecordings(stationId: string): void {
  markRecordingsEnded((job) => job.locationId === stationId);
}

// When the hub is back the program may have restarted, which ended every
// recording of its earlier run: until the program's list says which still
// run, none shows as recording (no REC, no stop that the program would
// refuse).
export function markRecordingsUnconfirmed(): void {
  markRecordingsEnded(() => true);
}
