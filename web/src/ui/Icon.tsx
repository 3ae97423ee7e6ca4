// The interface's icons, drawn as inline SVG on a 24 by 24 grid. Pictures
// made of emoji or rare symbol characters show as empty boxes on a desktop
// without an emoji font; these need no font at all. An icon takes the text
// colour and the font size of its button, and is hidden from screen readers:
// the button it sits in carries the name (title or aria-label).

import type { JSX } from 'preact';

export type IconName =
  | 'plus'
  | 'copy'
  | 'trash'
  | 'eye'
  | 'eye-off'
  | 'pinned'
  | 'unpinned'
  | 'microphone'
  | 'play'
  | 'pencil'
  | 'move'
  | 'swap'
  | 'more'
  | 'expand'
  | 'collapse'
  | 'drag-handle'
  | 'print'
  | 'menu'
  | 'chevron-up'
  | 'chevron-down'
  | 'filter'
  | 'filter-on'
  | 'check'
  | 'cross';

const dots = (points: [number, number][]) => points.map(([cx, cy]) => <circle key={`${cx},${cy}`} cx={cx} cy={cy} r="1.2" class="icon-fill" />);

const pushpin = 'M9 3h6M10 3v6l-3 4h10l-3-4V3z';
const eye = <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z" />;
const funnel = 'M3 5h18l-7 8v6l-4 2v-8z';

const drawings: Record<IconName, JSX.Element> = {
  plus: <path d="M12 5v14M5 12h14" />,
  copy: (
    <>
      <rect x="9" y="9" width="11" height="11" rx="2" />
      <path d="M15 9V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v7a2 2 0 0 0 2 2h3" />
    </>
  ),
  trash: <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v5M14 11v5" />,
  eye: (
    <>
      {eye}
      <circle cx="12" cy="12" r="3" />
    </>
  ),
  'eye-off': (
    <>
      {eye}
      <circle cx="12" cy="12" r="3" />
      <path d="M4 4l16 16" />
    </>
  ),
  pinned: (
    <>
      <path d={pushpin} class="icon-fill" />
      <path d="M12 13v8" />
    </>
  ),
  unpinned: <path d={`${pushpin}M12 13v8`} />,
  microphone: (
    <>
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5 11a7 7 0 0 0 14 0M12 18v3M8 21h8" />
    </>
  ),
  play: <path d="M7 4l13 8-13 8z" class="icon-fill" />,
  pencil: <path d="M4 20l1-5L16 4l4 4L9 19zM14 6l4 4" />,
  move: <path d="M12 3v18M3 12h18M9 6l3-3 3 3M9 18l3 3 3-3M6 9l-3 3 3 3M18 9l3 3-3 3" />,
  swap: <path d="M4 8h15M15 4l4 4-4 4M20 16H5M9 12l-4 4 4 4" />,
  more: <>{dots([[5, 12], [12, 12], [19, 12]])}</>,
  expand: <path d="M14 4h6v6M20 4l-7 7M10 20H4v-6M4 20l7-7" />,
  collapse: <path d="M20 10h-6V4M14 10l7-7M4 14h6v6M10 14l-7 7" />,
  'drag-handle': <>{dots([[9, 6], [15, 6], [9, 12], [15, 12], [9, 18], [15, 18]])}</>,
  print: (
    <>
      <path d="M7 9V3h10v6M7 17H4v-6a2 2 0 0 1 2-2h12a2 2 0 0 1 2 2v6h-3" />
      <rect x="7" y="14" width="10" height="7" />
    </>
  ),
  menu: <path d="M4 6h16M4 12h16M4 18h16" />,
  'chevron-up': <path d="M6 15l6-6 6 6" />,
  'chevron-down': <path d="M6 9l6 6 6-6" />,
  filter: <path d={funnel} />,
  'filter-on': <path d={funnel} class="icon-fill" />,
  check: <path d="M5 12l5 5 9-10" />,
  cross: <path d="M6 6l12 12M18 6L6 18" />,
};

export function Icon(props: { name: IconName }) {
  return (
    <svg class="icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false" data-icon={props.name}>
      {drawings[props.name]}
    </svg>
  );
}
