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

// The station's running recording: its newest job still "RECORDING".
export function runningRecording(jobs: Iterable<EventJob>, stationId: string): EventJob | null {
  let newest: EventJob | null = null;
  for (const job of jobs) {
    if (job.locationId !== stationId || job.status !== 'RECORDING') continue;
    if (!newest || (job.unixNano ?? 0) > (newest.unixNano ?? 0)) newest = job;
  }
  return newest;
}
