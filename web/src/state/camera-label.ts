// How a camera is named on a card: "IP: " and the host of an RTSP address,
// or a webcam's type and name. Passwords in RTSP addresses never show.

export function maskPassword(address: string): string {
  return address.replace(/^([a-z][a-z0-9+.-]*:\/\/[^:@/\s]*:)([^@/\s]*)@/i, (_whole, head: string) => `${head}***@`);
}

export function rtspHost(address: string): string {
  const match = /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/\s]*@)?(\[[^\]]*\]|[^:/?#\s]*)/i.exec(address);
  return match ? match[1] : '';
}

export function cameraLabel(camera: { type: string; name: string; mainstream: string } | undefined): string {
  if (!camera) return '';
  if (camera.type === 'webcam') return `Webcam ${camera.name}`.trim();
  const host = rtspHost(camera.mainstream);
  return host !== '' ? `IP: ${host}` : 'IP';
}
