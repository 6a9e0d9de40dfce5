// The shared worker every tab of the application in one browser connects to.
import { createHub } from './hub.js';

const hub = createHub();
self.onconnect = (ev) => hub.attach(ev.ports[0]);
