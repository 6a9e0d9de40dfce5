// Requests to the service's HTTP API. Every failure carries the service's own error
// text; a 401 or 403 also tells the application that the login is gone.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const authListeners = new Set();
export const onAuthLost = (fn) => authListeners.add(fn);

export async function api(method, path, body) {
  const init = { method, headers: {}, credentials: 'same-origin' };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, 'the service cannot be reached');
  }
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok || (data && data.ok === false)) {
    const message = (data && data.error) || `HTTP ${res.status}`;
    if ((res.status === 401 || res.status === 403) && !path.startsWith('/api/login'))
      for (const fn of authListeners) fn(message, res.status);
    throw new ApiError(res.status, message);
  }
  return data;
}

export const get = (path) => api('GET', path);
export const post = (path, body = {}) => api('POST', path, body);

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
