// UI preferences (language, theme), kept by the service in the client settings so that
// every browser of the studio sees the same; the last view is kept by each browser.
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

// The last view is this browser's own: a tablet in the control room does not open on
// the view the studio machine showed last.
const LAST_VIEW = 'quorvanta.lastView';
export function lastView() {
  try {
    return localStorage.getItem(LAST_VIEW) || '';
  } catch {
    return '';
  }
}
export function keepLastView(name) {
  try {
    localStorage.setItem(LAST_VIEW, name);
  } catch {
    // Storage refused (a private window): the overview opens next time.
  }
}

export async function setPrefs(values) {
  Object.assign(state.prefs, values);
  await api('PATCH', '/api/settings', { ui: values });
  apply();
  emit('prefs');
}
