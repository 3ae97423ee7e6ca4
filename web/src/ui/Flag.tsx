// The flags of the interface's languages, drawn as inline SVG on a 3:2
// field so that the language menu shows them without an emoji font.

import type { JSX } from 'preact';
import type { Language } from '../i18n/catalogue';

// A five-pointed star of the given outer radius, one point straight up.
function starPoints(cx: number, cy: number, outer: number): string {
  const inner = outer * 0.382;
  return Array.from({ length: 10 }, (_, i) => {
    const radius = i % 2 === 0 ? outer : inner;
    const angle = -Math.PI / 2 + (i * Math.PI) / 5;
    return `${(cx + radius * Math.cos(angle)).toFixed(2)},${(cy + radius * Math.sin(angle)).toFixed(2)}`;
  }).join(' ');
}

const drawings: Record<Language, JSX.Element> = {
  vi: (
    <>
      <rect width="30" height="20" fill="#da251d" />
      <polygon points={starPoints(15, 10.5, 6)} fill="#ffdd00" />
    </>
  ),
  // The Union flag, simplified: the red diagonals run along the middle of
  // the white ones instead of being offset.
  en: (
    <>
      <rect width="30" height="20" fill="#012169" />
      <path d="M0 0L30 20M30 0L0 20" stroke="#fff" stroke-width="4" />
      <path d="M0 0L30 20M30 0L0 20" stroke="#c8102e" stroke-width="1.4" />
      <path d="M15 0v20M0 10h30" stroke="#fff" stroke-width="6" />
      <path d="M15 0v20M0 10h30" stroke="#c8102e" stroke-width="3.6" />
    </>
  ),
};

export function Flag(props: { language: Language }) {
  return (
    <svg class="flag" viewBox="0 0 30 20" aria-hidden="true" focusable="false" data-flag={props.language}>
      {drawings[props.language]}
    </svg>
  );
}
