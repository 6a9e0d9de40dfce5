// The service's own texts in the page's language. Its errors and connection causes come
// as English texts that stay the same from one version to the next; the page knows them
// and says them in its own words. A text it does not know is shown as it came.
import { t } from './i18n.js';

const TEXTS = {
  'the service cannot be reached': 'svc.unreachable',
  'wrong password': 'svc.wrongPassword',
  'login required': 'svc.loginRequired',
  'busy, try again': 'svc.loginBusy',
  'Set a password for LAN/WAN login': 'login.needsPassword',
  'password required (empty string clears it)': 'svc.passwordRequired',
  'name required': 'svc.nameRequired',
  'port must be 1024-65535': 'svc.portRange',
  'port is already used by the web interface': 'svc.portWebUi',
  'feedback not configured': 'svc.feedbackOff',
  'one feedback mail per 30 seconds': 'svc.feedbackRate',
  'feedback too large': 'svc.feedbackTooLarge',
  'the core was changed elsewhere': 'svc.coreChanged',
  'the settings were changed elsewhere': 'svc.settingsChanged',
  'core not found': 'svc.coreNotFound',
  'core offline': 'svc.coreOffline',
  'superseded by a newer value': 'svc.superseded',
  'this channel has no on switch': 'svc.noOnSwitch',
  'this channel has no PFL switch': 'svc.noPflSwitch',
  'this fader has no level in dB': 'svc.faderNoDb',
  'this channel is offline': 'svc.channelOffline',
  'storage unavailable': 'svc.storage',
  'matrix storage unavailable': 'svc.storage',
  'save failed': 'svc.saveFailed',
  'upsert failed': 'svc.saveFailed',
  'matrix save failed': 'svc.saveFailed',
  'delete failed': 'svc.saveFailed',
  'could not persist password': 'svc.saveFailed',
  'invalid body': 'svc.badRequest',
  'bad request': 'svc.badRequest',
  'empty body': 'svc.badRequest',
  'an update is already running': 'svc.updateRunning',
  'there is no newer version to install': 'svc.noNewer',
  'rtp not running': 'svc.rtpOff',
  'no surface on that port': 'svc.noSurface',
  'not sent: the surface is not connected': 'svc.surfaceNotConnected',
  'no answer': 'svc.noAnswer',
  'channel not found': 'svc.channelNotFound',
  'not found': 'svc.notFound',
  'fader level out of range': 'svc.levelOutOfRange',
  'dhd not available': 'svc.kindUnavailable',
  'ember not available': 'svc.kindUnavailable',
  'core is not a DHD console': 'svc.wrongKind',
  'core is not an Ember+ provider': 'svc.wrongKind',
  'nothing to set': 'svc.nothingToSet',
  'kind/name required': 'svc.surfaceNameRequired',
  'unknown cmd': 'svc.unknownCommand',
  'method not allowed': 'svc.badMethod',
  'POST only': 'svc.badMethod',
  'POST required': 'svc.badMethod',
  'GET or POST only': 'svc.badMethod',
  'too many consoles followed': 'svc.tooManyFollowed',
  'no such live channel': 'svc.liveChannelGone',
  'live channel of another session': 'svc.liveChannelGone',
  'could not create session': 'svc.notOpened',
  'could not create channel': 'svc.notOpened',
  'coreId required': 'svc.badRequest',
  'kind (dhd or ember) and core required': 'svc.badRequest',
  'invalid portIndex': 'svc.badRequest',
  'invalid connection': 'svc.badRequest',
  'a JSON object expected': 'svc.badRequest',
  '"connections" must be a list': 'svc.badRequest',
  'was must be an object': 'svc.badRequest',
  'preset storage unavailable': 'svc.storage',
  'settings save failed': 'svc.saveFailed',
  'settings could not be saved': 'svc.saveFailed',
  'too many open streams': 'svc.busy',
  'the service is shutting down': 'svc.stopping',
  'kindA/nameA required': 'svc.routeNameRequired',
  'preset not found': 'svc.presetNotFound',
  // A request body the service does not take: none, or over its limit of 1 MiB.
  'missing or oversized Content-Length': 'svc.tooLarge',
  'Data error: missing or oversized Content-Length': 'svc.tooLarge',
};

// The fields the service names in its refusals, as the forms call them.
const FIELDS = { sortOrder: 'core.sortOrder', mode: 'tp.mode' };

// The fields a refusal of a too long text names (core/TextLimits on the service), as the forms call them.
const LONG_FIELDS = {
  id: 'core.id', coreId: 'core.id', label: 'core.label', host: 'core.host', token: 'core.token',
  name: 'svc.fieldName', nameA: 'svc.fieldName', nameB: 'svc.fieldName', surfaceName: 'svc.fieldName',
  kind: 'svc.fieldKind', kindA: 'svc.fieldKind', kindB: 'svc.fieldKind', surfaceKind: 'svc.fieldKind',
};

// A field a refusal names, as the forms call it.
function fieldName(name) {
  const key = FIELDS[name] || LONG_FIELDS[name];
  return key ? t(key) : name;
}

// Texts with a value inside: [pattern, key, the values from the match].
const PATTERNS = [
  [/^too many wrong passwords: logins are paused for (\d+) s$/, 'svc.loginPaused', (m) => ({ s: m[1] })],
  [/^curl exit 6$/, 'svc.updateHostNotFound', () => ({})],
  [/^curl exit 7$/, 'svc.updateRefused', () => ({})],
  [/^curl exit 28$/, 'svc.updateTimedOut', () => ({})],
  [/^curl exit (\d+)$/, 'svc.updateFailed', (m) => ({ code: m[1] })],
  [/^cannot confirm the update against the manifest: /, 'svc.updateUnconfirmed', () => ({})],
  [/^"(\w+)" must be a level from (-?[\d.]+) to (-?[\d.]+) dB$/, 'svc.levelRange', (m) => ({ min: m[2], max: m[3] })],
  [/^"?(\w+)"? must be true or false$/, 'svc.notSwitch', () => ({})],
  [/^(\w+) must be a text$/, 'svc.notText', (m) => ({ field: fieldName(m[1]) })],
  [/^(\w+) must be a whole number$/, 'svc.notWhole', (m) => ({ field: fieldName(m[1]) })],
  [/^(\w+) may not hold control characters$/, 'svc.controlChars', (m) => ({ field: fieldName(m[1]) })],
  [/^id may hold only letters, digits, '\.', '_' and '-'$/, 'svc.idChars', () => ({ allowed: t('allow.coreId') })],
  [/^host must be a name or address with an optional :port$/, 'svc.hostForm', () => ({})],
  [/^settings\.(.+) may nest at most (\d+) levels$/, 'svc.settingsDepth', (m) => ({ key: m[1], levels: m[2] })],
  [/^settings may hold at most (\d+) KB in all$/, 'svc.settingsSize', (m) => ({ kb: m[1] })],
  [/^control API switched off: the settings file could not be read \(kept as (.*)\)$/, 'svc.apiOffLost', (m) => ({ file: m[1] })],
  [/^level outside the console's range of (-?[\d.]+) to (-?[\d.]+) dB$/, 'svc.consoleRange', (m) => ({ min: m[1], max: m[2] })],
  [/^(\w+) must be a whole number from (-?\d+) to (-?\d+)$|^(\w+) must be (\d+)-(\d+)$/, 'form.wholeRange', (m) => {
    const [name, min, max] = m[1] ? m.slice(1, 4) : m.slice(4, 7);
    return { field: FIELDS[name] ? t(FIELDS[name]) : name, min, max };
  }],
  [/^(\w+) may be at most (\d+) characters$/, 'svc.tooLong', (m) => ({ field: LONG_FIELDS[m[1]] ? t(LONG_FIELDS[m[1]]) : m[1], max: m[2] })],
  [/^HTTP (\d+)$/, 'svc.http', (m) => ({ status: m[1] })],
  // Refusals of a name: said with what the name may hold.
  [/^invalid preset name$/, 'svc.badPresetName', () => ({ allowed: t('allow.presetName') })],
  [/^id required$/, 'svc.idRequired', () => ({ allowed: t('allow.coreId') })],
  [/^id may not be "\." or "\.\."$/, 'svc.idDots', () => ({})],
  [/^\w+ must be "dhd" or "ember"$/, 'svc.coreKind', () => ({})],
  [/^\w+ must be "usb" or "rtp"$/, 'svc.endpointKind', () => ({})],
  [/^\w+ names no stored core$/, 'svc.noSuchCore', () => ({})],
  [/^preset not recorded, nor its file put back(?:: (.*))?$/, 'svc.presetNotPutBack', (m) => ({ why: m[1] ? savedCause(m[1]) : '' })],
  // A field a request left out; the whole texts above say more where the page knows more.
  [/^(\w+) required$/, 'form.required', (m) => ({ field: fieldName(m[1]) })],
  [/^port (\d+) is in use by another program$/, 'svc.apiPortInUse', (m) => ({ port: m[1] })],
  [/^no permission to listen on port (\d+)$/, 'svc.apiPortDenied', (m) => ({ port: m[1] })],
  [/^could not listen on port (\d+): (.*)$/, 'svc.apiListenFailed', (m) => ({ port: m[1], detail: m[2] })],
];

// Why a change was not stored, as the service names it after a failed save's text.
const SAVE_CAUSES = {
  'the disk is full': 'svc.diskFull',
  'the data folder is read-only': 'svc.readOnly',
  'the data folder may not be written': 'svc.noWriteRight',
};

const savedCause = (why) => (SAVE_CAUSES[why] ? t(SAVE_CAUSES[why]) : why);

export function serviceText(text) {
  if (typeof text !== 'string') return text;
  if (TEXTS[text]) return t(TEXTS[text]);
  const cut = text.indexOf(': ');
  if (cut > 0 && TEXTS[text.slice(0, cut)] === 'svc.saveFailed') return t('svc.saveFailedBecause', { why: savedCause(text.slice(cut + 2)) });
  for (const [pattern, key, values] of PATTERNS) {
    const m = pattern.exec(text);
    if (m) return t(key, values(m));
  }
  return text;
}

// A console connection's cause: the service's named causes, and the network library's
// own words for the same failures.
const CAUSES = [
  [/^connection refused$|Connection refused/i, 'cause.refused'],
  [/^host not found$|Host not found|Name or service not known|No address/i, 'cause.hostNotFound'],
  [/^timed out$|Timeout|timed out/i, 'cause.timedOut'],
  [/^login refused$/, 'cause.loginRefused'],
  [/^no answer$/, 'cause.noAnswer'],
  [/^a message of (\d+) bytes is over the limit of (\d+)$/, 'cause.messageTooLarge', (m) => ({ size: m[1], limit: m[2] })],
  [/^connection lost$|Connection reset|Connection aborted|Broken pipe/i, 'cause.lost'],
  [/No route to host|Network is unreachable|Host is unreachable/i, 'cause.unreachable'],
];

export function causeText(cause) {
  for (const [pattern, key, values] of CAUSES) {
    const m = pattern.exec(cause);
    if (m) return t(key, values?.(m));
  }
  return cause;
}

// Messages a console sent that the service could not read: how many, and why the last could not.
const UNREADABLE = { 'not JSON': 'unread.notJson', 'not a JSON object': 'unread.notObject' };

export const unreadableText = (count, cause) => t('core.unreadable', { n: count, cause: UNREADABLE[cause] ? t(UNREADABLE[cause]) : cause });

// Why a feedback mail was not sent: the network library's and the mail session's words
// (the address of the place that failed is kept), said with what to check.
const MAIL_CAUSES = [
  [/^Connection refused: (.+)$/i, 'fb.mailRefused', (m) => ({ address: m[1] })],
  [/^(?:Host not found|No address found): (.+)$/i, 'fb.mailHostNotFound', (m) => ({ host: m[1] })],
  [/^Timeout|timed out/i, 'fb.mailTimedOut', () => ({})],
  [/^SMTP Exception/, 'fb.mailRejected', () => ({})],
];

export function mailFailureText(text) {
  for (const [pattern, key, values] of MAIL_CAUSES) {
    const m = pattern.exec(String(text));
    if (m) return t(key, values(m));
  }
  return t('fb.mailFailed');
}
