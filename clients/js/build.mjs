// Makes clinic-agent.js, the library for pages without a bundler, of the ES module index.js: the same code in
// a function of its own, whose exports become the global ClinicAgent. The generated file is kept in the tree
// (a page team takes it as it is); the tests fail when it is not what index.js makes.
//   node build.mjs           writes clinic-agent.js
//   node build.mjs --check   fails when clinic-agent.js is out of date (npm pack runs this)
import {readFileSync, writeFileSync} from "node:fs";
import {fileURLToPath} from "node:url";

const HEADER = `// clinic-agent: the page library of the clinic's local device agent, as a plain script.
// Made by build.mjs from index.js: do not edit (edit index.js and run \`npm run build\`). MIT licence (LICENSE).
//   <script src="clinic-agent.js"></script>
//   <script>const agent = ClinicAgent.connect({url: "http://localhost:5000"}); agent.on("record", show);</script>
// The global ClinicAgent has the module's exports: connect, ErrorCode and AgentError.
`;
const EXPORT = /^export (const|class|function) ([A-Za-z_$][\w$]*)/gm;

/** The script made of the module's source. */
export function build(source) {
  const names = [];
  const body = source.replace(EXPORT, (_, kind, name) => {
    names.push(name);
    return kind + " " + name;
  });
  // Anything else would need a bundler: say so rather than make a script that does not work.
  const left = body.match(/^\s*(import|export)\b.*$/m);
  if (left) throw new Error("build.mjs turns only `export const|class|function` into the global: " + left[0]);
  const global = "globalThis.ClinicAgent = Object.freeze({" + names.join(", ") + "});";
  return HEADER + "(function () {\n\"use strict\";\n\n" + body.trimEnd() + "\n\n" + global + "\n})();\n";
}

export const SOURCE = fileURLToPath(new URL("index.js", import.meta.url));
export const SCRIPT = fileURLToPath(new URL("clinic-agent.js", import.meta.url));

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const made = build(readFileSync(SOURCE, "utf8"));
  if (process.argv.includes("--check")) {
    if (readFileSync(SCRIPT, "utf8") !== made) {
      console.error("clinic-agent.js is out of date: run `npm run build` in clients/js");
      process.exit(1);
    }
  } else {
    writeFileSync(SCRIPT, made);
  }
}
