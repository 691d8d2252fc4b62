// clinic-agent: the page library of the clinic's local device agent, as a plain script.
// Made by build.mjs from index.js: do not edit (edit index.js and run `npm run build`). MIT licence (LICENSE).
//   <script src="clinic-agent.js"></script>
//   <script>const agent = ClinicAgent.connect({url: "http://localhost:5000"}); agent.on("record", show);</script>
// The global ClinicAgent has the module's exports: connect, ErrorCode and AgentError.
(function () {
"use strict";

// The page library of the clinic's local device agent: one object that reaches the agent in either of its
// modes (polling endpoints or the push channel), tells the page about records, removals, reader lists and
// errors as events, and keeps reconnecting while the agent is away. No dependency: it needs only `fetch`
// and, for push mode, `WebSocket` (both global in browsers; in Node 20 pass `WebSocket` or run with
// --experimental-websocket). build.mjs makes clinic-agent.js of this file, for pages without a bundler:
// keep it one module without imports, whose exports are `export const`, `export class` and `export function`.

/** Error codes a page can act on. */
const ErrorCode = Object.freeze({
  AGENT_UNREACHABLE: "AGENT_UNREACHABLE",
  LOCAL_NETWORK_BLOCKED: "LOCAL_NETWORK_BLOCKED",
  TIMEOUT: "TIMEOUT",
  ORIGIN_FORBIDDEN: "ORIGIN_FORBIDDEN",
  DEVICE_ERROR: "DEVICE_ERROR",
  PROTOCOL: "PROTOCOL",
});

/**
 * What `status()` rejects with: an Error with one of the codes above, and for LOCAL_NETWORK_BLOCKED the
 * browser's reason when it tells one ("prompt", "denied", "insecure-context").
 */
class AgentError extends Error {
  constructor(code, message, permission = undefined) {
    super(message);
    this.name = "AgentError";
    this.code = code;
    this.permission = permission;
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
// The browser's local network permission, by the names browsers give it (Chromium and Firefox differ; a
// browser without one throws on the query).
const PERMISSION_NAMES = ["local-network-access", "local-network", "loopback-network"];
// While the browser asks the user, the library waits for the permission's change event; and looks at it
// this often in case no event comes.
const PERMISSION_RECHECK_MS = 10000;
// The reader list's entry of the barcode scanner, beside the card readers.
const SCANNER = "scanner";
const RECORD_KEYS = ["device", "card", "name", "surname", "patronymic", "birthDate", "gender", "policyType",
  "policyNumber", "policyIssueDate", "insuranceAccountNumber"];

const MESSAGES = {
  unreachable: "Nothing answers at %s: the agent is not installed, not running, or listens on another port",
  // Beside a question of the browser's that nobody answered (dismissed), which fails the request as well.
  unanswered: "Nothing answers at %s: the agent is not installed, not running, or listens on another port; or " +
    "the browser's question whether this site may reach devices on the local network went unanswered: " +
    "reload the page to be asked again, and answer Allow",
  timeout: "The agent at %s did not answer within %t ms: it is hung or overloaded, or another program holds " +
    "its port; the page keeps trying",
  // The browser's reasons for keeping the page from the agent, by the permission's state.
  prompt: "The browser asks whether this site may reach devices on the local network (the agent at %s): " +
    "someone at this computer must answer it with Allow; the page goes on by itself once allowed",
  denied: "The browser does not let this site reach devices on the local network (the agent at %s): the " +
    "permission is refused for the site; allow it in the site's settings, or IT deploys the browser policy " +
    "that allows it",
  // A page of the clinic's own network is not held back by browsers, but the page cannot tell where it is
  // served from: both causes are named.
  "insecure-context": "This page cannot reach the agent at %s, and it is not a secure context (not served " +
    "over https): if it comes from the internet, the browser keeps it from devices on the local network " +
    "whatever permission is given, and the site must be served over https; if it comes from the clinic's " +
    "own network, the agent is not installed, not running, or listens on another port",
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
class TimedOut extends Error {}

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
    this._timeout = Math.max(10, Number(options.timeout ?? 5000) || 5000);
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
    this._version = undefined;  // the agent's, from the last /status read
    this._lastError = null;  // the error last emitted, until a good answer
    this._failures = 0;      // in a row, for the back-off
    this._reached = false;   // the agent has answered this page at least once
    this._timer = null;
    this._socket = null;
    this._openTimer = null;  // the socket's time limit to open
    this._awaiting = null;   // while the browser asks the user: the error told, and how to stop watching
    this._aborts = new Set();  // one per request in flight (the steps' own, status() calls, diagnoses)
    this._generation = 0;    // bumped on close and on each new socket, so stale callbacks do nothing
    this._start(0);
  }

  get mode() { return this._mode; }
  get up() { return this._up; }
  get record() { return this._record; }
  get readers() { return this._readers; }
  get version() { return this._version; }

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
    // No request while the browser asks the user: it would only wait for the answer too.
    if (this._awaiting) throw this._awaiting.error;
    let answer;
    try {
      answer = await this._get("/status");
    } catch (error) {
      throw error instanceof Closed ? closedError() : error;
    }
    if (answer.status === 200) {
      const status = this._learnStatus(answer.body);
      if (status) return status;
      throw new AgentError(ErrorCode.PROTOCOL, "The agent's /status is not what this library reads");
    }
    throw this._answerError(answer.status, answer.body, "/status");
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
    this._stopAwaiting();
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
    if (error.permission === "prompt") return this._awaitPermission(error);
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
    if ([ErrorCode.AGENT_UNREACHABLE, ErrorCode.LOCAL_NETWORK_BLOCKED, ErrorCode.TIMEOUT].includes(error.code)) {
      this._setUp(false);
    } else {
      this._setUp(true);
    }
    // Whatever went wrong, the record on screen can no longer be vouched for (an answer the library cannot
    // read may have been its removal).
    this._dropRecord();
    const info = {code: error.code, message: error.message};
    if (error.permission !== undefined) info.permission = error.permission;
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

  // One request, its body included, within the time limit: the status and the body. Throws Closed once
  // close() is called, TimedOut when the limit ran out, or what the fetch threw.
  async _fetchWithin(path, init = {}) {
    const abort = this._controller();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      abort.abort();
    }, this._timeout);
    try {
      const answer = await this._fetch(this._url + path, {...init, cache: "no-store", signal: abort.signal});
      const body = await answer.text();
      if (this._closed) throw new Closed();
      return {status: answer.status, body};
    } catch (error) {
      if (this._closed || error instanceof Closed) throw new Closed();
      if (timedOut) throw new TimedOut();
      if (abort.signal.aborted) throw new Closed();
      throw error;
    } finally {
      clearTimeout(timer);
      this._release(abort);
    }
  }

  // One GET: the status and the body, or an AgentError that says why no answer came (Closed after close()).
  async _get(path) {
    if (this._closed) throw new Closed();
    try {
      return await this._fetchWithin(path);
    } catch (error) {
      if (error instanceof Closed) throw error;
      const reason = error instanceof TimedOut ? await this._whyTimedOut() : await this._diagnose();
      if (this._closed) throw new Closed();
      throw reason;
    }
  }

  // Why a request or a socket failed without an answer the page may read. In a browser the reason is
  // hidden; what the page can still find out: a plain (no-cors) request that the agent answers means it is
  // there and refused this page (a refused origin gets no CORS header); an https page cannot use plain http
  // beyond loopback; the browser's local network permission, which it keeps the page out by.
  async _diagnose() {
    const location = globalThis.location;
    if (location?.protocol === "https:" && this._url.startsWith("http:") &&
        !/^http:\/\/(localhost|127\.\d+\.\d+\.\d+|\[::1\])(:\d+)?$/i.test(this._url)) {
      return new AgentError(ErrorCode.LOCAL_NETWORK_BLOCKED, format(MESSAGES.mixed, this._url));
    }
    if (location) {
      try {
        await this._fetchWithin("/status", {mode: "no-cors"});
        return new AgentError(ErrorCode.ORIGIN_FORBIDDEN, MESSAGES.forbidden);
      } catch (error) {
        if (error instanceof Closed) throw error;
        // nothing answered this either
      }
    }
    // A browser holds a request while it asks the user, so a quick failure beside "prompt" found no agent
    // (a page the browser does not hold back, one of the clinic's own network, reads "prompt" too), unless
    // the question was dismissed.
    const reason = await this._browserReason();
    if (reason === "prompt") return new AgentError(ErrorCode.AGENT_UNREACHABLE, format(MESSAGES.unanswered, this._url));
    return this._blocked(reason) ??
      new AgentError(ErrorCode.AGENT_UNREACHABLE, format(MESSAGES.unreachable, this._url));
  }

  // A request or a socket that got no answer in time: the browser may be holding it (asking the user, or
  // refusing), or the agent does not answer.
  async _whyTimedOut() {
    return this._blocked(await this._browserReason()) ??
      new AgentError(ErrorCode.TIMEOUT, format(MESSAGES.timeout, this._url).replace("%t", String(this._timeout)));
  }

  // The browser's reason to keep this page from the agent, when it tells one: a local network permission
  // refused ("denied"), a question to the user ("prompt"), or a page that no permission can admit
  // ("insecure-context"); else null. A browser that has no such permission does not guard the local network,
  // and once the agent has answered this page the browser lets it through: a failure is then the agent's.
  async _browserReason() {
    if (!globalThis.location || this._reached) return null;
    const states = (await this._localNetworkPermissions()).map(({state}) => state);
    if (states.length === 0 || states.every((state) => state === "granted")) return null;
    if (globalThis.isSecureContext === false) return "insecure-context";
    return states.includes("denied") ? "denied" : states.includes("prompt") ? "prompt" : null;
  }

  _blocked(reason) {
    if (reason === null) return null;
    return new AgentError(ErrorCode.LOCAL_NETWORK_BLOCKED, format(MESSAGES[reason], this._url), reason);
  }

  // The browser's local network permissions it knows, as {state, status} (the PermissionStatus).
  async _localNetworkPermissions() {
    const found = [];
    for (const name of PERMISSION_NAMES) {
      try {
        const status = await globalThis.navigator?.permissions?.query({name});
        if (typeof status?.state === "string") found.push({state: status.state, status});
      } catch {
        // this browser has no such permission
      }
    }
    return found;
  }

  // The browser holds this page's requests until someone answers its prompt, so none is sent meanwhile:
  // the permission's change event, or a slow look in case none comes, starts again once it is answered.
  async _awaitPermission(error) {
    const generation = this._generation;
    const watched = (await this._localNetworkPermissions()).map(({status}) => status);
    if (this._closed || generation !== this._generation) return;
    const changed = () => this._recheckPermission();
    for (const status of watched) status.addEventListener?.("change", changed);
    this._awaiting = {
      error,
      unwatch: () => watched.forEach((status) => status.removeEventListener?.("change", changed)),
    };
    clearTimeout(this._timer);
    this._timer = setTimeout(changed, PERMISSION_RECHECK_MS);
  }

  async _recheckPermission() {
    const awaiting = this._awaiting;
    if (!awaiting) return;
    const states = await this._localNetworkPermissions();
    if (this._awaiting !== awaiting) return;  // closed, or started again, meanwhile
    clearTimeout(this._timer);
    if (states.some(({state}) => state === "prompt")) {
      this._timer = setTimeout(() => this._recheckPermission(), PERMISSION_RECHECK_MS);
      return;
    }
    // Answered: allowed, the page reaches the agent now; refused, the next try says so.
    this._stopAwaiting();
    this._failures = 0;
    this._start(0);
  }

  _stopAwaiting() {
    this._awaiting?.unwatch();
    this._awaiting = null;
  }

  // Why a socket closed before it opened: the agent answers /status when it is there. Throws Closed after
  // close().
  async _diagnoseSocket() {
    const answer = await this._get("/status");
    if (answer.status === 403) return new AgentError(ErrorCode.ORIGIN_FORBIDDEN, MESSAGES.forbidden);
    const mode = answer.status === 200 ? this._learnStatus(answer.body)?.mode ?? null : null;
    if (mode === "push") {
      return new AgentError(ErrorCode.PROTOCOL, "The agent at " + this._url + " did not take the WebSocket");
    }
    return new AgentError(ErrorCode.PROTOCOL, "The agent at " + this._url + " does not serve push mode" +
      (mode ? " (it serves " + mode + ")" : ""));
  }

  // The agent's /status when `body` is one (and its version noted), or null.
  _learnStatus(body) {
    let status;
    try {
      status = JSON.parse(body);
    } catch {
      return null;
    }
    if (!status || typeof status !== "object" || typeof status.mode !== "string") return null;
    this._version = typeof status.version === "string" ? status.version : undefined;
    return status;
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

  // Auto mode: the agent's /status names its mode; an agent without it answers /status 404 in polling mode
  // and 400 (a request that is not a WebSocket handshake) in push mode.
  // It says what it chose: with the status event that comes once the agent is reachable, or one of its own
  // when the agent stayed reachable and only its mode changed.
  async _detect() {
    this._lookedAfter = true;
    const {status, body} = await this._get("/status");
    let mode = null;
    if (status === 200) {
      const parsed = this._learnStatus(body);
      if (parsed?.mode === "polling" || parsed?.mode === "push") mode = parsed.mode;
      if (mode === null) throw new AgentError(ErrorCode.PROTOCOL, "The agent's /status is not what this library reads");
    } else if (status === 403) {
      throw this._answerError(status, body, "/status");
    } else {
      this._version = undefined;  // an agent from before /status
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
      // A card read a moment ago that fails now is most likely being taken out: the card service may see
      // the reader empty only a moment after the read that failed, so the reader list cannot tell yet. The
      // record goes at once; a failure that stays is told at the next round.
      if (this._record !== null || await this._readersEmpty()) {
        this._good();
        this._dropRecord();
      } else {
        this._problem(this._answerError(data.status, data.body, "/data"));
      }
    } else {
      return this._stepFailed(this._answerError(data.status, data.body, "/data"));
    }
    this._start(this._pollInterval);
  }

  // Whether the card readers are there and all empty, asked after /data failed: the agent answers a read of
  // an empty reader as a failed one ("Card read data error"), which is no fault to show when the
  // receptionist takes the card out. The scanner's entry says nothing about cards; a list without any card
  // reader (none attached, or the card service down beside the scanner) leaves the failure to be told.
  async _readersEmpty() {
    const readers = await this._get("/readers");
    if (readers.status !== 200) return false;
    const list = this._json(readers.body, isReaderList, "/readers");
    this._showReaders(list);
    const cardReaders = list.filter((reader) => reader.name !== SCANNER);
    return cardReaders.length > 0 && cardReaders.every((reader) => !reader.card);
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
    let ended = false;  // its failure is being handled
    const current = () => generation === this._generation && !this._closed;
    // The handshake has the requests' time limit: an agent that takes the connection and never answers, or a
    // browser that holds the socket while it asks the user, is told like a request that got no answer.
    this._openTimer = setTimeout(() => {
      this._openTimer = null;
      if (!current() || ended) return;
      ended = true;
      this._closeSocket();
      this._whyTimedOut().then((error) => {
        if (current()) this._stepFailed(error);
      }, (error) => {
        if (current()) this._fail(error);
      });
    }, this._timeout);
    socket.onopen = () => {
      if (!current()) return;
      clearTimeout(this._openTimer);
      this._openTimer = null;
      opened = Date.now();
      socket.send(ANNOUNCEMENT);
      this._good();
    };
    socket.onmessage = (event) => {
      if (current()) this._message(event.data);
    };
    // A socket that fails says so with "error", "close" or both (Node 20's socket gives no "close" for a
    // refused handshake): the first one is handled, once.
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
    clearTimeout(this._openTimer);
    this._openTimer = null;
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
function connect(options) {
  return new Connection(options);
}

globalThis.ClinicAgent = Object.freeze({ErrorCode, AgentError, connect});
})();
