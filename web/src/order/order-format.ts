// How an order reads in the side panel: its status labels and colour, the
// times of its notes and the prices of its items, free of the DOM.

import type { Language } from '../i18n/catalogue';

const statusLabels: Record<string, { vi: string; en: string }> = {
  CANCELLED: { vi: 'Đã hủy', en: 'Cancelled' },
  REQUEST_CANCEL: { vi: 'Yêu cầu hủy', en: 'Cancel requested' },
  IN_CANCEL: { vi: 'Đang hủy', en: 'Cancelling' },
  LOGISTICS_REQUEST_CREATED: { vi: 'Chờ đóng gói', en: 'Ready to pack' },
  LOGISTICS_PACKAGED: { vi: 'Đã đóng gói', en: 'Packed' },
  LOGISTICS_PICKUP_DONE: { vi: 'Đã lấy hàng', en: 'Picked up' },
  LOGISTICS_DELIVERING: { vi: 'Đang giao', en: 'Delivering' },
  LOGISTICS_DELIVERY_DONE: { vi: 'Đã giao', en: 'Delivered' },
  LOGISTICS_RETURNING: { vi: 'Đang hoàn', en: 'Returning' },
  LOGISTICS_RETURN_PACKAGE_RECEIVED: { vi: 'Đã nhận hàng hoàn', en: 'Return received' },
  UNCONFIRMED: { vi: 'Chưa xác nhận', en: 'Unconfirmed' },
  READY_TO_PACK: { vi: 'Chờ đóng gói', en: 'Ready to pack' },
  PICKED: { vi: 'Đã lấy hàng', en: 'Picked' },
  PACKED: { vi: 'Đã đóng gói', en: 'Packed' },
};

const cancelledStates = ['CANCELLED', 'REQUEST_CANCEL', 'IN_CANCEL'];

// An order's or a package's status: the table's label, an unknown value with
// spaces for underscores, "-" for none.
export function orderStatusLabel(status: unknown, language: Language): string {
  if (typeof status !== 'string' || status === '') return '-';
  return statusLabels[status]?.[language] ?? status.replace(/_/g, ' ');
}

const namedColours = new Set([
  'aliceblue', 'antiquewhite', 'aqua', 'aquamarine', 'azure', 'beige', 'bisque', 'black', 'blanchedalmond', 'blue',
  'blueviolet', 'brown', 'burlywood', 'cadetblue', 'chartreuse', 'chocolate', 'coral', 'cornflowerblue', 'cornsilk',
  'crimson', 'cyan', 'darkblue', 'darkcyan', 'darkgoldenrod', 'darkgray', 'darkgreen', 'darkgrey', 'darkkhaki',
  'darkmagenta', 'darkolivegreen', 'darkorange', 'darkorchid', 'darkred', 'darksalmon', 'darkseagreen',
  'darkslateblue', 'darkslategray', 'darkslategrey', 'darkturquoise', 'darkviolet', 'deeppink', 'deepskyblue',
  'dimgray', 'dimgrey', 'dodgerblue', 'firebrick', 'floralwhite', 'forestgreen', 'fuchsia', 'gainsboro',
  'ghostwhite', 'gold', 'goldenrod', 'gray', 'green', 'greenyellow', 'grey', 'honeydew', 'hotpink', 'indianred',
  'indigo', 'ivory', 'khaki', 'lavender', 'lavenderblush', 'lawngreen', 'lemonchiffon', 'lightblue', 'lightcoral',
  'lightcyan', 'lightgoldenrodyellow', 'lightgray', 'lightgreen', 'lightgrey', 'lightpink', 'lightsalmon',
  'lightseagreen', 'lightskyblue', 'lightslategray', 'lightslategrey', 'lightsteelblue', 'lightyellow', 'lime',
  'limegreen', 'linen', 'magenta', 'maroon', 'mediumaquamarine', 'mediumblue', 'mediumorchid', 'mediumpurple',
  'mediumseagreen', 'mediumslateblue', 'mediumspringgreen', 'mediumturquoise', 'mediumvioletred', 'midnightblue',
  'mintcream', 'mistyrose', 'moccasin', 'navajowhite', 'navy', 'oldlace', 'olive', 'olivedrab', 'orange',
  'orangered', 'orchid', 'palegoldenrod', 'palegreen', 'paleturquoise', 'palevioletred', 'papayawhip', 'peachpuff',
  'peru', 'pink', 'plum', 'powderblue', 'purple', 'rebeccapurple', 'red', 'rosybrown', 'royalblue', 'saddlebrown',
  'salmon', 'sandybrown', 'seagreen', 'seashell', 'sienna', 'silver', 'skyblue', 'slateblue', 'slategray',
  'slategrey', 'snow', 'springgreen', 'steelblue', 'tan', 'teal', 'thistle', 'tomato', 'turquoise', 'violet',
  'wheat', 'white', 'whitesmoke', 'yellow', 'yellowgreen',
]);

// A colour the order may bring for its status: a hex colour or a CSS colour
// name, nothing else (it goes into a style).
export function isCssColour(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  const text = value.trim();
  return /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(text) || namedColours.has(text.toLowerCase());
}

// The status colour: the order's own when valid; red for a cancelled state;
// else none (the panel's default).
export function orderStatusColour(status: unknown, ownColour: unknown): string | null {
  if (isCssColour(ownColour)) return ownColour.trim();
  return typeof status === 'string' && cancelledStates.includes(status) ? 'red' : null;
}

// A note's time: seconds below 10,000,000,000, else milliseconds.
export function noteTimeMs(value: unknown): number | null {
  const number = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  if (typeof number !== 'number' || !Number.isFinite(number) || number <= 0) return null;
  return number < 10_000_000_000 ? number * 1000 : number;
}

// Day, month, year, hour and minute, 24-hour.
export function formatNoteTime(value: unknown, language: Language): string {
  const at = noteTimeMs(value);
  if (at === null) return '';
  return new Intl.DateTimeFormat(language === 'vi' ? 'vi-VN' : 'en-GB', {
    day: '2-digit',
    month: '2-digit',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hour12: false,
  }).format(new Date(at));
}

// A number is a price in đồng; any other text is shown as it is.
export function formatPrice(value: unknown, language: Language): string {
  if (typeof value === 'number' && Number.isFinite(value)) {
    return `${new Intl.NumberFormat(language === 'vi' ? 'vi-VN' : 'en-US').format(value)} ₫`;
  }
  return typeof value === 'string' ? value : '';
}
