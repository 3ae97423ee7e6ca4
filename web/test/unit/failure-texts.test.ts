import assert from 'node:assert/strict';
import { test } from 'node:test';
import { accountLabel, shownAccount, type SessionState } from '../../src/state/session';
import { failureKind, failureWords, type FailureKind } from '../../src/i18n/failure-kinds';
import { notesLine, type NotesResult } from '../../src/order/order-notes';

test('a failed notes read shows its message, else the screen text; never "no note yet"', () => {
  const note = { id: 'n1', note: 'Gói kỹ', createTime: 1700000000, userName: 'Lan' };
  const cases: [string, NotesResult, ReturnType<typeof notesLine>][] = [
    ['notes', { ok: true, notes: [note, { ...note, id: 'n2', note: 'older' }] }, { kind: 'note', note }],
    ['no notes', { ok: true, notes: [] }, { kind: 'empty' }],
    ['refused with a message', { ok: false, message: 'organization not found' }, { kind: 'failed', text: 'organization not found' }],
    ['refused without one', { ok: false, message: '' }, { kind: 'failed', text: 'Không tải được ghi chú' }],
    ['a blank message', { ok: false, message: '  ' }, { kind: 'failed', text: 'Không tải được ghi chú' }],
  ];
  for (const [name, result, want] of cases) assert.deepEqual(notesLine(result, 'Không tải được ghi chú'), want, name);
});

test('a signed-in session without an account name reads as the connected device', () => {
  const cases: [string, unknown, SessionState['status'], string, string][] = [
    ['display name first', { displayName: 'Lan', name: 'lan', email: 'lan@shop.vn' }, 'signedIn', 'vi', 'Lan'],
    ['then the email', { displayName: ' ', email: 'lan@shop.vn' }, 'signedIn', 'en', 'lan@shop.vn'],
    ['restored by a refresh without an account', { deviceId: 'device-1' }, 'signedIn', 'vi', 'Thiết bị đã kết nối'],
    ['no reply body at all', null, 'signedIn', 'en', 'Connected device'],
    ['signed out', null, 'signedOut', 'vi', ''],
  ];
  for (const [name, data, status, language, want] of cases) {
    assert.equal(shownAccount({ status, label: accountLabel(data) }, language as 'vi' | 'en'), want, name);
  }
});

test('the program\'s failures map to kinds; the first kind that matches wins', () => {
  const cases: [string, string, FailureKind | null][] = [
    ['download failed: ffmpeg could not be downloaded from 127.0.0.1: connection refused. Try again later', '', 'download'],
    ['download ffmpeg: timeout', '', 'download'],
    ['download failed with status: 404 Not Found from 127.0.0.1: go2rtc could not be downloaded.', '', 'download'],
    ['download checksum mismatch: expected ab12, got cd34', '', 'checksum'],
    ['download write failed: write /tmp/x.zip: No space left on device', '', 'diskSpace'],
    ['not enough disk space (min 500MB required)', '', 'diskSpace'],
    ['disk full', '', 'diskSpace'],
    ['the order SPX1 was not recorded: jobs.journal could not be written: Disk quota exceeded', '', 'diskSpace'],
    ['Dung lượng ổ đĩa quá thấp', 'DISK_SPACE_LOW', 'diskSpace'],
    ['extraction failed: zip: not a valid archive', '', 'unpack'],
    ['sound info not found: video_type_packing', '', 'soundNotFound'],
    ['no folder dialog available: zenity is not installed', '', 'folderDialog'],
    ['zenity: exited with status 255', '', 'folderDialog'],
    ['Video processing error: ffmpeg exited with status 1', '', 'clipExtraction'],
    ['No video data found for this time range (camera might have been disconnected).', '', 'clipExtraction'],
    ['Lỗi hệ thống', 'EVENT_ERROR_NO_CLIPS', 'clipExtraction'],
    ['upload failed', '', 'upload'],
    ['Server returned error 502 Bad Gateway.', '', 'upload'],
    ['Lỗi gửi dữ liệu lên máy chủ.', 'UPLOAD_FAILED_SEND', 'upload'],
    ['go2rtc in /home/lan/.local/share/KivandorLibs cannot be run: make it executable (chmod +x /home/lan/.local/share/KivandorLibs/go2rtc)', '', 'notExecutable'],
    ['ffmpeg in /srv/download tools cannot be run: make it executable (chmod +x /srv/download tools/ffmpeg)', '', 'notExecutable'],
    ['storage path not set', 'ERROR', null],
    ['', '', null],
  ];
  for (const [text, code, want] of cases) assert.equal(failureKind(text, code), want, text);
});

test('a known kind reads in the page\'s language with the program\'s text as detail; others as written', () => {
  const program = 'no folder dialog available: zenity is not installed';
  assert.deepEqual(failureWords('vi', program), { text: 'Không mở được hộp chọn thư mục trên máy này', detail: program });
  assert.deepEqual(failureWords('en', program), { text: 'The folder picker cannot open on this computer', detail: program });
  assert.deepEqual(failureWords('vi', 'storage path not set', 'ERROR', 'Không đổi được thư mục'), { text: 'storage path not set', detail: '' });
  assert.deepEqual(failureWords('vi', ' ', '', 'Không đổi được thư mục'), { text: 'Không đổi được thư mục', detail: '' });
});

test('a tool that cannot run is named with its folder in the page\'s language', () => {
  const program = 'go2rtc in /srv/my tools cannot be run: make it executable (chmod +x /srv/my tools/go2rtc)';
  assert.deepEqual(failureWords('vi', program), {
    text: 'Không chạy được chương trình go2rtc trong thư mục /srv/my tools: hãy cấp quyền thực thi cho tệp (chmod +x) rồi tải lại trang này',
    detail: program,
  });
  assert.equal(
    failureWords('en', program).text,
    'The program go2rtc in the folder /srv/my tools cannot be run: make it executable (chmod +x), then reload this page',
  );
});
