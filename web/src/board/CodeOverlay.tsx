// The code a camera reads right now, outlined over its video.

import { useSelected } from '../core/store';
import { sightingsStore } from './code-sightings';
import { labelPosition, mapToTile, outlineFor, overlayScale, type Size } from './overlay-geometry';

export function CodeOverlay(props: { cameraId: string; frame: Size | null; tile: Size | null }) {
  const sighting = useSelected(sightingsStore, (all) => all.get(props.cameraId));
  const { frame, tile } = props;
  if (!sighting || !frame || !tile || frame.width === 0 || frame.height === 0 || tile.width === 0) return null;
  const outline = outlineFor(mapToTile(sighting.points, frame, tile));
  if (outline.length === 0) return null;
  const scale = overlayScale(tile.width);
  const fontSize = 14 * scale;
  const label = labelPosition(outline, tile.height, fontSize * 1.6, 6 * scale);
  const path = outline.map((p) => `${p.x.toFixed(1)},${p.y.toFixed(1)}`).join(' ');
  return (
    <svg class="code-overlay" width={tile.width} height={tile.height} data-testid="code-overlay" aria-hidden="true">
      <polygon points={path} class="code-outline-dark" stroke-width={6 * scale} />
      <polygon points={path} class="code-outline" stroke-width={3 * scale} />
      <text x={label.x} y={label.y + fontSize} font-size={fontSize} text-anchor="middle" class="code-text">
        {sighting.code}
      </text>
    </svg>
  );
}
