// Failures the program reports in its own words (mostly English, whatever the
// page's language), sorted into kinds that the page words itself. The page
// shows its own text for the kind with the program's text beneath it as the
// detail; a failure of no known kind reads as the program wrote it.
//
//   kind           the program's text (or reply code) holds
//   diskSpace      DISK_SPACE_LOW, "disk space", "no space left", "disk full", "not enough space"
//   checksum       "checksum mismatch"
//   soundNotFound  "sound info not found"
//   folderDialog   "folder dialog", "zenity"
//   unpack         begins with "extraction failed" (a tools archive)
//   download       "download"
//   clipExtraction EVENT_ERROR_…, "extract", "video processing error", "no video segments",
//                  "no video data found", "primary camera not found"
//   upload         UPLOAD_…, "upload", "sending data to the server", "reading response
//                  from the server", "server returned error"
//
// The first kind that matches wins, in this order: a download that failed
// because the disk is full is about the disk.

import { translate, type Language, type TextKey } from './catalogue';

export type FailureKind = 'diskSpace' | 'checksum' | 'soundNotFound' | 'folderDialog' | 'unpack' | 'download' | 'clipExtraction' | 'upload';

const rules: [FailureKind, RegExp][] = [
  ['diskSpace', /DISK_SPACE_LOW|disk space|no space left|disk full|not enough space/i],
  ['checksum', /checksum mismatch/i],
  ['soundNotFound', /sound info not found/i],
  ['folderDialog', /folder dialog|zenity/i],
  ['unpack', /^extraction failed/i],
  ['download', /download/i],
  ['clipExtraction', /^EVENT_ERROR_|extract|video processing error|no video segments|no video data found|primary camera not found/i],
  ['upload', /^UPLOAD_|upload|sending data to the server|reading response from the server|server returned error/i],
];

const kindTexts: Record<FailureKind, TextKey> = {
  diskSpace: 'failureDiskSpace',
  checksum: 'failureChecksum',
  soundNotFound: 'failureSoundNotFound',
  folderDialog: 'failureFolderDialog',
  unpack: 'failureUnpack',
  download: 'failureDownload',
  clipExtraction: 'failureClipExtraction',
  upload: 'failureUpload',
};

export function failureKind(programText: string, code = ''): FailureKind | null {
  const text = programText.trim();
  return rules.find(([, pattern]) => pattern.test(code) || pattern.test(text))?.[0] ?? null;
}

export interface FailureWords {
  text: string;
  // The program's own text under the page's words; "" when the text is the program's.
  detail: string;
}

// What the page shows for a failure: its own words for a known kind with the
// program's text as detail; else the program's text; else the screen's own.
export function failureWords(language: Language, programText: string, code = '', screenText = ''): FailureWords {
  const kind = failureKind(programText, code);
  if (kind !== null) return { text: translate(language, kindTexts[kind]), detail: programText.trim() };
  return { text: programText.trim() !== '' ? programText : screenText, detail: '' };
}
