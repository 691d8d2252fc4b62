// A page of the tests in Node: connects with the library to the agent named on the command line and writes
// each event as one JSON line on standard output. A line "close" on standard input closes the connection
// (then "closed" is written, and the process must end by itself: nothing may be left running); "status"
// writes the agent's /status.
//   node --experimental-websocket page_library_driver.mjs '{"url":"http://localhost:5000","mode":"push"}'
import {createInterface} from "node:readline";

import {connect} from "../../clients/js/index.js";

const {origin, ...options} = JSON.parse(process.argv[2] ?? "{}");
// "origin": requests and the socket carry this Origin, as a browser page of that origin would send it.
if (origin) {
  options.fetch = (url, init = {}) => fetch(url, {...init, headers: {...init.headers, Origin: origin}});
  options.WebSocket = class extends WebSocket {
    constructor(url) {
      super(url, {headers: {Origin: origin}});
    }
  };
}
const write = (line) => process.stdout.write(JSON.stringify(line) + "\n");

const agent = connect(options);
for (const event of ["record", "removed", "readers", "error", "status"]) {
  agent.on(event, (payload) => write({event, payload: payload ?? null}));
}

const input = createInterface({input: process.stdin});
input.on("line", async (line) => {
  if (line === "close") {
    agent.close();
    input.close();
    process.stdin.destroy();  // the driver's own handle: what keeps the process up afterwards is the library's
    write({event: "closed"});
  } else if (line === "status") {
    try {
      write({event: "agent-status", payload: await agent.status()});
    } catch (error) {
      write({event: "agent-status", payload: {code: error.code, message: error.message}});
    }
  }
});
