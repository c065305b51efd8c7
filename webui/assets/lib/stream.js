// The two server-sent event channels: the live telemetry stream (/api/stream) and the update
// channel (/api/update/events). Both reconnect by themselves and report their state.

const RETRY_MS = 3000;
const STALL_MS = 15000;

// One EventSource that is re-created when the browser gives up on it (an HTTP error answer
// closes it for good; a dropped connection is retried by the browser itself).
class Channel {
  constructor(url, {names = [], onMessage, onNamed, onState}) {
    this.url = url;
    this.names = names;
    this.onMessage = onMessage;
    this.onNamed = onNamed;
    this.onState = onState;
    this.es = null;
    this.timer = null;
    this.state = 'connecting';
  }

  start() {
    if (this.es) return;
    const es = new EventSource(this.url);
    this.es = es;
    es.onopen = () => this.setState('open');
    es.onmessage = (e) => this.dispatch(e.data, (json) => this.onMessage && this.onMessage(json));
    for (const name of this.names) {
      es.addEventListener(name, (e) => this.dispatch(e.data, (json) => this.onNamed && this.onNamed(name, json)));
    }
    es.onerror = () => {
      this.setState('reconnecting');
      if (es.readyState === EventSource.CLOSED) {
        es.close();
        this.es = null;
        clearTimeout(this.timer);
        this.timer = setTimeout(() => this.start(), RETRY_MS);
      }
    };
  }

  dispatch(text, fn) {
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      return;  // not one of ours; the channels carry JSON only
    }
    fn(json);
  }

  setState(state) {
    if (state === this.state) return;
    this.state = state;
    if (this.onState) this.onState(state);
  }
}

// The live telemetry stream: frames {"sensors": {...}, "cpuProcesses": {...}, ...}.
class LiveStream {
  constructor() {
    this.listeners = new Set();
    this.frames = 0;
    this.last = null;
    this.lastAt = 0;
    this.state = 'connecting';
    this.statusEl = null;
    // A frame is known to follow the page's view once the view change was answered and two
    // frames have arrived since; until then a missing section may just belong to another view.
    this.confirmed = false;
    this.epoch = 0;
    this.armed = -1;
    this.sinceArmed = 0;
    this.down = false;
    this.onReconnect = null;
    this.channel = new Channel('/api/stream', {
      onMessage: (json) => this.onMessage(json),
      onState: (s) => {
        if (s === 'reconnecting') {
          this.down = true;
          this.show('reconnecting');
        } else if (s === 'open') {
          if (this.state !== 'live') this.show('connected');
          if (this.down && this.onReconnect) this.onReconnect();
          this.down = false;
        }
      },
    });
  }

  start(statusEl) {
    this.statusEl = statusEl;
    this.channel.start();
    setInterval(() => {
      if (this.state === 'live' && Date.now() - this.lastAt > STALL_MS) this.show('stalled');
    }, 1000);
  }

  onMessage(json) {
    if (!json || typeof json !== 'object') return;
    if (json.type === 'uiReload') {
      location.reload();
      return;
    }
    if (json.type === 'connected') {
      if (this.state !== 'live') this.show('connected');
      return;
    }
    if (!json.sensors) return;
    if (this.armed === this.epoch && !this.confirmed) {
      this.sinceArmed += 1;
      if (this.sinceArmed >= 2) this.confirmed = true;
    }
    this.frames += 1;
    this.last = json;
    this.lastAt = Date.now();
    this.show('live');
    if (this.statusEl) this.statusEl.dataset.frames = String(this.frames);
    for (const fn of this.listeners) {
      try {
        fn(json);
      } catch (e) {
        console.warn('frame listener failed', e);
      }
    }
  }

  show(state) {
    this.state = state;
    const el = this.statusEl;
    if (!el) return;
    const looks = {
      live: ['live', 'pill pill-live'],
      connected: ['connected, waiting for data', 'pill pill-wait'],
      connecting: ['connecting', 'pill pill-wait'],
      reconnecting: ['reconnecting', 'pill pill-bad'],
      stalled: ['no new data', 'pill pill-warn'],
    }[state];
    document.body.dataset.stream = state;
    el.textContent = looks[0];
    el.className = looks[1];
    el.dataset.state = state;
  }

  // Called with the answer promise of a view change.
  expectView(answer) {
    this.epoch += 1;
    const epoch = this.epoch;
    this.confirmed = false;
    Promise.resolve(answer).finally(() => {
      if (epoch !== this.epoch) return;
      this.armed = epoch;
      this.sinceArmed = 0;
    });
  }

  // fn(frame) for every frame; returns the function that stops it.
  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

// The update channel: named events "snapshot", "update", "control", "alerts", "che-summary".
// Each named event is followed by the same data unnamed; only the named form is used.
class UpdateEvents {
  constructor() {
    this.listeners = new Map();
    this.latest = new Map();
    this.state = 'connecting';
    this.channel = new Channel('/api/update/events', {
      names: ['snapshot', 'update', 'control', 'alerts', 'che-summary'],
      onNamed: (name, json) => this.onNamed(name, json),
      onState: (s) => {
        this.state = s;
      },
    });
  }

  start() {
    this.channel.start();
  }

  onNamed(name, json) {
    if (name === 'control' && json && json.type === 'uiReload') {
      location.reload();
      return;
    }
    this.latest.set(name, json);
    for (const fn of this.listeners.get(name) || []) {
      try {
        fn(json);
      } catch (e) {
        console.warn(`${name} listener failed`, e);
      }
    }
  }

  on(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name).add(fn);
    return () => this.listeners.get(name).delete(fn);
  }
}

export const live = new LiveStream();
export const updates = new UpdateEvents();
