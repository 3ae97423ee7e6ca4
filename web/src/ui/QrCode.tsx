// A command code as a QR code: error correction M, 104 pixels, one module of
// margin, black on white. Drawn as SVG rectangles, never as markup text.

import qrcode from 'qrcode-generator';

export const qrSize = 104;

export function qrModules(text: string): boolean[][] {
  const qr = qrcode(0, 'M');
  qr.addData(text, 'Byte');
  qr.make();
  const count = qr.getModuleCount();
  return Array.from({ length: count }, (_, row) => Array.from({ length: count }, (_, col) => qr.isDark(row, col)));
}

export function QrCode(props: { text: string }) {
  const modules = qrModules(props.text);
  const cells = modules.length + 2;
  const rects = [];
  for (let row = 0; row < modules.length; row++) {
    for (let col = 0; col < modules.length; col++) {
      if (modules[row][col]) rects.push(<rect key={`${row}-${col}`} x={col + 1} y={row + 1} width="1" height="1" />);
    }
  }
  return (
    <svg class="qr-code" width={qrSize} height={qrSize} viewBox={`0 0 ${cells} ${cells}`} shape-rendering="crispEdges" role="img" aria-label={props.text}>
      <rect width={cells} height={cells} fill="#ffffff" />
      <g fill="#000000">{rects}</g>
    </svg>
  );
}
