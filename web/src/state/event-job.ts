// Event jobs as the program reports them (list-active and the hub's
// "location/event/job/update"), keyed by proof identifier.

export interface EventJob {
  proofId: string;
  locationId: string;
  cameraId?: string;
  code?: string;
  status?: string;
  startTime?: string;
  endTime?: string;
  unixNano?: number;
  progress?: number;
  duration?: number;
  fileSize?: number;
  error?: string;
  [field: string]: unknown;
}

// A job the page can keep: it needs a text proof and station identifier.
export function asEventJob(value: unknown): EventJob | null {
  if (value === null || typeof value !== 'object') return null;
  const job = value as Record<string, unknown>;
  if (typeof job.proofId !== 'string' || typeof job.locationId !== 'string') return null;
  return job as EventJob;
}

export function jobsFromList(list: unknown): Map<string, EventJob> {
  const jobs = new Map<string, EventJob>();
  if (!Array.isArray(list)) return jobs;
  for (const entry of list) {
    const job = asEventJob(entry);
    if (job) jobs.set(job.proofId, job);
  }
  return jobs;
}

// Each station's running recording: its newest job still "RECORDING".
export function runningRecordings(jobs: Iterable<EventJob>): Map<string, EventJob> {
  const newest = new Map<string, EventJob>();
  for (const job of jobs) {
    if (job.status !== 'RECORDING') continue;
    const found = newest.get(job.locationId);
    if (!found || (job.unixNano ?? 0) > (found.unixNano ?? 0)) newest.set(job.locationId, job);
  }
  return newest;
}

export function runningRecording(jobs: Iterable<EventJob>, stationId: string): EventJob | null {
  return runningRecordings(jobs).get(stationId) ?? null;
}
