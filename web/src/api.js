// Requests to the service's HTTP API. Every failure carries the service's own error
// text; a 401 or 403 also tells the application that the login is gone.
import { SLOW_MS } from './dom.js';
import { REPLACED, request } from './link.js';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const authListeners = new Set();
export const onAuthLost = (fn) => authListeners.add(fn);

// How the page's requests fare: how many wait longer than SLOW_MS (then the top bar no
// longer says "Live"), and whether the last one to end failed to reach the service.
export const traffic = { waiting: 0, failing: false };
const trafficListeners = new Set();
export const onTraffic = (fn) => trafficListeners.add(fn);
const trafficChanged = () => trafficListeners.forEach((fn) => fn());

async function send(method, path, body, options) {
  let slow = false;
  const timer = setTimeout(() => {
    slow = true;
    traffic.waiting++;
    trafficChanged();
  }, SLOW_MS);
  const res = await request(method, path, body, options);
  clearTimeout(timer);
  if (slow) traffic.waiting--;
  if (res.status === REPLACED) {
    if (slow) trafficChanged();
    return res;
  }
  const failing = res.status === 0;
  if (slow || failing !== traffic.failing) {
    traffic.failing = failing;
    trafficChanged();
  }
  return res;
}

// A command replaced by a newer one to the same control rejects with `replaced` set.
export async function api(method, path, body, options) {
  const res = await send(method, path, body, options);
  if (res.status === 0) throw new ApiError(0, 'the service cannot be reached');
  if (res.status === REPLACED) throw Object.assign(new ApiError(REPLACED, 'replaced'), { replaced: true });
  const text = res.text;
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (res.status < 200 || res.status > 299 || (data && data.ok === false)) {
    const message = (data && data.error) || `HTTP ${res.status}`;
    if ((res.status === 401 || res.status === 403) && !path.startsWith('/api/login'))
      for (const fn of authListeners) fn(message, res.status);
    throw Object.assign(new ApiError(res.status, message), { data });
  }
  return data;
}

export const get = (path) => api('GET', path);
export const post = (path, body = {}, options) => api('POST', path, body, options);

// Runs an action and reports it on a result line: busy, then done or the error text.
export async function act(result, busyText, fn, doneText) {
  result?.busy(busyText);
  try {
    const value = await fn();
    result?.ok(typeof doneText === 'function' ? doneText(value) : doneText);
    return value;
  } catch (e) {
    result?.fail(e.message);
    return undefined;
  }
}
