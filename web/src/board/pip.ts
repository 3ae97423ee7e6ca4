// The picture-in-picture box of a card: top-left corner (x, y) and width as
// fractions of the card; its height follows 16:9 of the card's proportions.

export interface PipLayout {
  x: number;
  y: number;
  width: number;
}

export const defaultPip: PipLayout = { x: 0.72, y: 0.68, width: 0.26 };
export const pipMinWidth = 0.18;
export const pipMaxWidth = 0.48;
export const pipMaxY = 0.9;

const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

// The layout shown for a station's saved values.
export function pipFromSaved(saved: { fePipX: number; fePipY: number; fePipWidth: number }, active: boolean): PipLayout {
  if (!active || !(saved.fePipWidth > 0)) return defaultPip;
  const width = clamp(saved.fePipWidth, pipMinWidth, pipMaxWidth);
  return { width, x: clamp(saved.fePipX, 0, 1 - width), y: clamp(saved.fePipY, 0, pipMaxY) };
}

// The box's height as a fraction of the card's; aspect is card width / height.
export function pipHeight(width: number, aspect: number): number {
  return (width * aspect * 9) / 16;
}

export function movePip(layout: PipLayout, dx: number, dy: number, aspect: number): PipLayout {
  const height = pipHeight(layout.width, aspect);
  return {
    width: layout.width,
    x: clamp(layout.x + dx, 0, 1 - layout.width),
    y: clamp(layout.y + dy, 0, Math.max(0, 1 - height)),
  };
}

export type Corner = 'top-left' | 'top-right' | 'bottom-left' | 'bottom-right';

// Resizing by a corner keeps the opposite corner where it is; the pointer is
// in fractions of the card.
export function resizePip(layout: PipLayout, corner: Corner, pointer: { x: number; y: number }, aspect: number): PipLayout {
  const height = pipHeight(layout.width, aspect);
  const left = corner.endsWith('left');
  const top = corner.startsWith('top');
  const anchorX = left ? layout.x + layout.width : layout.x;
  const anchorY = top ? layout.y + height : layout.y;
  const roomX = left ? anchorX : 1 - anchorX;
  const roomY = top ? anchorY : 1 - anchorY;
  // The widest box whose height still fits beside the anchor.
  const room = Math.min(roomX, (roomY * 16) / (9 * aspect));
  const wanted = left ? anchorX - pointer.x : pointer.x - anchorX;
  const width = clamp(wanted, pipMinWidth, Math.max(pipMinWidth, Math.min(pipMaxWidth, room)));
  const newHeight = pipHeight(width, aspect);
  return {
    width,
    x: left ? anchorX - width : anchorX,
    y: top ? anchorY - newHeight : anchorY,
  };
}

export function pipSaveBody(layout: PipLayout): { fePipX: number; fePipY: number; fePipWidth: number } {
  return { fePipX: layout.x, fePipY: layout.y, fePipWidth: layout.width };
}
