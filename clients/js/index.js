// The page library of the clinic's local device agent: one object that reaches the agent in either of its
// modes (polling endpoints or the push channel), tells the page about records, removals, reader lists and
// errors as events, and keeps reconnecting while the agent is away. No dependency: it needs only `fetch`
// and, for push mode, `WebSocket` (both global in browsers; in Node 20 pass `WebSocket` or run with
// --experimental-websocket).

/** Error codes a page can act on. */
export const ErrorCode = Object.freeze({
  AGENT_UNREACHABLE: "AGENT_UNREACHABLE",
  LOCAL_NETWORK_BLOCKED: "LOCAL_NETWORK_BLOCKED",
  ORIGIN_FORBIDDEN: "ORIGIN_FORBIDDEN",
  DEVICE_ERROR: "DEVICE_ERROR",
  PROTOCOL: "PROTOCOL",
});

/** What `status()` rejects with: an Error with one of the codes above. */
export class AgentError extends Error {
  constructor(code, message) {
    super(message);
    this.name = "AgentError";
    this.code = code;
  }
}

const EVENTS = ["record", "removed", "readers", "error", "status"];
const MODES = ["auto", "polling", "push"];
// The push channel's opt-in: besides records, "removed", "error" and fresh reader lists.
const ANNOUNCEMENT = JSON.stringify({type: "readers", events: 2});
// A push connection counts as one that worked, and ends the back-off, once it has stayed open longer than one
// of the agent's 3-second passes. Its first message is no such proof: the agent answers the announcement
// the moment it accepts the socket, so an agent that accepts and then fails (on its first device pass, or
// at once) would otherwise be reconnected to every second for ever.
const STABLE_SOCKET_MS = 5000;
const RECORD_KEYS = ["device", "card", "name", "surname", "patronymic", "birthDate", "gender", "policyType",
  "policyNumber", "policyIssueDate", "insuranceAccountNumber"];

const MESSAGES = {
  unreachable: "Nothing answers at %s: the agent is not installed, not running, or listens on another port",
  blocked: "The browser did not let this page reach the agent at %s: the site needs the user's (or the " +
    "browser policy's) permission to access devices on the local network",
  mixed: "The browser does not let an https page reach %s over plain http: address the agent as localhost, " +
    "or run it with use_ssl",
  forbidden: "The agent refused this page's origin: add it to allowed_hosts in the agent's configuration",
};

function format(text, value) {
  return text.replace("%s", value);
}

function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value) &&
    RECORD_KEYS.every((key) => key in value);
}

function isReaderList(value) {
  return Array.isArray(value) &&
    value.every((reader) => reader !== null && typeof reader === "object" && typeof reader.name === "string" &&
      typeof reader.card === "boolean");
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// An error from a handler must not stop the library or the other handlers: it is reported as an uncaught
// error is (the browser's reportError; elsewhere thrown from a timer of its own).
function reportLater(error) {
  if (typeof globalThis.reportError === "function") {
    globalThis.reportError(error);
    return;
  }
  setTimeout(() => {
    throw error;
  }, 0);
}

class Closed extends Error {}

// What a status() call rejects with once the connection is closed: the platform's own sign of an operation
// that was called off, which a page already tells apart from a fault (as with an aborted fetch).
function closedError() {
  return new DOMException("The connection to the agent is closed", "AbortError");
}

class Connection {
  constructor(options = {}) {
    const url = String(options.url ?? "http://localhost:5000").replace(/\/+$/, "");
    if (!/^https?:\/\/[^/]+$/i.test(url)) throw new TypeError("url must be http(s)://host[:port], not " + url);
    const mode = options.mode ?? "auto";
    if (!MODES.includes(mode)) throw new TypeError("mode must be auto, polling or push, not " + mode);
    this._url = url;
    this._wanted = mode;
    this._pollInterval = Math.max(100, Number(options.pollInterval ?? 1000) || 1000);
    this._retryDelay = Math.max(10, Number(options.retryDelay ?? 1000) || 1000);
    this._maxRetryDelay = Math.max(this._retryDelay, Number(options.maxRetryDelay ?? 15000) || 15000);
    this._fetch = options.fetch ?? globalThis.fetch?.bind(globalThis);
    this._WebSocket = options.WebSocket ?? globalThis.WebSocket;
    if (typeof this._fetch !== "function") throw new TypeError("no fetch: pass one as options.fetch");

    this._handlers = new Map(EVENTS.map((event) => [event, new Set()]));
    this._closed = false;
    this._mode = mode === "auto" ? null : mode;
    this._redetect = mode === "auto";  // auto mode looks (again) before the next step
    this._lookedAfter = false;  // auto mode has looked since the last answer that settled anything
    this._up = null;  // unknown until the first answer or failure
    this._record = null;
    this._readers = null;
    this._lastError = null;  // the error last emitted, until a good answer
    this._failures = 0;      // in a row, for the back-off
    this._reached = false;   // the agent has answered this page at least once
    this._timer = null;
    this._socket = null;
    this._aborts = new Set();  // one per request in flight (the steps' own, status() calls, diagnoses)
    this._generation = 0;    // bumped on close and on each new socket, so stale callbacks do nothing
    this._start(0);
  }

  get mode() { return this._mode; }
  get up() { return this._up; }
  get record() { return this._record; }
  get readers() { return this._readers; }

  on(event, handler) {
    if (typeof handler !== "function") throw new TypeError("the handler of " + event + " must be a function");
    this._handlersOf(event).add(handler);
    return this;
  }

  off(event, handler) {
    this._handlersOf(event).delete(handler);
    return this;
  }

  async status() {
    if (this._closed) throw closedError();
    const abort = this._controller();
    let answer, body;
    try {
      answer = await this._request("/status", abort);
      body = await answer.text();
      if (abort.signal.aborted) throw new Closed();
    } catch (error) {
      if (error instanceof Closed || abort.signal.aborted) throw closedError();
      throw error;
    } finally {
      this._release(abort);
    }
    if (answer.status === 200) {
      try {
        const status = JSON.parse(body);
        if (status && typeof status === "object" && typeof status.mode === "string") return status;
      } catch {
        // below
      }
      throw new AgentError(ErrorCode.PROTOCOL, "The agent's /status is not what this library reads");
    }
    throw this._answerError(answer.status, body, "/status");
  }

  close() {
    if (this._closed) return;
    this._closed = true;
    this._generation++;
    clearTimeout(this._timer);
    this._timer = null;
    for (const abort of this._aborts) abort.abort();
    this._aborts.clear();
    this._closeSocket();
  }

  _handlersOf(event) {
    const handlers = this._handlers.get(event);
    if (!handlers) throw new TypeError("no such event: " + event + " (events: " + EVENTS.join(", ") + ")");
    return handlers;
  }

  _emit(event, payload) {
    if (this._closed) return;
    for (const handler of [...this._handlers.get(event)]) {
      if (this._closed) return;  // a handler closed the connection: nothing more, not even to the others
      try {
        handler(payload);
      } catch (error) {
        reportLater(error);
      }
    }
  }

  // Timers and the back-off.

  _start(delay) {
    clearTimeout(this._timer);
    if (this._closed) return;
    const generation = this._generation;
    this._timer = setTimeout(() => {
      this._timer = null;
      if (generation === this._generation && !this._closed) this._run().catch((error) => this._fail(error));
    }, delay);
  }

  _backoff() {
    const delay = Math.min(this._maxRetryDelay, this._retryDelay * 2 ** Math.min(this._failures, 20));
    this._failures++;
    return delay;
  }

  async _run() {
    const mode = this._redetect ? await this._detect() : this._mode;
    if (mode === "push") this._openSocket();
    else await this._poll();
  }

  // Anything thrown out of a step: the agent (or the way to it) failed; try again after the back-off.
  _fail(error) {
    if (this._closed || error instanceof Closed) return;
    this._stepFailed(error instanceof AgentError ? error : new AgentError(ErrorCode.PROTOCOL, String(error?.message ?? error)));
  }

  // A step got no answer it could use. In auto mode an answer the library cannot read is most likely the
  // agent restarted in the other mode: it looks again (its /status first, as on start) before each next
  // try; the first time at once and without telling the page, since a reconfigured agent is no fault. Only
  // a failure right after such a fresh look is told, and backed off, so a port that keeps answering nonsense
  // costs one request per try and not a loop.
  _stepFailed(error) {
    if (this._wanted === "auto" && error.code === ErrorCode.PROTOCOL) {
      this._redetect = true;
      if (!this._lookedAfter) return this._start(0);
    }
    this._problem(error);
    this._start(this._backoff());
  }

  // Reachability, errors and what goes with them.

  _setUp(up) {
    if (this._up === up) return;
    this._up = up;
    if (!up) {
      // The record can no longer be vouched for: the page must not keep showing it.
      this._dropRecord();
      // Auto mode looks again when the agent is back: it may have been reconfigured meanwhile.
      if (this._wanted === "auto") this._redetect = true;
    }
    this._emit("status", {up, mode: this._mode});
  }

  _problem(error) {
    if (error.code === ErrorCode.AGENT_UNREACHABLE || error.code === ErrorCode.LOCAL_NETWORK_BLOCKED) {
      this._setUp(false);
    } else {
      this._setUp(true);
    }
    // Whatever went wrong, the record on screen can no longer be vouched for (an answer the library cannot
    // read may have been its removal).
    this._dropRecord();
    const info = {code: error.code, message: error.message};
    if (this._lastError && same(this._lastError, info)) return;
    this._lastError = info;
    this._emit("error", info);
  }

  // The agent answered as it should. `settled`: the answer about the record (or an open push channel), which
  // ends any error. The back-off is the caller's: a polling round resets it, a socket only once it proved
  // itself (see STABLE_SOCKET_MS).
  _good(settled = true) {
    this._reached = true;
    if (settled) {
      this._lastError = null;
      this._lookedAfter = false;
    }
    this._setUp(true);
  }

  _showRecord(record) {
    if (this._record !== null && same(this._record, record)) return;
    this._record = record;
    this._emit("record", record);
  }

  _dropRecord() {
    if (this._record === null) return;
    this._record = null;
    this._emit("removed", undefined);
  }

  _showReaders(readers) {
    if (this._readers !== null && same(this._readers, readers)) return;
    this._readers = readers;
    this._emit("readers", readers);
  }

  // HTTP.

  // Each request has an AbortController that close() calls on, so that nothing is left running.
  _controller() {
    const abort = new AbortController();
    this._aborts.add(abort);
    return abort;
  }

  _release(abort) {
    this._aborts.delete(abort);
  }

  async _request(path, abort) {
    try {
      return await this._fetch(this._url + path, {cache: "no-store", signal: abort.signal});
    } catch {
      if (this._closed || abort.signal.aborted) throw new Closed();
      const error = await this._diagnose(abort.signal);
      if (this._closed || abort.signal.aborted) throw new Closed();
      throw error;
    }
  }

  // Why a request or a socket failed without an answer the page may read. In a browser the reason is
  // hidden; what the page can still find out: a plain (no-cors) request that the agent answers means it is
  // there and refused this page (a refused origin gets no CORS header); an https page cannot use plain http
  // beyond loopback; a local network permission that is denied while the agent never answered this page.
  async _diagnose(signal) {
    const location = globalThis.location;
    if (location?.protocol === "https:" && this._url.startsWith("http:") &&
        !/^http:\/\/(localhost|127\.\d+\.\d+\.\d+|\[::1\])(:\d+)?$/i.test(this._url)) {
      return new AgentError(ErrorCode.LOCAL_NETWORK_BLOCKED, format(MESSAGES.mixed, this._url));
    }
    if (location) {
      try {
        const answer = await this._fetch(this._url + "/status", {mode: "no-cors", cache: "no-store", signal});
        if (answer) return new AgentError(ErrorCode.ORIGIN_FORBIDDEN, MESSAGES.forbidden);
      } catch {
        // nothing answered this either
      }
      // Once the agent has answered this page the browser lets it through: a failure is then the agent's.
      for (const name of this._reached ? [] : ["local-network-access", "local-network", "loopback-network"]) {
        try {
          const permission = await globalThis.navigator?.permissions?.query({name});
          if (permission?.state === "denied") {
            return new AgentError(ErrorCode.LOCAL_NETWORK_BLOCKED, format(MESSAGES.blocked, this._url));
          }
        } catch {
          // this browser has no such permission
        }
      }
    }
    return new AgentError(ErrorCode.AGENT_UNREACHABLE, format(MESSAGES.unreachable, this._url));
  }

  // Why a socket closed before it opened: the agent answers /status when it is there. Throws Closed after
  // close().
  async _diagnoseSocket() {
    const abort = this._controller();
    let answer, body;
    try {
      answer = await this._request("/status", abort);
      body = await answer.text();
    } catch (error) {
      if (this._closed || abort.signal.aborted) throw new Closed();
      throw error;
    } finally {
      this._release(abort);
    }
    if (answer.status === 403) return new AgentError(ErrorCode.ORIGIN_FORBIDDEN, MESSAGES.forbidden);
    let mode = null;
    try {
      mode = JSON.parse(body)?.mode ?? null;
    } catch {
      // an agent without /status
    }
    if (mode === "push") {
      return new AgentError(ErrorCode.PROTOCOL, "The agent at " + this._url + " did not take the WebSocket");
    }
    return new AgentError(ErrorCode.PROTOCOL, "The agent at " + this._url + " does not serve push mode" +
      (mode ? " (it serves " + mode + ")" : ""));
  }

  _answerError(status, body, path) {
    const text = String(body ?? "").trim();
    if (status === 403) return new AgentError(ErrorCode.ORIGIN_FORBIDDEN, MESSAGES.forbidden);
    if (status === 500) return new AgentError(ErrorCode.DEVICE_ERROR, text || "device error");
    return new AgentError(ErrorCode.PROTOCOL,
      "Unexpected answer " + status + " to " + path + (text ? ": " + text : "") +
      (this._wanted === "auto" ? "" : " (is the agent in " + (this._wanted === "push" ? "polling" : "push") +
        " mode?)"));
  }

  // One GET: the status and the body, or an error thrown.
  async _get(path) {
    if (this._closed) throw new Closed();
    const abort = this._controller();
    try {
      const answer = await this._request(path, abort);
      const body = await answer.text();
      if (this._closed) throw new Closed();
      return {status: answer.status, body};
    } catch (error) {
      if (this._closed || abort.signal.aborted) throw new Closed();
      throw error instanceof AgentError || error instanceof Closed ? error : await this._diagnose(abort.signal);
    } finally {
      this._release(abort);
    }
  }

  // Auto mode: the agent's /status names its mode; an agent without it answers /status 404 in polling mode
  // and 400 (a request that is not a WebSocket handshake) in push mode.
  // It says what it chose: with the status event that comes once the agent is reachable, or one of its own
  // when the agent stayed reachable and only its mode changed.
  async _detect() {
    this._lookedAfter = true;
    const {status, body} = await this._get("/status");
    let mode = null;
    if (status === 200) {
      try {
        const parsed = JSON.parse(body);
        if (parsed?.mode === "polling" || parsed?.mode === "push") mode = parsed.mode;
      } catch {
        // below
      }
      if (mode === null) throw new AgentError(ErrorCode.PROTOCOL, "The agent's /status is not what this library reads");
    } else if (status === 403) {
      throw this._answerError(status, body, "/status");
    } else {
      const readers = await this._get("/readers");
      if ([200, 404, 500].includes(readers.status)) mode = "polling";
      else if (readers.status === 400) mode = "push";
      else throw this._answerError(readers.status, readers.body, "/readers");
    }
    const changed = mode !== this._mode;
    this._mode = mode;
    this._redetect = false;
    if (changed) {
      this._dropRecord();  // read by the agent before its restart: the new mode tells it again if it is there
      if (this._up === true) this._emit("status", {up: true, mode});
    }
    return mode;
  }

  // Polling mode: /readers, then /data, one request at a time, then a pause.

  async _poll() {
    const readers = await this._get("/readers");
    if (readers.status === 200) {
      const list = this._json(readers.body, isReaderList, "/readers");
      this._good(false);
      this._showReaders(list);
    } else if (readers.status === 404) {
      this._good(false);
      this._showReaders([]);
    } else if (readers.status !== 500) {  // a device error there is said again by /data
      throw this._answerError(readers.status, readers.body, "/readers");
    }

    const data = await this._get("/data");
    if (data.status === 200) {
      const record = this._json(data.body, isRecord, "/data");
      this._failures = 0;
      this._good();
      this._showRecord(record);
    } else if (data.status === 404) {
      this._failures = 0;
      this._good();
      this._dropRecord();
    } else if (data.status === 500) {
      this._failures = 0;  // the agent answered: no back-off, the device is asked again at the usual pace
      this._problem(this._answerError(data.status, data.body, "/data"));
    } else {
      return this._stepFailed(this._answerError(data.status, data.body, "/data"));
    }
    this._start(this._pollInterval);
  }

  _json(body, valid, path) {
    let value;
    try {
      value = JSON.parse(body);
    } catch {
      value = undefined;
    }
    if (!valid(value)) throw new AgentError(ErrorCode.PROTOCOL, "Unreadable answer to " + path);
    return value;
  }

  // Push mode: one socket at a time; announced with the opt-in; reopened after the back-off when it closes.

  _openSocket() {
    if (typeof this._WebSocket !== "function") {
      throw new AgentError(ErrorCode.PROTOCOL,
        "No WebSocket: pass one as options.WebSocket (Node 20: run with --experimental-websocket)");
    }
    this._closeSocket();
    const generation = ++this._generation;
    const socket = new this._WebSocket(this._url.replace(/^http/i, "ws") + "/");
    this._socket = socket;
    let opened = null;  // when it opened
    const current = () => generation === this._generation && !this._closed;
    socket.onopen = () => {
      if (!current()) return;
      opened = Date.now();
      socket.send(ANNOUNCEMENT);
      this._good();
    };
    socket.onmessage = (event) => {
      if (current()) this._message(event.data);
    };
    // A socket that fails says so with "error", "close" or both (Node 20's socket gives no "close" for a
    // refused handshake): the first one is handled, once.
    let ended = false;
    socket.onerror = socket.onclose = () => {
      if (!current() || ended) return;
      ended = true;
      this._closeSocket();
      if (opened !== null) {
        // The agent went away or dropped us: try again, soon after a connection that worked; if the agent
        // is gone, that attempt says so.
        this._dropRecord();
        if (Date.now() - opened >= STABLE_SOCKET_MS) this._failures = 0;
        this._start(this._backoff());
        return;
      }
      this._diagnoseSocket().then((error) => {
        if (current()) this._stepFailed(error);
      }, (error) => {
        if (current()) this._fail(error);
      });
    };
  }

  _closeSocket() {
    const socket = this._socket;
    this._socket = null;
    if (!socket) return;
    socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
    try {
      socket.close();
    } catch {
      // already closing
    }
  }

  _message(data) {
    let message;
    try {
      message = JSON.parse(typeof data === "string" ? data : new TextDecoder().decode(data));
    } catch {
      message = undefined;
    }
    const type = message?.type;
    if (type === "readers" && isReaderList(message.data)) {
      this._showReaders(message.data);
    } else if (type === "data" && isRecord(message.data)) {
      this._lastError = null;
      this._showRecord(message.data);
    } else if (type === "removed") {
      this._lastError = null;
      this._dropRecord();
    } else if (type === "error" && typeof message.data === "string") {
      // The agent sends an error once until it changes or a read works, which the page may not see (a card
      // taken out after a failed read): each one it sends is told.
      this._lastError = null;
      this._problem(new AgentError(ErrorCode.DEVICE_ERROR, message.data));
    } else if (typeof type !== "string" || ["readers", "data", "error"].includes(type)) {
      this._problem(new AgentError(ErrorCode.PROTOCOL, "Unreadable message from the agent"));
    }
    // Other types are for newer pages: ignored.
  }
}

/**
 * Starts talking to the agent and gives the object to listen on. Nothing is sent before the first timer
 * turn, so handlers attached right after the call miss nothing.
 */
export function connect(options) {
  return new Connection(options);
}
