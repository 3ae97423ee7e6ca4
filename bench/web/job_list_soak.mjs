// The job list holding 2,000 jobs in headless Chromium against a stand-in
// program, its running times refreshed every second: two active stations
// show their live video while 10 of the jobs are recording. Two copies of the
// page run side by side for the whole run, each in a browser of its own: one
// shows the list, the other has the side panel collapsed ("expand the
// board"), so both see the same machine load at the same time.
//
//   node bench/web/job_list_soak.mjs --dist <built web folder> [--minutes 10]
//
// Reports, as JSON lines:
//   busy   main-thread task time per second of each page from minute 1 to
//          the end, their ratio (limit 1.2), and the ratio minute by minute
//   heap   used JS heap of the page with the list after a forced collection
//          at minute 1 and at the end, and their ratio (limit 1.1: no growth)
// Exits 1 when a limit is passed.

import { benchArguments, envelope, openBenchPage, pageMeters, startProgramStandIn } from './program-stand-in.mjs';

const { dist, option } = benchArguments('node bench/web/job_list_soak.mjs --dist <built web folder> [--minutes 10]');
const minutes = Number(option('--minutes', '10'));
const jobCount = 2000;
const recordingCount = 10;

const stations = [1, 2].map((n) => ({
  id: `loc_${n}`,
  name: `Bàn ${n}`,
  isActive: true,
  primaryCameraId: `cam_${n}`,
  cameraIds: [`cam_${n}`],
  previews: [{ cameraId: `cam_${n}`, type: 'rtsp', scanMode: 'qr', webrtc: `/webrtc.html?src=cam_${n}`, webrtcMain: `/webrtc.html?src=cam_${n}_mainstream`, isPrimary: true }],
}));
const cameras = stations.map((s) => ({ id: s.primaryCameraId, name: s.primaryCameraId, type: 'rtsp', mainstream: 'rtsp://10.0.0.9/main', substream: 'rtsp://10.0.0.9/sub', webrtcUrl: `/webrtc.html?src=${s.primaryCameraId}`, webrtcMainUrl: `/webrtc.html?src=${s.primaryCameraId}_mainstream` }));
const started = Date.now();
const at = (secondsAgo) => new Date(started - secondsAgo * 1000).toISOString();
const finished = ['SUCCESS', 'SUCCESS', 'SUCCESS', 'ERROR', 'UPLOADING', 'EXTRACTING'];
const jobs = Array.from({ length: jobCount }, (_, i) => {
  const station = stations[i % 2].id;
  const base = { proofId: `proof_${String(i).padStart(5, '0')}`, locationId: station, cameraId: `cam_${i % 2}`, code: `SPX${100000 + i}`, unixNano: (started - i * 60000) * 1e6 };
  if (i < recordingCount) return { ...base, status: 'RECORDING', startTime: at(30 + i * 7), endTime: '0001-01-01T00:00:00Z', progress: 0 };
  const status = finished[i % finished.length];
  return {
    ...base,
    status,
    startTime: at(i * 60),
    endTime: at(i * 60 - 45),
    duration: status === 'SUCCESS' ? 45 : 0,
    fileSize: 1048576 * (5 + (i % 40)),
    progress: status === 'UPLOADING' ? 40 : status === 'SUCCESS' ? 100 : 0,
    error: status === 'ERROR' ? 'upload failed: connection reset by peer' : undefined,
  };
});

const replies = {
  'POST /api/config/lib-check': ['application/x-ndjson', '{"status":"ok"}\n'],
  'GET /api/auth/session': envelope({ displayName: 'Bench' }),
  'GET /api/config/settings': envelope({ language: 'vi' }),
  'GET /api/version': envelope({ update: false }),
  'GET /api/location/list': envelope(stations),
  'GET /api/location/event/list-active': envelope(jobs),
  'GET /api/camera/list': envelope(cameras),
};
const program = await startProgramStandIn({ dist, replies });
const withList = await openBenchPage(program);
const collapsed = await openBenchPage(program);
const pause = (seconds) => new Promise((r) => setTimeout(r, seconds * 1000));

async function ready(page) {
  await page.locator(`[data-rows="${jobCount}"]`).waitFor({ timeout: 60000 });
  await page.getByTestId('code-input').first().waitFor({ timeout: 60000 });
}

try {
  await Promise.all([ready(withList.page), ready(collapsed.page)]);
  await collapsed.page.getByRole('button', { name: 'Mở rộng khu vực bàn' }).click();
  await collapsed.page.getByTestId('job-list').waitFor({ state: 'detached' });
  const meters = { withList: await pageMeters(withList.page), collapsed: await pageMeters(collapsed.page) };
  const untilMinute = (minute) => pause(Math.max(0, (started + minute * 60000 - Date.now()) / 1000));
  await untilMinute(1);
  const heapAtMinute1 = await meters.withList.heapAfterCollection();
  const readBoth = async () => ({ at: Date.now(), withList: await meters.withList.taskSeconds(), collapsed: await meters.collapsed.taskSeconds() });
  const readings = [await readBoth()];
  for (let minute = 2; minute <= minutes; minute++) {
    await untilMinute(minute);
    readings.push(await readBoth());
  }
  const heapAtEnd = await meters.withList.heapAfterCollection();

  const first = readings[0];
  const last = readings[readings.length - 1];
  const seconds = (last.at - first.at) / 1000;
  const busyWithList = (last.withList - first.withList) / seconds;
  const busyCollapsed = (last.collapsed - first.collapsed) / seconds;
  const busyRatio = busyWithList / Math.max(busyCollapsed, 1e-6);
  const byMinute = readings.slice(1).map((r, i) => +((r.withList - readings[i].withList) / Math.max(r.collapsed - readings[i].collapsed, 1e-6)).toFixed(3));
  const heapRatio = heapAtEnd / heapAtMinute1;
  console.log(JSON.stringify({ metric: 'busy', withListPerSecond: +busyWithList.toFixed(4), collapsedPerSecond: +busyCollapsed.toFixed(4), seconds: Math.round(seconds), byMinute, ratio: +busyRatio.toFixed(3), limit: 1.2 }));
  console.log(JSON.stringify({ metric: 'heap', minute1Bytes: heapAtMinute1, endBytes: heapAtEnd, ratio: +heapRatio.toFixed(3), limit: 1.1 }));
  process.exitCode = busyRatio <= 1.2 && heapRatio <= 1.1 ? 0 : 1;
} finally {
  await withList.close();
  await collapsed.close();
}
