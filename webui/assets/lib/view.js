// The service's active view: which page's data the collector gathers and streams. It is sent
// again after the stream reconnects, since a restarted service starts in its dashboard view.

import {setView} from './api.js';
import {live} from './stream.js';

let current = 'dashboard';

export function useView(view) {
  current = view;
  live.expectView(setView(view));
}

live.onReconnect = () => useView(current);
