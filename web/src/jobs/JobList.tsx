// The list of proof-video jobs under the order panel, newest first. It may
// hold thousands of jobs, so only the rows in view are drawn (each row's
// height is fixed by whether it shows an error); a row renders again only
// when its job, place or station changes, and the running time of a
// recording ticks on its own, so the clock touches only those rows. A job
// updated out of view costs no render at all: the rows drawn around the view
// take it in with the next render, which a scroll brings.

import { Component } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { boardStore } from '../state/station-store';
import { useSelected, useStore } from '../core/store';
import { translate, type Language } from '../i18n/catalogue';
import { failureWords } from '../i18n/failure-kinds';
import { languageStore } from '../i18n/language';
import { CopyButton } from '../ui/CopyButton';
import { Icon } from '../ui/Icon';
import { Modal } from '../ui/Modal';
import { onSecondTick } from '../ui/ticker';
import { useVirtualRows } from '../ui/virtual-rows';
import type { EventJob } from '../state/event-job';
import { minutesAndSeconds } from '../ui/duration-text';
import { elapsedSeconds, formatFileSize, jobStatusLabel, startParts, uploadPercent } from './job-format';
import { changedWithin, errorOf, nextJobRows, type JobRows } from './job-rows';
import { jobsStore, type JobsState } from '../state/jobs-store';

// A recording's running time. Rows in view count it up every second by
// changing their text in place: with a few thousand jobs on the page, the
// clock costs no render at all.
function RunningTime(props: { job: EventJob; ticking: boolean }) {
  const ref = useRef<HTMLSpanElement>(null);
  const { job, ticking } = props;
  useEffect(() => {
    if (!ticking) return;
    return onSecondTick((now) => {
      const text = ref.current?.firstChild;
      const shown = minutesAndSeconds(elapsedSeconds(job, now));
      if (text instanceof Text && text.data !== shown) text.data = shown;
    });
  }, [job, ticking]);
  return (
    <span ref={ref} class="job-time running" data-testid="job-elapsed">
      {minutesAndSeconds(elapsedSeconds(job, Date.now()))}
    </span>
  );
}

interface RowProps {
  job: EventJob;
  number: number;
  top: number;
  // In view: its running time counts.
  ticking: boolean;
  stationName: string;
  language: Language;
  // Shows the whole error (a row is too small for it).
  onExpand: (job: EventJob) => void;
}

class JobRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    const now = this.props;
    return (
      next.job !== now.job ||
      next.number !== now.number ||
      next.top !== now.top ||
      next.ticking !== now.ticking ||
      next.stationName !== now.stationName ||
      next.language !== now.language
    );
  }

  render() {
    const { job, number, top, ticking, stationName, language } = this.props;
    const t = (key: Parameters<typeof translate>[1]) => translate(language, key);
    const label = jobStatusLabel(job.status, language);
    const size = formatFileSize(job.fileSize);
    const percent = uploadPercent(job);
    const start = startParts(job.startTime);
    const error = errorOf(job);
    const errorWords = failureWords(language, error);
    return (
      <li class={error !== '' ? 'job-row with-error' : 'job-row'} style={{ top: `${top}px` }} data-testid="job-row" data-proof-id={job.proofId}>
        <span class="job-number">{number}</span>
        <div class="job-main">
          <div class="job-line">
            <span class="job-proof">{job.proofId}</span>
            {job.status === 'RECORDING' ? (
              <RunningTime job={job} ticking={ticking} />
            ) : (
              <span class="job-time" data-testid="job-elapsed">
                {minutesAndSeconds(elapsedSeconds(job, 0))}
              </span>
            )}
          </div>
          <div class="job-line">
            {error !== '' ? (
              <span class="job-error-box">
                {errorWords.detail === '' ? (
                  <span class="job-error" data-testid="job-status">
                    {error}
                  </span>
                ) : (
                  <span class="job-error-lines">
                    <span class="job-error-kind" data-testid="job-error-kind">
                      {errorWords.text}
                    </span>
                    <span class="job-error one-line" data-testid="job-status">
                      {error}
                    </span>
                  </span>
                )}
                <CopyButton text={error} />
                <button type="button" class="icon-button small" title={t('readMore')} aria-label={t('readMore')} data-testid="job-error-expand" onClick={() => this.props.onExpand(job)}>
                  <Icon name="expand" />
                </button>
              </span>
            ) : (
              <span class={`job-status colour-${label.colour}`} data-testid="job-status">
                {label.text}
              </span>
            )}
            {size !== '' && (
              <span class="job-size" data-testid="job-size">
                {size}
              </span>
            )}
            {percent !== null && (
              <span class="job-percent" data-testid="job-percent">{`${percent}%`}</span>
            )}
          </div>
          <div class="job-line muted small">
            <span data-testid="job-code">{typeof job.code === 'string' && job.code !== '' ? job.code : '-'}</span>
          </div>
        </div>
        <span class="job-station small" title={stationName} data-testid="job-station">
          {stationName}
        </span>
        <div class="job-start small">
          <span>{start.time}</span>
          <span class="muted">{start.date}</span>
        </div>
      </li>
    );
  }
}

interface Listed {
  loading: boolean;
  loaded: boolean;
  rows: JobRows;
}

const listedOf = (state: JobsState, previous: JobRows | null): Listed => ({
  loading: state.loading,
  loaded: state.loaded,
  rows: nextJobRows(previous, state.jobs),
});

// The job list as the list draws it, always the newest: a change among the
// rows in view [first, end) renders, one elsewhere waits for the next render.
function useListedJobs(inView: { current: [number, number] }): Listed {
  const latest = useRef<Listed | null>(null);
  if (latest.current === null) latest.current = listedOf(jobsStore.get(), null);
  const [, rendered] = useState(0);
  useEffect(() => {
    const take = (state: JobsState) => {
      const before = latest.current as Listed;
      const next = listedOf(state, before.rows);
      latest.current = next;
      const [first, end] = inView.current;
      if (next.loading !== before.loading || next.loaded !== before.loaded || changedWithin(next.rows, first, end)) {
        rendered((count) => count + 1);
      }
    };
    take(jobsStore.get());
    return jobsStore.subscribe(take);
  }, []);
  return latest.current;
}

export function JobList() {
  const inView = useRef<[number, number]>([0, 0]);
  const state = useListedJobs(inView);
  const language = useStore(languageStore);
  const stations = useSelected(boardStore, (board) => board.stations);
  const { rows, heights } = state.rows;
  const names = useMemo(() => new Map(stations.map((station) => [station.id, station.name])), [stations]);
  const view = useVirtualRows(heights);
  inView.current = view.inView;
  const [errorShown, setErrorShown] = useState<EventJob | null>(null);
  const shownWords = errorShown ? failureWords(language, errorOf(errorShown)) : null;
  const t = (key: Parameters<typeof translate>[1]) => translate(language, key);
  const shown = [];
  for (let index = view.first; index < view.end; index++) {
    const job = rows[index];
    shown.push(
      <JobRow
        key={job.proofId}
        job={job}
        number={rows.length - index}
        top={view.tops[index]}
        ticking={index >= view.inView[0] && index < view.inView[1]}
        stationName={names.get(job.locationId) || job.locationId}
        language={language}
        onExpand={setErrorShown}
      />,
    );
  }
  return (
    <div class="job-list" data-testid="job-list" data-rows={rows.length}>
      <div class="job-head small muted">
        <span>#</span>
        <span>{t('status')}</span>
        <span>{t('station')}</span>
        <span>{t('startedAt')}</span>
      </div>
      <div class="job-scroll" ref={view.ref}>
        {state.loading && !state.loaded && rows.length === 0 ? (
          <p class="muted panel-message">{t('loadingProofJobs')}</p>
        ) : rows.length === 0 ? (
          <p class="muted panel-message">{t('empty')}</p>
        ) : (
          <ol class="job-rows" style={{ height: `${view.total}px` }}>
            {shown}
          </ol>
        )}
      </div>
      {errorShown && (
        <Modal title={errorShown.proofId} onClose={() => setErrorShown(null)} label={t('readMore')}>
          {shownWords && shownWords.detail !== '' && <strong class="job-error-kind">{shownWords.text}</strong>}
          <p class="job-error-full" data-testid="job-error-full">
            {errorOf(errorShown)}
          </p>
          <div class="modal-actions">
            <CopyButton text={errorOf(errorShown)} />
            <button type="button" class="button" onClick={() => setErrorShown(null)}>
              {t('close')}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
