// A stand-in for the streaming server behind the program's proxy, for tests
// of the web interface against the real program:
//
//   node streaming-server.mjs [--port 1986]
//
// /api/streams      PUT/DELETE answer 200 (the program registers its cameras)
// /api/ws?src=NAME  the live-view signalling: a "webrtc/offer" goes to the
//                   sender page, whose answer and candidates come back
// /test/sender      the sender page (a canvas as the camera); it connects
//                   back over /test/sender-ws and answers every offer
// /test/offers      GET: the offers received so far [{src}]
// /test/silent      POST ?on=1|0: take offers without ever answering
//
// It prints "listening <port>" once it serves.

import http from 'node:http';
import { WebSocketServer } from 'ws';

const portAt = process.argv.indexOf('--port');
const port = portAt > 0 ? Number(process.argv[portAt + 1]) : 1986;

const offers = [];
let silent = false;
let sender = null;
const viewers = new Map();
let nextViewer = 1;

const senderPage = `<!doctype html><meta charset="utf-8"><title>sender</title><canvas width="640" height="360"></canvas>
<script>
const canvas = document.querySelector('canvas');
const draw = canvas.getContext('2d');
let frame = 0;
setInterval(() => { draw.fillStyle = 'hsl(' + (frame++ * 7 % 360) + ',70%,50%)'; draw.fillRect(0, 0, 640, 360); }, 66);
const stream = canvas.captureStream(15);
const socket = new WebSocket('ws://' + location.host + '/test/sender-ws');
const peers = new Map();
socket.onmessage = async (event) => {
  const { viewer, type, value } = JSON.parse(event.data);
  if (type === 'webrtc/offer') {
    const pc = new RTCPeerConnection();
    peers.set(viewer, pc);
    pc.onicecandidate = (e) => e.candidate && socket.send(JSON.stringify({ viewer, type: 'webrtc/candidate', value: e.candidate.candidate }));
    await pc.setRemoteDescription({ type: 'offer', sdp: value });
    for (const t of pc.getTransceivers()) {
      if (t.receiver.track.kind === 'video') { await t.sender.replaceTrack(stream.getVideoTracks()[0]); t.direction = 'sendonly'; }
    }
    await pc.setLocalDescription(await pc.createAnswer());
    socket.send(JSON.stringify({ viewer, type: 'webrtc/answer', value: pc.localDescription.sdp }));
  } else if (type === 'webrtc/candidate' && peers.has(viewer)) {
    peers.get(viewer).addIceCandidate({ candidate: value, sdpMid: '0' }).catch(() => {});
  }
};
socket.onopen = () => document.title = 'sender ready';
</script>`;

function reply(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type });
  res.end(body);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/api/streams') return reply(res, 200, req.method === 'GET' ? '{}' : '');
  if (url.pathname === '/test/sender') return reply(res, 200, senderPage, 'text/html; charset=utf-8');
  if (url.pathname === '/test/offers') return reply(res, 200, JSON.stringify(offers));
  if (url.pathname === '/test/silent' && req.method === 'POST') {
    silent = url.searchParams.get('on') === '1';
    return reply(res, 200, '{}');
  }
  reply(res, 404, '404 page not found\n', 'text/plain');
});

const sockets = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname !== '/api/ws' && url.pathname !== '/test/sender-ws') return socket.destroy();
  sockets.handleUpgrade(req, socket, head, (ws) => {
    if (url.pathname === '/test/sender-ws') {
      sender = ws;
      ws.on('message', (data) => {
        const { viewer, type, value } = JSON.parse(String(data));
        viewers.get(viewer)?.send(JSON.stringify({ type, value }));
      });
      return;
    }
    const viewer = nextViewer++;
    viewers.set(viewer, ws);
    ws.on('close', () => viewers.delete(viewer));
    ws.on('message', (data) => {
      let message;
      try {
        message = JSON.parse(String(data));
      } catch {
        return;
      }
      if (message.type === 'webrtc/offer') offers.push({ src: url.searchParams.get('src') ?? '' });
      if (!silent) sender?.send(JSON.stringify({ viewer, type: message.type, value: message.value }));
    });
  });
});

server.listen(port, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
