// A page that loads the plain script (<script src="clinic-agent.js">) and uses its global, compiled with
// --strict against the same declarations: the global has the module's exports and types.
/// <reference path="../index.d.ts" />

const scriptAgent: ClinicAgent.Agent = ClinicAgent.connect({url: "http://localhost:5000", timeout: 3000});
scriptAgent.on("error", (error: ClinicAgent.AgentErrorInfo) => {
  if (error.code === ClinicAgent.ErrorCode.TIMEOUT) return "the agent hangs";
  return error.permission ?? error.message;
});
scriptAgent.on("record", (record) => record.policyNumber);
const scriptVersion: string | undefined = scriptAgent.version;
void scriptVersion;
// @ts-expect-error: no such event
scriptAgent.on("data", () => undefined);
scriptAgent.close();
