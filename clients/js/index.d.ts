// Declarations of the page library of the clinic's local device agent: of the ES module, and of the plain
// script clinic-agent.js, which gives the same exports as the global ClinicAgent.

export as namespace ClinicAgent;

/** How the agent serves pages: its polling endpoints, or its push channel (a WebSocket). */
export type Mode = "polling" | "push";

/** The patient's record, the same eleven members whatever the device. */
export interface PatientRecord {
  /** Which device read it. */
  device: "CARD_READER" | "BARCODE_SCANNER";
  /** The kind of card or barcode, such as "MHICard" or "card". */
  card: string;
  name: string;
  surname: string;
  patronymic: string;
  /** dd.mm.yyyy, or empty. */
  birthDate: string;
  /** 0 unknown, 1 male, 2 female (a card may pass its own code through). */
  gender: number;
  policyType: string;
  policyNumber: string;
  /** dd.mm.yyyy, or empty. */
  policyIssueDate: string;
  insuranceAccountNumber: string;
}

/** One attached reader: a card reader's name, or "scanner". */
export interface Reader {
  name: string;
  /** A card is in the reader (always true for the scanner). */
  card: boolean;
}

/** Error codes a page can act on. */
export type ErrorCode =
  /** Nothing answers: the agent is not installed, not running, or listens on another port. */
  | "AGENT_UNREACHABLE"
  /**
   * The browser kept the page from the agent: its local network permission not (yet) given, a page that is
   * not a secure context, or an https page calling plain http beyond localhost. `permission` says which,
   * where the browser tells it.
   */
  | "LOCAL_NETWORK_BLOCKED"
  /** A request, or the push channel's opening, got no answer within `timeout`: the agent hangs. */
  | "TIMEOUT"
  /** The agent answered 403: the page's origin is not in its allowed_hosts. */
  | "ORIGIN_FORBIDDEN"
  /** The device failed; `message` is the agent's text, such as "Card read data error". */
  | "DEVICE_ERROR"
  /** An answer the library cannot read (another program on the port, the other mode). */
  | "PROTOCOL";

export declare const ErrorCode: { readonly [Code in ErrorCode]: Code };

/**
 * Why the browser keeps the page from the agent: its local network permission waits for the user's answer
 * ("prompt": a request ran out of time; the library sends nothing meanwhile and goes on by itself once it
 * is given), is refused ("denied"), or cannot be given to this page at all ("insecure-context": not served
 * over https; for a page from the internet, as a page of the clinic's own network is not held back and the
 * page cannot tell which it is).
 */
export type LocalNetworkReason = "prompt" | "denied" | "insecure-context";

/** The payload of the "error" event. */
export interface AgentErrorInfo {
  code: ErrorCode;
  message: string;
  /** With LOCAL_NETWORK_BLOCKED, the browser's reason when it tells one; absent otherwise. */
  permission?: LocalNetworkReason;
}

/**
 * The payload of the "status" event: the agent became reachable or unreachable, or auto mode found it
 * serving in the other mode (restarted with another configuration).
 */
export interface StatusChange {
  up: boolean;
  /** The mode in use; null while auto mode has not found it out yet. */
  mode: Mode | null;
}

/** One device side in the agent's /status. */
export type DeviceStatus =
  | {kind: "card_reader"; state: "ready" | "no_reader" | "error"; readers: string[]; error: string; reader: string}
  | {kind: "scanner"; port: string; state: "ready" | "absent"; error: string};

/** The agent's /status: which agent answers and how its devices are. Never a patient's data. */
export interface AgentStatus {
  application: string;
  version: string;
  program: string;
  mode: Mode;
  tls: boolean;
  uptime_s: number;
  devices: DeviceStatus[];
}

/** Each event and what its handlers receive. */
export interface AgentEvents {
  /** A record that differs from the last one (the same record twice is one event). */
  record: PatientRecord;
  /**
   * The record went away (card out, scan expired, an error of any kind, agent gone or restarted in the other
   * mode): clear the patient.
   */
  removed: void;
  /** The reader list, when it differs from the last one. */
  readers: Reader[];
  /** Something to tell the user; sent once until the situation changes. */
  error: AgentErrorInfo;
  /** The agent became reachable or unreachable, or auto mode switched to the agent's other mode. */
  status: StatusChange;
}

export type AgentEvent = keyof AgentEvents;
export type AgentHandler<E extends AgentEvent> = (payload: AgentEvents[E]) => void;

/** A WebSocket constructor, such as the browser's or Node's global one. */
export interface WebSocketConstructor {
  new (url: string): WebSocketLike;
}

/** The part of a WebSocket the library uses. */
export interface WebSocketLike {
  // Set and cleared by the library; typed loosely so that the browser's and Node's sockets both fit.
  onopen: any;
  onmessage: any;
  onerror: any;
  onclose: any;
  send(data: string): void;
  close(): void;
}

export interface ConnectOptions {
  /** The agent's address, default "http://localhost:5000" ("https://..." when it uses TLS). */
  url?: string;
  /** "auto" (default) asks the agent which mode it serves. */
  mode?: "auto" | Mode;
  /** Polling mode: milliseconds between rounds, default 1000. */
  pollInterval?: number;
  /**
   * First wait before trying again after a failure, in milliseconds, default 1000; doubled on each failure in
   * a row. A push connection ends the run of failures only once it has stayed open 5 seconds.
   */
  retryDelay?: number;
  /** The longest wait between tries, in milliseconds, default 15000. */
  maxRetryDelay?: number;
  /**
   * The time limit of each request (its answer included) and of the push channel's opening, in milliseconds,
   * default 5000; then the page is told TIMEOUT, or the browser's reason.
   */
  timeout?: number;
  /** For push mode where there is no global WebSocket (Node 20 without --experimental-websocket). */
  WebSocket?: WebSocketConstructor;
  /** Instead of the global fetch. */
  fetch?: (url: string, init?: any) => Promise<{status: number; text(): Promise<string>}>;
}

/** The connection to the agent that connect() gives. */
export interface Agent {
  on<E extends AgentEvent>(event: E, handler: AgentHandler<E>): this;
  off<E extends AgentEvent>(event: E, handler: AgentHandler<E>): this;
  /**
   * The agent's /status; rejects with an AgentError, or, once close() is called (also for a call in flight),
   * with a DOMException named "AbortError".
   */
  status(): Promise<AgentStatus>;
  /** Stops every timer, request (status() calls too) and socket; no event comes afterwards. */
  close(): void;
  /** The mode in use; null while auto mode has not found it out yet. */
  readonly mode: Mode | null;
  /** Whether the agent is reachable; null before the first answer or failure. */
  readonly up: boolean | null;
  /** The record on screen now, or null. */
  readonly record: PatientRecord | null;
  /** The last reader list, or null before the first. */
  readonly readers: Reader[] | null;
  /**
   * The agent's version, from the last /status the library read (auto mode reads it on start and after each
   * outage; status() calls read it too); undefined before, and for an agent without /status.
   */
  readonly version: string | undefined;
}

/** What status() rejects with. */
export declare class AgentError extends Error {
  constructor(code: ErrorCode, message: string, permission?: LocalNetworkReason);
  readonly code: ErrorCode;
  /** With LOCAL_NETWORK_BLOCKED, the browser's reason when it tells one; undefined otherwise. */
  readonly permission: LocalNetworkReason | undefined;
}

/** Starts talking to the agent. Handlers attached right after the call miss nothing. */
export declare function connect(options?: ConnectOptions): Agent;
