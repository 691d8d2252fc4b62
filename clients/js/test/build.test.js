// The plain script clinic-agent.js: kept in step with index.js, loadable without a module system, and the
// same library under the global ClinicAgent.
import assert from "node:assert/strict";
import {readFileSync} from "node:fs";
import {test} from "node:test";
import {runInThisContext} from "node:vm";

import * as library from "clinic-agent";
import {build, SCRIPT, SOURCE} from "../build.mjs";
import {FakeAgent} from "./fakes.js";

test("clinic-agent.js is what index.js makes (else: npm run build)", () => {
  assert.equal(readFileSync(SCRIPT, "utf8"), build(readFileSync(SOURCE, "utf8")));
});

test("as a plain script it defines ClinicAgent with the module's exports, and reaches an agent", async () => {
  runInThisContext(readFileSync(SCRIPT, "utf8"), {filename: SCRIPT});  // a script: import or export would throw
  const {ClinicAgent} = globalThis;
  try {
    assert.deepEqual(Object.keys(ClinicAgent).sort(), Object.keys(library).sort());
    assert.deepEqual(ClinicAgent.ErrorCode, library.ErrorCode);
    assert.ok(Object.isFrozen(ClinicAgent));
    const record = {device: "BARCODE_SCANNER", card: "card", name: "Анна", surname: "Петрова", patronymic: "",
      birthDate: "", gender: 2, policyType: "ENP", policyNumber: "7700000000000001", policyIssueDate: "",
      insuranceAccountNumber: ""};
    const agent = new FakeAgent({"/readers": [{status: 200, body: '[{"name":"scanner","card":true}]'}],
      "/data": [{status: 200, body: JSON.stringify(record)}]});
    const connection = ClinicAgent.connect({mode: "polling", fetch: agent.fetch});
    assert.deepEqual(await new Promise((resolve) => connection.on("record", resolve)), record);
    connection.close();
    assert.ok(new ClinicAgent.AgentError("TIMEOUT", "late") instanceof Error);
  } finally {
    delete globalThis.ClinicAgent;
  }
});

test("a module the script cannot be made of is refused, not half made", () => {
  assert.throws(() => build('import {x} from "y";\nexport function connect() {}\n'), /import/);
  assert.throws(() => build("export {connect};\n"), /export/);
});
