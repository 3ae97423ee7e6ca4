// The station board under a stream of job updates, in headless Chromium
// against a stand-in program: 10 active stations, 50 "location/event/job/update"
// messages a second over a bounded set of jobs for the whole run, each job
// going through its statuses as the program sends them.
//
//   node bench/web/board_soak.mjs --dist <built web folder> [--minutes 10] [--idle-seconds 60]
//
// Reports, as JSON lines:
//   heap      used JS heap after a forced collection at minute 1 and at the
//             end, and their ratio (limit 1.1: the page must not grow)
//   busy      main-thread task time per second on the idle board and under
//             the load, and their ratio (limit 1.5)
// Exits 1 when a limit is passed. BOARD_PROFILE=1 adds the page's busiest
// functions over 10 s of the load; BOARD_TRACE=1 adds the main thread's
// busiest trace events (self time, per second) over 10 s idle and 10 s of
// the load, which also shows the browser's own work: receiving socket
// messages, style, layout, paint, canvases.

import { benchArguments, envelope, openBenchPage, pageMeters, startProgramStandIn } from './program-stand-in.mjs';

const { dist, option } = benchArguments('node bench/web/board_soak.mjs --dist <built web folder> [--minutes 10] [--idle-seconds 60]');
const minutes = Number(option('--minutes', '10'));
const idleSeconds = Number(option('--idle-seconds', '60'));
const updatesPerSecond = 50;
const jobsPerStation = 10;
const stationCount = 10;

const stations = Array.from({ length: stationCount }, (_, i) => ({
  id: `loc_${i + 1}`,
  name: `Bàn ${i + 1}`,
  isActive: true,
  primaryCameraId: `cam_${i + 1}`,
  cameraIds: [`cam_${i + 1}`],
  previews: [{ cameraId: `cam_${i + 1}`, type: 'rtsp', scanMode: 'qr', webrtc: `/webrtc.html?src=cam_${i + 1}`, webrtcMain: `/webrtc.html?src=cam_${i + 1}_mainstream`, isPrimary: true }],
}));
const cameras = stations.map((s) => ({ id: s.primaryCameraId, name: s.primaryCameraId, type: 'rtsp', mainstream: 'rtsp://10.0.0.9/main', substream: 'rtsp://10.0.0.9/sub', webrtcUrl: `/webrtc.html?src=${s.primaryCameraId}`, webrtcMainUrl: `/webrtc.html?src=${s.primaryCameraId}_mainstream` }));
const replies = {
  'POST /api/config/lib-check': ['application/x-ndjson', '{"status":"ok"}\n'],
  'GET /api/auth/session': envelope({ displayName: 'Bench' }),
  'GET /api/config/settings': envelope({ language: 'vi' }),
  'GET /api/version': envelope({ update: false }),
  'GET /api/location/list': envelope(stations),
  'GET /api/location/event/list-active': envelope([]),
  'GET /api/camera/list': envelope(cameras),
  'GET /api/barcode/status': envelope({ connected: true }),
};
const program = await startProgramStandIn({ dist, replies });

const { page, close } = await openBenchPage(program);
const { cdp, heapAfterCollection, busyPerSecond } = await pageMeters(page);

// Each station records one order after another, 20 s each: its newest job
// is "RECORDING" while the updates are the upload progress of the one
// before; a job ends as "SUCCESS" when the next begins. Proof identifiers
// come round again, so the job list stays bounded.
const roundsPerOrder = 100;
let began = Date.now();
let sent = 0;
function nextUpdate() {
  const n = sent++;
  const stationIndex = n % stationCount;
  const round = Math.floor(n / stationCount);
  const order = Math.floor(round / roundsPerOrder);
  const step = round % roundsPerOrder;
  const job = (j) => ({
    proofId: `proof_${stationIndex}_${j % jobsPerStation}`,
    locationId: `loc_${stationIndex + 1}`,
    cameraId: `cam_${stationIndex + 1}`,
    code: `ORD-${stationIndex}-${j}`,
    startTime: new Date(began + order * roundsPerOrder * 200).toISOString(),
    unixNano: 1e18 + j * 1e9 + stationIndex,
  });
  let value;
  if (step === 0) value = { ...job(order), status: 'RECORDING', progress: 0 };
  else if (step === roundsPerOrder - 1) value = { ...job(order - 1), status: 'SUCCESS', progress: 100 };
  else value = { ...job(order - 1), status: 'UPLOADING', progress: Math.floor((100 * step) / roundsPerOrder) };
  return { type: 'location/event/job/update', value };
}

// The renderer main thread's trace events over the given span, by self time.
async function traceMainThread(label, seconds) {
  const events = [];
  const collect = (data) => events.push(...data.value);
  cdp.on('Tracing.dataCollected', collect);
  const complete = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,toplevel,blink,cc,v8', transferMode: 'ReportEvents' });
  await new Promise((r) => setTimeout(r, seconds * 1000));
  await cdp.send('Tracing.end');
  await complete;
  cdp.off('Tracing.dataCollected', collect);
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  if (!main) return;
  const spans = events.filter((e) => e.ph === 'X' && e.pid === main.pid && e.tid === main.tid).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const totals = new Map();
  const entry = (name) => totals.get(name) ?? totals.set(name, { self: 0, count: 0 }).get(name);
  const open = [];
  for (const span of spans) {
    while (open.length && open[open.length - 1].ts + open[open.length - 1].dur <= span.ts) open.pop();
    if (open.length) entry(open[open.length - 1].name).self -= span.dur;
    const own = entry(span.name);
    own.self += span.dur;
    own.count++;
    open.push(span);
  }
  const lines = [...totals].sort((a, b) => b[1].self - a[1].self).slice(0, 20);
  console.log(`trace ${label}, per second:\n` + lines.map(([name, t]) => `${(t.self / 1000 / seconds).toFixed(2)}ms x${(t.count / seconds).toFixed(1)} ${name}`).join('\n'));
}

try {
  await page.getByTestId('code-input').first().waitFor({ timeout: 60000 });
  await page.waitForTimeout(3000);
  if (process.env.BOARD_TRACE) await traceMainThread('idle', 10);
  const idleBusy = await busyPerSecond(idleSeconds);

  began = Date.now();
  const timer = setInterval(() => {
    const due = Math.floor(((Date.now() - began) / 1000) * updatesPerSecond);
    while (sent < due) program.push(nextUpdate());
  }, 20);
  await new Promise((r) => setTimeout(r, 60000));
  if (process.env.BOARD_TRACE) await traceMainThread('loaded', 10);
  if (process.env.BOARD_PROFILE) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
    await new Promise((r) => setTimeout(r, 10000));
    const { profile } = await cdp.send('Profiler.stop');
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    profile.samples.forEach((id, i) => {
      const n = byId.get(id);
      const key = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}:${n.callFrame.columnNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0));
    });
    console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${(v / 1000).toFixed(0)}ms ${k}`).join('\n'));
  }
  const heapAtMinute1 = await heapAfterCollection();
  const loadedBusy = await busyPerSecond(Math.min(idleSeconds, Math.max(1, minutes * 60 - 60)));
  const left = began + minutes * 60000 - Date.now();
  if (left > 0) await new Promise((r) => setTimeout(r, left));
  clearInterval(timer);
  const heapAtEnd = await heapAfterCollection();

  const heapRatio = heapAtEnd / heapAtMinute1;
  const busyRatio = loadedBusy / Math.max(idleBusy, 1e-6);
  console.log(JSON.stringify({ metric: 'heap', minute1Bytes: heapAtMinute1, endBytes: heapAtEnd, ratio: +heapRatio.toFixed(3), limit: 1.1 }));
  console.log(JSON.stringify({ metric: 'busy', idlePerSecond: +idleBusy.toFixed(4), loadedPerSecond: +loadedBusy.toFixed(4), ratio: +busyRatio.toFixed(3), limit: 1.5, updatesSent: sent }));
  process.exitCode = heapRatio <= 1.1 && busyRatio <= 1.5 ? 0 : 1;
} finally {
  await close();
}
