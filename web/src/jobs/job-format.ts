// How a proof-video job reads in the job list: its status label and colour,
// its elapsed seconds, file size, upload percentage and start, free of the DOM.

import type { Language } from '../i18n/catalogue';
import type { EventJob } from '../state/event-job';

export type LabelColour = 'blue' | 'amber' | 'grey' | 'green' | 'red';

const statusLabels: Record<string, { vi: string; en: string; colour: LabelColour }> = {
  RECORDING: { vi: 'Đang ghi', en: 'Recording', colour: 'blue' },
  WAITING_POST_RECORD: { vi: 'Chờ ghi sau', en: 'Post-recording', colour: 'amber' },
  WAITING_DISK_FLUSH: { vi: 'Chờ lưu đĩa', en: 'Saving', colour: 'amber' },
  EXTRACTING: { vi: 'Đang trích xuất', en: 'Extracting', colour: 'amber' },
  UPLOADING: { vi: 'Đang tải lên', en: 'Uploading', colour: 'amber' },
  DOWNLOADING: { vi: 'Đang tải xuống', en: 'Downloading', colour: 'grey' },
  TRANSCODING: { vi: 'Đang chuyển mã', en: 'Transcoding', colour: 'grey' },
  TRANSCODED: { vi: 'Đã chuyển mã', en: 'Transcoded', colour: 'green' },
  UPLOADED: { vi: 'Đã tải lên', en: 'Uploaded', colour: 'green' },
  SUCCESS: { vi: 'Hoàn tất', en: 'Completed', colour: 'green' },
  ERROR: { vi: 'Lỗi', en: 'Error', colour: 'red' },
  CANCELLED: { vi: 'Đã hủy', en: 'Cancelled', colour: 'red' },
};

// An unknown status reads as itself with spaces for underscores, in grey.
export function jobStatusLabel(status: string | undefined, language: Language): { text: string; colour: LabelColour } {
  const known = statusLabels[status ?? ''];
  if (known) return { text: known[language], colour: known.colour };
  return { text: (status ?? '').replace(/_/g, ' '), colour: 'grey' };
}

// Newest scan first.
export function newestFirst(jobs: Iterable<EventJob>): EventJob[] {
  return [...jobs].sort((a, b) => (b.unixNano ?? 0) - (a.unixNano ?? 0));
}

function timeOf(text: string | undefined): number | null {
  if (!text) return null;
  const at = Date.parse(text);
  // The program writes the zero time as year 1 for a job that has not ended.
  return Number.isFinite(at) && at > 0 ? at : null;
}

// Seconds the row shows: the clip's duration once known; the running time
// while recording; else the span from start to end.
export function elapsedSeconds(job: EventJob, now: number): number {
  if (typeof job.duration === 'number' && job.duration > 0) return Math.round(job.duration);
  const start = timeOf(job.startTime);
  if (start === null) return 0;
  if (job.status === 'RECORDING') return Math.max(0, Math.floor((now - start) / 1000));
  const end = timeOf(job.endTime);
  return end === null ? 0 : Math.max(0, Math.floor((end - start) / 1000));
}

// "" for no size; whole bytes below 1 KB, else KB or MB with one decimal.
export function formatFileSize(bytes: number | undefined): string {
  if (typeof bytes !== 'number' || !(bytes > 0)) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// The upload's percentage, only while it is on its way.
export function uploadPercent(job: EventJob): number | null {
  const progress = job.progress;
  if (job.status !== 'UPLOADING' || typeof progress !== 'number' || !(progress > 0 && progress < 100)) return null;
  return Math.round(progress);
}

const two = (n: number) => String(n).padStart(2, '0');

// The start as "HH:mm:ss" and "dd/MM/yyyy" in local time; "" when unknown.
export function startParts(startTime: string | undefined): { time: string; date: string } {
  const start = timeOf(startTime);
  if (start === null) return { time: '', date: '' };
  const at = new Date(start);
  return {
    time: `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`,
    date: `${two(at.getDate())}/${two(at.getMonth() + 1)}/${at.getFullYear()}`,
  };
}
