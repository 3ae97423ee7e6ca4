// The codes packers scan to give a station a command.

import type { TextKey } from '../i18n/catalogue';

export interface VideoTypeCode {
  type: 'packing' | 'unboxing' | 'other';
  code: string;
  sound: string;
  tab: TextKey;
  description: TextKey;
}

export const videoTypeCodes: VideoTypeCode[] = [
  { type: 'packing', code: 'MW.TYPE.PACKING', sound: 'video_type_packing', tab: 'packing', description: 'videoTypeQrPackingDescription' },
  { type: 'unboxing', code: 'MW.TYPE.UNBOXING', sound: 'video_type_unboxing', tab: 'unpacking', description: 'videoTypeQrUnboxingDescription' },
  { type: 'other', code: 'MW.TYPE.OTHER', sound: 'video_type_other', tab: 'other', description: 'videoTypeQrOtherDescription' },
];

export const stopCode = 'MWSTOP';

export function staffCode(staffId: string): string {
  return `MW.RECORD.STAFF.${staffId}`;
}
