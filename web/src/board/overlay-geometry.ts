// Where a code read by a camera is drawn over its video. The points come as
// fractions of the camera's frame; the tile shows the frame scaled to cover
// it and centred.

import type { Point } from './code-sightings';

export interface Size {
  width: number;
  height: number;
}

export function mapToTile(points: Point[], frame: Size, tile: Size): Point[] {
  const scale = Math.max(tile.width / frame.width, tile.height / frame.height);
  const shownWidth = frame.width * scale;
  const shownHeight = frame.height * scale;
  const left = (tile.width - shownWidth) / 2;
  const top = (tile.height - shownHeight) / 2;
  return points.map((p) => ({ x: left + p.x * shownWidth, y: top + p.y * shownHeight }));
}

const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

// A one-dimensional barcode: a band around the line, 12 % of its length
// (within 8 and 24 pixels) to each side.
export function bandAround(a: Point, b: Point): Point[] {
  const length = Math.hypot(b.x - a.x, b.y - a.y);
  const half = clamp(0.12 * length, 8, 24);
  const nx = length === 0 ? 0 : -(b.y - a.y) / length;
  const ny = length === 0 ? 1 : (b.x - a.x) / length;
  return [
    { x: a.x + nx * half, y: a.y + ny * half },
    { x: b.x + nx * half, y: b.y + ny * half },
    { x: b.x - nx * half, y: b.y - ny * half },
    { x: a.x - nx * half, y: a.y - ny * half },
  ];
}

function angleAt(corner: Point, a: Point, b: Point): number {
  const v1 = { x: a.x - corner.x, y: a.y - corner.y };
  const v2 = { x: b.x - corner.x, y: b.y - corner.y };
  const norms = Math.hypot(v1.x, v1.y) * Math.hypot(v2.x, v2.y);
  if (norms === 0) return 0;
  return Math.acos(clamp((v1.x * v2.x + v1.y * v2.y) / norms, -1, 1));
}

// A QR code's three finder patterns: the one nearest a right angle is the
// corner, the fourth corner completes the parallelogram, and the box is
// pushed outwards to frame the whole code.
export function quadAround(points: Point[]): Point[] {
  const [p0, p1, p2] = points;
  const candidates = [
    { corner: p0, a: p1, b: p2 },
    { corner: p1, a: p0, b: p2 },
    { corner: p2, a: p0, b: p1 },
  ];
  let best = candidates[0];
  for (const candidate of candidates) {
    if (Math.abs(angleAt(candidate.corner, candidate.a, candidate.b) - Math.PI / 2) <
        Math.abs(angleAt(best.corner, best.a, best.b) - Math.PI / 2)) {
      best = candidate;
    }
  }
  const fourth = { x: best.a.x + best.b.x - best.corner.x, y: best.a.y + best.b.y - best.corner.y };
  const corners = [best.corner, best.a, fourth, best.b];
  const centre = {
    x: corners.reduce((sum, p) => sum + p.x, 0) / 4,
    y: corners.reduce((sum, p) => sum + p.y, 0) / 4,
  };
  return corners
    .map((p) => {
      const distance = Math.hypot(p.x - centre.x, p.y - centre.y);
      const factor = distance === 0 ? 1 : 1.18 + 4 / distance;
      return { x: centre.x + (p.x - centre.x) * factor, y: centre.y + (p.y - centre.y) * factor };
    })
    .sort((p, q) => Math.atan2(p.y - centre.y, p.x - centre.x) - Math.atan2(q.y - centre.y, q.x - centre.x));
}

// The outline to draw for the points of one sighting (already on the tile).
export function outlineFor(points: Point[]): Point[] {
  if (points.length < 2) return [];
  return points.length === 2 ? bandAround(points[0], points[1]) : quadAround(points);
}

// Drawing sizes follow the tile: its width over 640, within 0.55 and 1.
export function overlayScale(tileWidth: number): number {
  return clamp(tileWidth / 640, 0.55, 1);
}

// The code's text goes below the outline, or above it when there is no room below.
export function labelPosition(outline: Point[], tileHeight: number, labelHeight: number, gap: number): { x: number; y: number; above: boolean } {
  const xs = outline.map((p) => p.x);
  const ys = outline.map((p) => p.y);
  const x = (Math.min(...xs) + Math.max(...xs)) / 2;
  const below = Math.max(...ys) + gap;
  if (below + labelHeight <= tileHeight) return { x, y: below, above: false };
  return { x, y: Math.min(...ys) - gap - labelHeight, above: true };
}
