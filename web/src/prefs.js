// UI preferences (language, theme, last tab), kept by the service in the client
// settings so that every browser of the studio sees the same.
import { api, get } from './api.js';
import { browserLanguage, setLanguage } from './i18n.js';
import { emit, state } from './live.js';

export async function loadPrefs() {
  try {
    const client = await get('/api/settings');
    state.prefs = (client && typeof client.ui === 'object' && client.ui) || {};
  } catch {
    state.prefs = {};
  }
  apply();
}

function apply() {
  setLanguage(state.prefs.lang || browserLanguage());
  document.documentElement.dataset.theme = state.prefs.theme === 'light' ? 'light' : 'dark';
}

let pending = {};
let timer = null;
// Stores one preference; the last tab is written lazily, the others at once.
export function savePref(key, value, { now = false } = {}) {
  state.prefs[key] = value;
  pending[key] = value;
  clearTimeout(timer);
  const flush = () => {
    const ui = pending;
    pending = {};
    return api('PATCH', '/api/settings', { ui });
  };
  if (now) return flush();
  timer = setTimeout(() => flush().catch(() => {}), 1000);
  return Promise.resolve();
}

export async function setPrefs(values) {
  Object.assign(state.prefs, values);
  Object.assign(pending, values);
  clearTimeout(timer);
  const ui = pending;
  pending = {};
  await api('PATCH', '/api/settings', { ui });
  apply();
  emit('prefs');
}
