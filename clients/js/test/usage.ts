// A page's use of the library, compiled with --strict against the package's declarations (by its name, as a
// page imports it): a wrong payload type, event name or option fails the tests.
import {AgentError, connect, ErrorCode} from "clinic-agent";
import type {AgentErrorInfo, AgentStatus, LocalNetworkReason, PatientRecord, Reader, StatusChange} from "clinic-agent";

const agent = connect({url: "http://localhost:5000", mode: "auto", pollInterval: 1000, timeout: 5000});

function showPatient(record: PatientRecord): string {
  const gender: number = record.gender;
  const device: "CARD_READER" | "BARCODE_SCANNER" = record.device;
  return `${record.surname} ${record.name} ${record.policyNumber} ${gender} ${device}`;
}

agent
  .on("record", (record) => showPatient(record))
  .on("removed", () => undefined)
  .on("readers", (readers: Reader[]) => readers.map((reader) => reader.name + (reader.card ? "" : " (empty)")))
  .on("status", ({up, mode}: StatusChange) => (up ? `up, ${mode ?? "finding the mode"}` : "down"));

const onError = (error: AgentErrorInfo): string => {
  switch (error.code) {
    case "LOCAL_NETWORK_BLOCKED": {
      const reason: LocalNetworkReason | undefined = error.permission;
      return reason === "prompt" ? "answer the browser's question" : error.message;
    }
    case "AGENT_UNREACHABLE":
    case "TIMEOUT":
    case "ORIGIN_FORBIDDEN":
    case "DEVICE_ERROR":
    case "PROTOCOL":
      return error.message;
    default: {
      const never: never = error.code;  // every code is handled above
      return never;
    }
  }
};
agent.on("error", onError);
agent.off("error", onError);

async function health(): Promise<string> {
  try {
    const status: AgentStatus = await agent.status();
    return status.devices.map((device) => (device.kind === "scanner" ? device.port : device.readers.join())).join();
  } catch (error) {
    if (error instanceof AgentError && error.code === ErrorCode.ORIGIN_FORBIDDEN) return "not allowed";
    if (error instanceof AgentError && error.permission === "insecure-context") return "serve the page over https";
    if (error instanceof DOMException && error.name === "AbortError") return "closed meanwhile";
    throw error;
  }
}
void health();

const current: PatientRecord | null = agent.record;
const version: string | undefined = agent.version;
void version;
const mode: "polling" | "push" | null = agent.mode;
void current;
void mode;

// The push mode's WebSocket given by hand (Node 20 without --experimental-websocket).
connect({mode: "push", WebSocket: globalThis.WebSocket, retryDelay: 500, maxRetryDelay: 10000}).close();

// @ts-expect-error: no such event
agent.on("data", () => undefined);
// @ts-expect-error: a record handler gets a record, not a reader list
agent.on("record", (readers: Reader[]) => readers);
// @ts-expect-error: the version is the agent's, not the page's to set
agent.version = "2.0.0";
// @ts-expect-error: no such reason
const reason: LocalNetworkReason = "granted";
void reason;
// @ts-expect-error: no such mode
connect({mode: "websocket"});

agent.close();
