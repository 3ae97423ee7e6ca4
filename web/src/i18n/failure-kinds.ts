// Failures the program reports in its own words (mostly English, whatever the
// page's language), sorted into kinds that the page words itself. The page
// shows its own text for the kind with the program's text beneath it as the
// detail; a failure of no known kind reads as the program wrote it.
//
//   kind           the program's text (or reply code) holds
//   notExecutable  "<tool> in <folder> cannot be run: make it executable" (a tool in place that
//                  cannot run); the page's text names the tool and the folder
//   diskSpace      DISK_SPACE_LOW, "disk space", "no space left", "disk full", "not enough space",
//                  "disk quota exceeded"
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
// because the disk is full is about the disk. A pattern's named groups fill
// the placeholders of the kind's text.

import { translate, type Language, type TextKey } from './catalogue';

export type FailureKind = 'notExecutable' | 'diskSpace' | 'checksum' | 'soundNotFound' | 'folderDialog' | 'unpack' | 'download' | 'clipExtraction' | 'upload';

const rules: [FailureKind, RegExp][] = [
  ['notExecutable', /^(?<tool>\S+) in (?<folder>.+) cannot be run: make it executable/],
  ['diskSpace', /DISK_SPACE_LOW|disk space|no space left|disk full|not enough space|disk quota exceeded/i],
  ['checksum', /checksum mismatch/i],
  ['soundNotFound', /sound info not found/i],
  ['folderDialog', /folder dialog|zenity/i],
  ['unpack', /^extraction failed/i],
  ['download', /download/i],
  ['clipExtraction', /^EVENT_ERROR_|extract|video processing error|no video segments|no video data found|primary camera not found/i],
  ['upload', /^UPLOAD_|upload|sending data to the server|reading response from the server|server returned error/i],
];

const kindTexts: Record<FailureKind, TextKey> = {
  notExecutable: 'failureNotExecutable',
  diskSpace: 'failureDiskSpace',
  checksum: 'failureChecksum',
  soundNotFound: 'failureSoundNotFound',
  folderDialog: 'failureFolderDialog',
  unpack: 'failureUnpack',
  download: 'failureDownload',
  clipExtraction: 'failureClipExtraction',
  upload: 'failureUpload',
};

function matchKind(programText: string, code: string): { kind: FailureKind; values: Record<string, string> } | null {
  const text = programText.trim();
  for (const [kind, pattern] of rules) {
    const match = pattern.exec(code) ?? pattern.exec(text);
    if (match) return { kind, values: { ...match.groups } };
  }
  return null;
}

export function failureKind(programText: string, code = ''): FailureKind | null {
  return matchKind(programText, code)?.kind ?? null;
}

export interface FailureWords {
  text: string;
  // The program's own text under the page's words; "" when the text is the program's.
  detail: string;
}

// What the page shows for a failure: its own words for a known kind with the
// program's text as detail; else the program's text; else the screen's own.
export function failureWords(language: Language, programText: string, code = '', screenText = ''): FailureWords {
  const matched = matchKind(programText, code);
  if (matched !== null) return { text: translate(language, kindTexts[matched.kind], matched.values), detail: programText.trim() };
  return { text: programText.trim() !== '' ? programText : screenText, detail: '' };
}
