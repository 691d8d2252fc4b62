// Fakes for the library's unit tests: an agent's HTTP answers by script, and WebSockets the test drives.

// Answers each path from its script: {status, body}, an Error (the request fails) or "hang" (it never ends
// unless aborted). An exhausted script repeats its last answer.
export class FakeAgent {
  constructor(scripts = {}) {
    this.scripts = new Map(Object.entries(scripts));
    this.calls = [];    // the paths asked, in order
    this.inFlight = 0;  // requests not ended
    this.mostInFlight = 0;
    this.fetch = this.fetch.bind(this);
  }

  script(path, ...answers) {
    this.scripts.set(path, answers);
  }

  async fetch(url, init = {}) {
    const path = new URL(url).pathname;
    this.calls.push(path);
    const script = this.scripts.get(path) ?? [{status: 404, body: "404 page not found\n"}];
    const answer = script.length > 1 ? script.shift() : script[0];
    this.inFlight++;
    this.mostInFlight = Math.max(this.mostInFlight, this.inFlight);
    try {
      if (answer === "hang") {
        await new Promise((resolve, reject) => {
          init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        });
      }
      if (answer instanceof Error) throw answer;
      return {status: answer.status, text: async () => answer.body ?? ""};
    } finally {
      this.inFlight--;
    }
  }
}

// WebSockets that record what the library sends; the test opens, feeds and closes them, or `agent` does:
// called with each new socket once the library has set its handlers (as a real socket's events come later).
export function fakeSockets(agent = null) {
  const sockets = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.sent = [];
      this.closed = false;
      this.created = Date.now();
      this.onopen = this.onmessage = this.onerror = this.onclose = null;
      sockets.push(this);
      if (agent) queueMicrotask(() => this.closed || agent(this));
    }
    send(text) {
      this.sent.push(text);
    }
    close() {
      this.closed = true;
    }
    // What the agent does.
    open() {
      this.onopen?.({});
    }
    receive(text) {
      this.onmessage?.({data: text});
    }
    drop() {
      this.closed = true;
      this.onerror?.({});
      this.onclose?.({code: 1006});
    }
  }
  return {sockets, WebSocket: FakeSocket, open: () => sockets.filter((socket) => !socket.closed)};
}

// Every event of a connection, in order, as [name, payload].
export function recordEvents(agent) {
  const events = [];
  for (const name of ["record", "removed", "readers", "error", "status"]) {
    agent.on(name, (payload) => events.push(payload === undefined ? [name] : [name, payload]));
  }
  return events;
}

// A browser's local network permissions, by name: {name: state}. A name not given throws on the query, as
// in a browser that has no such permission. `set` changes a state and, unless told not to, sends the change
// event; `install` puts them into the global scope with the page's location and secure context, as a
// browser does, and gives back how to take them out again.
export class FakePermissions {
  constructor(states = {}) {
    this.statuses = new Map(Object.entries(states).map(([name, state]) => {
      const status = new EventTarget();
      status.state = state;
      return [name, status];
    }));
    this.queries = 0;
  }

  async query({name}) {
    this.queries++;
    const status = this.statuses.get(name);
    if (!status) throw new TypeError("'" + name + "' is not a valid permission name");
    return status;
  }

  set(name, state, {event = true} = {}) {
    const status = this.statuses.get(name);
    status.state = state;
    if (event) status.dispatchEvent(new Event("change"));
  }

  install({secure = true} = {}) {
    const globals = {
      navigator: {permissions: this},
      location: {protocol: secure ? "https:" : "http:"},
      isSecureContext: secure,
    };
    const before = Object.fromEntries(Object.keys(globals)
      .map((name) => [name, Object.getOwnPropertyDescriptor(globalThis, name)]));
    for (const [name, value] of Object.entries(globals)) {
      Object.defineProperty(globalThis, name, {value, configurable: true, writable: true});
    }
    return () => {
      for (const [name, descriptor] of Object.entries(before)) {
        if (descriptor) Object.defineProperty(globalThis, name, descriptor);
        else delete globalThis[name];
      }
    };
  }
}
