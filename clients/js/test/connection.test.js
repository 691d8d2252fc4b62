// The library against a scripted agent, on mocked timers: the events of each answer, one request at a time,
// the capped back-off, auto mode's choice, the push channel's messages and reconnects, and close().
import assert from "node:assert/strict";
import {createServer} from "node:net";
import {afterEach, beforeEach, describe, mock, test} from "node:test";

import {AgentError, connect, ErrorCode} from "clinic-agent";
import {FakeAgent, FakePermissions, fakeSockets, recordEvents} from "./fakes.js";

const RECORD = {device: "CARD_READER", card: "MHICard", name: "Иван", surname: "Петров", patronymic: "Сергеевич",
  birthDate: "25.12.1980", gender: 1, policyType: "OMS20", policyNumber: "1234567890123456",
  policyIssueDate: "01.02.2005", insuranceAccountNumber: ""};
const OTHER = {...RECORD, policyNumber: "7700000000000001", device: "BARCODE_SCANNER"};
const READERS = [{name: "Virtual Reader 00 00", card: true}, {name: "scanner", card: true}];
const EMPTY_READERS = [{name: "Virtual Reader 00 00", card: false}, {name: "Virtual Reader 00 01", card: false},
  {name: "scanner", card: true}];
const SCANNER_ONLY = [{name: "scanner", card: true}];
const UNREADABLE = {status: 500, body: "Card read data error\n"};
const DEVICE_ERROR = ["error", {code: "DEVICE_ERROR", message: "Card read data error"}];
const ok = (value) => ({status: 200, body: JSON.stringify(value)});
const NOTHING = {status: 404, body: "\n"};
const REFUSED = new TypeError("fetch failed");
const STATUS = (mode) => ok({application: "x", version: "1.0.2", program: "mix_console", mode, tls: false,
  uptime_s: 1, devices: []});
const OPTIONS = {url: "http://localhost:5000", pollInterval: 1000, retryDelay: 100, maxRetryDelay: 1000};

beforeEach(() => mock.timers.enable({apis: ["setTimeout", "Date"]}));
afterEach(() => mock.timers.reset());

// Lets the library's promises settle, then moves the mocked clock on in small steps.
async function settle() {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setImmediate(resolve));
}
async function advance(ms, step = 10) {
  await settle();
  for (let passed = 0; passed < ms; passed += step) {
    mock.timers.tick(step);
    await settle();
  }
}

// One polling round per entry: what /data answers (and /readers, when given), and the events it brings.
const POLLING_ROUNDS = [
  {data: ok(RECORD), expect: [["status", {up: true, mode: "polling"}], ["readers", READERS], ["record", RECORD]]},
  {data: ok(RECORD), expect: []},  // the same record twice is one event
  {data: ok(OTHER), expect: [["record", OTHER]]},
  {data: NOTHING, expect: [["removed"]]},
  {data: NOTHING, expect: []},
  {data: {status: 500, body: "Card read data error\n"},
    expect: [["error", {code: "DEVICE_ERROR", message: "Card read data error"}]]},
  {data: {status: 500, body: "Card read data error\n"}, expect: []},  // once until it changes
  {data: ok(RECORD), expect: [["record", RECORD]]},
  // A failed read after a record: away it goes. The card may be on its way out (the reader is seen empty a
  // moment later): the error waits for the next round.
  {data: UNREADABLE, expect: [["removed"]]},
  {data: UNREADABLE, expect: [DEVICE_ERROR]},
  {data: UNREADABLE, expect: []},
  // The agent answers an empty card reader as a failed read: /readers, asked after it, tells the two apart
  // (the scanner's entry aside). An empty reader is no error, and ends the one told. Here the card was taken
  // out between the two requests of the round: the list asked after the failure counts.
  {readers: [ok(READERS), ok(EMPTY_READERS)], data: UNREADABLE, expect: [["readers", EMPTY_READERS]]},
  {readers: ok(READERS), data: UNREADABLE, expect: [["readers", READERS], DEVICE_ERROR]},  // a card nobody reads
  {data: ok(RECORD), expect: [["record", RECORD]]},
  {readers: ok(EMPTY_READERS), data: UNREADABLE, expect: [["readers", EMPTY_READERS], ["removed"]]},  // card out
  {data: UNREADABLE, expect: []},
  // No card reader in the list (none attached, or the card service down beside the scanner): told.
  {readers: ok(SCANNER_ONLY), data: UNREADABLE, expect: [["readers", SCANNER_ONLY], DEVICE_ERROR]},
  {readers: NOTHING, data: NOTHING, expect: [["readers", []]]},
  {readers: ok(READERS), data: {status: 200, body: "{not json"},
    expect: [["readers", READERS], ["error", {code: "PROTOCOL", message: "Unreadable answer to /data"}]]},
];

describe("polling", () => {
  test("each answer gives its events, one round per interval", async () => {
    const agent = new FakeAgent({"/readers": [ok(READERS)]});
    const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch});
    const events = recordEvents(connection);
    for (const [index, round] of POLLING_ROUNDS.entries()) {
      agent.script("/data", round.data);
      if (round.readers) agent.script("/readers", ...[round.readers].flat());
      events.length = 0;
      await advance(index === 0 ? 10 : 1000);
      assert.deepEqual(events, round.expect, "round " + index);
    }
    connection.close();
  });

  test("refused origin, unreachable agent and its return", async () => {
    const agent = new FakeAgent({"/readers": [{status: 403, body: "Forbidden\n"}]});
    const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch});
    const events = recordEvents(connection);
    await advance(10);
    assert.deepEqual(events, [["status", {up: true, mode: "polling"}],
      ["error", {code: "ORIGIN_FORBIDDEN", message: events[1]?.[1].message}]]);
    assert.match(events[1][1].message, /allowed_hosts/);

    agent.script("/readers", REFUSED);
    events.length = 0;
    await advance(1000);
    assert.deepEqual(events.map(([name, payload]) => [name, payload.code ?? payload.up]),
      [["status", false], ["error", "AGENT_UNREACHABLE"]]);

    agent.script("/readers", ok(READERS));
    agent.script("/data", ok(RECORD));
    events.length = 0;
    await advance(1000);
    assert.deepEqual(events, [["status", {up: true, mode: "polling"}], ["readers", READERS], ["record", RECORD]]);
    connection.close();
  });

  test("a record is not kept through an outage", async () => {
    const agent = new FakeAgent({"/readers": [ok(READERS)], "/data": [ok(RECORD)]});
    const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch});
    const events = recordEvents(connection);
    await advance(10);
    agent.script("/data", REFUSED);
    events.length = 0;
    await advance(1000);
    assert.deepEqual(events.map(([name]) => name), ["removed", "status", "error"]);
    assert.equal(connection.record, null);
    connection.close();
  });

  test("one request in flight however long the agent takes", async () => {
    const agent = new FakeAgent({"/readers": [ok(READERS)], "/data": ["hang"]});
    const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch, timeout: 60000});
    await advance(10000, 100);
    assert.equal(agent.mostInFlight, 1);
    assert.deepEqual(agent.calls, ["/readers", "/data"]);
    connection.close();
  });

  test("retries back off, doubling up to the cap", async () => {
    const agent = new FakeAgent({"/readers": [REFUSED]});
    const times = [];
    const connection = connect({...OPTIONS, mode: "polling", fetch: (url, init) => {
      times.push(Date.now());
      return agent.fetch(url, init);
    }});
    await advance(5000);
    const gaps = times.slice(1).map((time, index) => time - times[index]);
    assert.deepEqual(gaps.slice(0, 7), [100, 200, 400, 800, 1000, 1000, 1000]);
    connection.close();
  });
});

// close() while something is under way: each is ended at once, and nothing comes afterwards.
const IN_FLIGHT = [
  {name: "a polling request", mode: "polling", scripts: {"/readers": ["hang"]}},
  {name: "the diagnosis of a socket that failed", mode: "push", scripts: {"/status": ["hang"]},
    socket: (socket) => socket.drop()},
  {name: "a status() call", mode: "polling", scripts: {"/readers": [NOTHING], "/data": [NOTHING], "/status": ["hang"]},
    statusCall: true},
];

describe("close", () => {
  for (const {name, mode, scripts, socket, statusCall} of IN_FLIGHT) {
    test("ends " + name + " and nothing more happens", async () => {
      const agent = new FakeAgent(scripts);
      const {WebSocket} = fakeSockets(socket);
      const connection = connect({...OPTIONS, mode, fetch: agent.fetch, WebSocket});
      await advance(10);
      let outcome = "pending";
      if (statusCall) connection.status().then(() => (outcome = "answered"), (error) => (outcome = error));
      await settle();
      assert.equal(agent.inFlight, 1);
      const events = recordEvents(connection);
      const calls = agent.calls.length;
      connection.close();
      await settle();
      assert.equal(agent.inFlight, 0);
      if (statusCall) {
        assert.equal(outcome?.name, "AbortError");
        assert.match(outcome.message, /closed/);
      }
      await advance(5000, 100);
      assert.equal(agent.calls.length, calls);
      assert.deepEqual(events, []);
    });
  }

  test("closes the socket and opens no other", async () => {
    const {sockets, WebSocket} = fakeSockets();
    const connection = connect({...OPTIONS, mode: "push", WebSocket, fetch: new FakeAgent().fetch});
    await advance(10);
    sockets[0].open();
    connection.close();
    assert.equal(sockets[0].closed, true);
    await advance(5000, 100);
    assert.equal(sockets.length, 1);
  });
});

// A server on loopback that takes every connection and never answers (or, given `start`, sends that much of
// an answer and nothing more): an agent that hangs.
async function silentServer(start = "") {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    if (start) socket.once("data", () => socket.write(start));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: "http://127.0.0.1:" + server.address().port,
    connections: () => sockets.size,
    close: () => {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

const TIMEOUT_MESSAGE = /did not answer within 300 ms/;

describe("time limits", () => {
  // Real sockets and real time: the limit ends a request (or a handshake) that the other side took and never
  // answered, or answered in part.
  const SILENT = [
    {mode: "polling", what: "never answers"},
    {mode: "polling", what: "sends its headers and never the whole body",
      start: "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[{"},
    {mode: "push", what: "never answers"},
  ];
  for (const {mode, what, start} of SILENT) {
    test(mode + ": a server that accepts and " + what + " is a TIMEOUT within the limit", async () => {
      mock.timers.reset();
      const server = await silentServer(start);
      const limit = 300;
      const started = Date.now();
      const connection = connect({url: server.url, mode, timeout: limit, retryDelay: 60000});
      try {
        const error = await new Promise((resolve) => connection.on("error", resolve));
        const took = Date.now() - started;
        assert.deepEqual(error, {code: "TIMEOUT", message: error.message});
        assert.match(error.message, TIMEOUT_MESSAGE);
        assert.ok(took >= limit - 20 && took < limit + 2000, "the error came after " + took + " ms");
        assert.equal(connection.up, false);
        assert.ok(server.connections() > 0, "the server took the connection");
        // The page's own question has the same limit, and the same answer.
        const asked = Date.now();
        await assert.rejects(connection.status(), (thrown) => thrown instanceof AgentError &&
          thrown.code === ErrorCode.TIMEOUT && thrown.permission === undefined);
        assert.ok(Date.now() - asked < limit + 2000);
      } finally {
        connection.close();
        await server.close();
      }
    });
  }
});

// What the browser says about its local network permission (by the names Chromium and Firefox give it), and
// what the page is then told, for a request that timed out and one that failed at once (`atOnce`, when it
// differs: a browser holds the request while it asks, so a quick failure beside "prompt" found no agent).
const REASONS = [
  {name: "someone must answer the browser", states: {"local-network-access": "prompt"}, permission: "prompt",
    atOnce: undefined, message: /asks whether this site may reach devices on the local network.*Allow/},
  {name: "the permission is refused", states: {"local-network-access": "denied"}, permission: "denied",
    message: /does not let this site reach.*refused.*site's settings/},
  {name: "refused, by Firefox's names", states: {"local-network": "denied", "loopback-network": "denied"},
    permission: "denied", message: /refused/},
  {name: "the loopback one pending, the other granted", states: {"local-network": "granted",
    "loopback-network": "prompt"}, permission: "prompt", atOnce: undefined, message: /asks whether/},
  {name: "a page that is not secure", states: {"local-network-access": "prompt"}, secure: false,
    permission: "insecure-context", message: /not a secure context.*whatever permission is given.*https/},
  {name: "a page that is not secure, the permission read as refused", states: {"local-network-access": "denied"},
    secure: false, permission: "insecure-context",
    message: /internet.*served over https; if it comes from the clinic's own network, the agent is not installed/},
  {name: "the permission granted", states: {"local-network-access": "granted"}, permission: undefined},
  {name: "a browser without the permission", states: {}, secure: false, permission: undefined},
];
const WAYS = [
  {way: "timed out", answer: "hang", wait: 5000, otherwise: "TIMEOUT"},
  {way: "failed at once", answer: REFUSED, wait: 10, otherwise: "AGENT_UNREACHABLE"},
];

describe("the browser's reasons", () => {
  let uninstall = null;
  afterEach(() => {
    uninstall?.();
    uninstall = null;
  });

  function browser(states, secure = true) {
    const permissions = new FakePermissions(states);
    uninstall = permissions.install({secure});
    return permissions;
  }

  for (const {name, states, secure, message, ...expected} of REASONS) {
    for (const {way, answer, wait, otherwise} of WAYS) {
      const permission = answer === REFUSED && "atOnce" in expected ? expected.atOnce : expected.permission;
      test(name + ", a request that " + way, async () => {
        browser(states, secure);
        const agent = new FakeAgent({"/readers": [answer], "/status": [answer]});
        const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch});
        const events = recordEvents(connection);
        await advance(wait + 10, 100);
        connection.close();
        const error = events.find(([event]) => event === "error")?.[1];
        if (permission === undefined) {
          assert.deepEqual(error, {code: otherwise, message: error?.message});
          return;
        }
        assert.deepEqual(error, {code: "LOCAL_NETWORK_BLOCKED", message: error?.message, permission});
        assert.match(error.message, message);
        assert.match(error.message, /http:\/\/localhost:5000/);
        if (permission === "insecure-context") assert.doesNotMatch(error.message, /\ballow/i);
      });
    }
  }

  test("once the agent has answered the page, a request that times out is the agent's", async () => {
    browser({"local-network-access": "prompt"});
    const agent = new FakeAgent({"/readers": [ok(READERS)], "/data": [NOTHING]});
    const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch});
    const events = recordEvents(connection);
    await advance(10);
    agent.script("/readers", "hang");
    await advance(1000 + 5000, 100);
    assert.deepEqual(events.filter(([event]) => event === "error").map(([, error]) => error.code), ["TIMEOUT"]);
    connection.close();
  });

  // While the browser asks, the page sends nothing (a request would only wait for the answer too); once the
  // question is answered it goes on by itself: at the permission's change event, or at the slow look that
  // stands in for an event that never comes.
  const ANSWERS = [
    {name: "allowed, with a change event", state: "granted", event: true, within: 10},
    {name: "allowed, without one", state: "granted", event: false, within: 10000},
    {name: "refused", state: "denied", event: true, within: 10},
  ];
  for (const {name, state, event, within} of ANSWERS) {
    test("no request while the browser asks; then " + name, async () => {
      const permissions = browser({"local-network-access": "prompt"});
      const agent = new FakeAgent({"/readers": ["hang"]});
      const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch, timeout: 1000});
      const events = recordEvents(connection);
      await advance(1000 + 10, 100);
      assert.deepEqual(events.map(([event, payload]) => [event, payload.permission ?? payload.up]),
        [["status", false], ["error", "prompt"]]);
      const calls = agent.calls.length;
      await advance(60000, 500);
      assert.equal(agent.calls.length, calls, "no request while the browser asks");
      await assert.rejects(connection.status(), {code: "LOCAL_NETWORK_BLOCKED", permission: "prompt"});
      assert.equal(agent.calls.length, calls);

      serve(agent, state === "granted" ? "polling" : "down");
      events.length = 0;
      permissions.set("local-network-access", state, {event});
      await advance(within + 50, 10);
      if (state === "granted") {
        assert.deepEqual(events.filter(([event]) => event !== "readers"),
          [["status", {up: true, mode: "polling"}], ["record", RECORD]]);
      } else {
        assert.deepEqual(events.map(([event, payload]) => [event, payload.permission]), [["error", "denied"]]);
        await advance(1000, 100);
        assert.ok(agent.calls.length > calls + 2, "the back-off goes on");
      }
      connection.close();
    });
  }

  test("a request that fails at once while the permission reads prompt is tried again after the back-off",
    async () => {
      browser({"local-network-access": "prompt"});
      const agent = new FakeAgent({"/readers": [REFUSED], "/status": [REFUSED]});
      const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch});
      const events = recordEvents(connection);
      await advance(10);
      assert.equal(events.at(-1)?.[1]?.code, "AGENT_UNREACHABLE");
      assert.match(events.at(-1)[1].message, /not running.*or the browser's question .* went unanswered: reload/);
      const calls = agent.calls.length;
      await advance(1000);
      assert.ok(agent.calls.length > calls, "the back-off goes on");
      connection.close();
    });

  test("push mode: a socket the browser holds while it asks opens none other until it is answered", async () => {
    const permissions = browser({"local-network-access": "prompt"});
    const {sockets, WebSocket} = fakeSockets();  // never opens
    const agent = new FakeAgent({"/status": [STATUS("push")]});
    const connection = connect({...OPTIONS, mode: "push", fetch: agent.fetch, WebSocket, timeout: 1000});
    const events = recordEvents(connection);
    await advance(1000 + 10, 100);
    assert.equal(sockets[0].closed, true);
    assert.deepEqual(events.at(-1)?.[1]?.permission, "prompt");
    await advance(30000, 500);
    assert.equal(sockets.length, 1);
    assert.deepEqual(agent.calls, []);
    permissions.set("local-network-access", "granted");
    await advance(10);
    assert.equal(sockets.length, 2);
    sockets[1].open();
    assert.equal(connection.up, true);
    connection.close();
  });

  test("close() while the browser asks stops the watching", async () => {
    const permissions = browser({"local-network-access": "prompt"});
    const agent = new FakeAgent({"/readers": ["hang"]});
    const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch, timeout: 1000});
    await advance(1000 + 10, 100);
    connection.close();
    const queries = permissions.queries;
    permissions.set("local-network-access", "granted");
    await advance(30000, 500);
    assert.equal(permissions.queries, queries);
    assert.equal(agent.calls.length, 1);
  });
});

// Scripts an agent that serves in a mode, or is down (nothing answers).
const BAD_REQUEST = {status: 400, body: "Bad Request\n"};
const SERVING = {
  polling: {"/status": STATUS("polling"), "/readers": ok(READERS), "/data": ok(RECORD)},
  push: {"/status": STATUS("push"), "/readers": BAD_REQUEST, "/data": BAD_REQUEST},
  down: {"/status": REFUSED, "/readers": REFUSED, "/data": REFUSED},
};
function serve(agent, mode) {
  for (const [path, answer] of Object.entries(SERVING[mode])) agent.script(path, answer);
}

// What each answer to /status (and, without it, /readers) makes auto mode choose.
// The agent's version is known from its /status.
const AUTO_CASES = [
  {name: "status says polling", scripts: {"/status": [STATUS("polling")]}, mode: "polling", version: "1.0.2"},
  {name: "status says push", scripts: {"/status": [STATUS("push")]}, mode: "push", version: "1.0.2"},
  {name: "polling agent without status", scripts: {"/status": [{status: 404, body: "404 page not found\n"}],
    "/readers": [ok(READERS)]}, mode: "polling", version: undefined},
  {name: "push agent without status", scripts: {"/status": [{status: 400, body: "Bad Request\n"}],
    "/readers": [{status: 400, body: "Bad Request\n"}]}, mode: "push", version: undefined},
];

describe("auto mode", () => {
  for (const {name, scripts, mode, version} of AUTO_CASES) {
    test(name, async () => {
      const agent = new FakeAgent({"/data": [NOTHING], ...scripts});
      const {sockets, WebSocket} = fakeSockets();
      const connection = connect({...OPTIONS, fetch: agent.fetch, WebSocket});
      const events = recordEvents(connection);
      assert.equal(connection.version, undefined);
      await advance(10);
      assert.equal(connection.version, version);
      if (mode === "push") sockets[0].open();
      assert.equal(connection.mode, mode);
      assert.deepEqual(events[0], ["status", {up: true, mode}]);
      assert.equal(sockets.length, mode === "push" ? 1 : 0);
      connection.close();
    });
  }

  // The agent restarted in the other mode, at once or after it was away: auto mode looks again, its /status
  // first, says what it chose with a status event, tells no error for it, and shows no record of the agent's
  // last run.
  const RESTARTS = [
    {from: "polling", to: "push", outage: false},
    {from: "push", to: "polling", outage: false},
    {from: "polling", to: "push", outage: true},
    {from: "push", to: "polling", outage: true},
  ];
  for (const {from, to, outage} of RESTARTS) {
    test(from + " agent back in " + to + " mode " + (outage ? "after an outage" : "at once"), async () => {
      const agent = new FakeAgent();
      let serving = from;
      const {WebSocket, open} = fakeSockets((socket) => {
        if (serving !== "push") return socket.drop();
        socket.open();
        socket.receive(JSON.stringify({type: "data", data: RECORD}));
      });
      const restart = (mode) => {
        serving = mode;
        serve(agent, mode);
        for (const socket of open()) socket.drop();
      };
      serve(agent, from);
      const connection = connect({...OPTIONS, fetch: agent.fetch, WebSocket});
      const events = recordEvents(connection);
      await advance(10);
      assert.equal(connection.mode, from);
      if (outage) {
        restart("down");
        await advance(3000);
        assert.equal(connection.up, false);
      }
      events.length = 0;
      agent.calls.length = 0;
      restart(to);
      await advance(3000);
      assert.equal(connection.mode, to);
      assert.deepEqual(events.filter(([name]) => name !== "readers"),
        [...(outage ? [] : [["removed"]]), ["status", {up: true, mode: to}], ["record", RECORD]]);
      assert.ok(agent.calls.includes("/status"));
      assert.equal(open().length, to === "push" ? 1 : 0);
      if (to === "polling") assert.equal(agent.calls.at(-1), "/data");  // and it goes on polling
      connection.close();
    });
  }

  test("an agent that starts giving unreadable answers is looked at again at once, then told and backed off", async () => {
    const agent = new FakeAgent({"/status": [STATUS("polling")], "/readers": [ok(READERS)],
      "/data": [ok(RECORD), {status: 200, body: "{not json"}]});
    const times = [];
    const connection = connect({...OPTIONS, fetch: (url, init) => {
      if (url.endsWith("/status")) times.push(Date.now());
      return agent.fetch(url, init);
    }});
    const events = recordEvents(connection);
    await advance(3000);
    assert.deepEqual(events.filter(([name]) => name !== "readers"), [["status", {up: true, mode: "polling"}],
      ["record", RECORD], ["removed"], ["error", {code: "PROTOCOL", message: "Unreadable answer to /data"}]]);
    // On start; at the first unreadable answer, one round later (within a step of the mocked clock); then
    // before each try, after the back-off.
    const gaps = times.slice(1).map((time, index) => time - times[index]);
    assert.ok(gaps[0] >= 1000 && gaps[0] <= 1010, "looked again at once: " + gaps[0]);
    assert.deepEqual(gaps.slice(1, 5), [100, 200, 400, 800]);
    connection.close();
  });
});

describe("push", () => {
  async function pushed() {
    const agent = new FakeAgent({"/status": [STATUS("push")]});
    const {sockets, WebSocket, open} = fakeSockets();
    const connection = connect({...OPTIONS, mode: "push", fetch: agent.fetch, WebSocket});
    const events = recordEvents(connection);
    await advance(10);
    return {agent, sockets, open, connection, events};
  }

  test("announces itself with the opt-in and turns each message into its event", async () => {
    const {sockets, connection, events} = await pushed();
    assert.equal(sockets[0].url, "ws://localhost:5000/");
    sockets[0].open();
    assert.deepEqual(sockets[0].sent, ['{"type":"readers","events":2}']);
    const messages = [
      [{type: "readers", data: READERS}, [["readers", READERS]]],
      [{type: "data", data: RECORD}, [["record", RECORD]]],
      [{type: "data", data: RECORD}, []],
      [{type: "removed"}, [["removed"]]],
      [{type: "error", data: "Card read data error"}, [["error", {code: "DEVICE_ERROR", message: "Card read data error"}]]],
      [{type: "data", data: RECORD}, [["record", RECORD]]],
      [{type: "readers", data: []}, [["readers", []]]],
      [{type: "error", data: "Card read data error"},
        [["removed"], ["error", {code: "DEVICE_ERROR", message: "Card read data error"}]]],
      // The card taken out after a failed read and put in again: the agent tells the same error again.
      [{type: "error", data: "Card read data error"}, [["error", {code: "DEVICE_ERROR", message: "Card read data error"}]]],
      [{type: "something-newer"}, []],
      [{type: "data", data: {device: "X"}}, [["error", {code: "PROTOCOL", message: "Unreadable message from the agent"}]]],
    ];
    events.length = 0;
    for (const [message, expected] of messages) {
      const before = events.length;
      sockets[0].receive(JSON.stringify(message) + "\n");
      assert.deepEqual(events.slice(before), expected, JSON.stringify(message));
    }
    sockets[0].receive("not json");  // the same error again: once
    assert.deepEqual(events.at(-1), ["error", {code: "PROTOCOL", message: "Unreadable message from the agent"}]);
    assert.equal(events.length, 10);
    connection.close();
  });

  test("a dropped socket removes the record and is replaced by one new socket, announced again", async () => {
    const {sockets, open, connection, events} = await pushed();
    sockets[0].open();
    sockets[0].receive(JSON.stringify({type: "data", data: RECORD}));
    events.length = 0;
    sockets[0].drop();
    assert.deepEqual(events, [["removed"]]);
    await advance(100);
    assert.equal(sockets.length, 2);
    assert.equal(open().length, 1);
    sockets[1].open();
    assert.deepEqual(sockets[1].sent, ['{"type":"readers","events":2}']);
    connection.close();
  });

  test("a socket that drops at once backs off; one that stayed open starts the back-off again", async () => {
    // How long each socket stays open (each answers the announcement at once), and the wait before the next.
    const LIVES = [[0, 100], [0, 200], [0, 400], [0, 800], [0, 1000], [6000, 100], [0, 200], [0, 400]];
    let index = 0;
    const {sockets, WebSocket} = fakeSockets((socket) => {
      const [lived] = LIVES[Math.min(index++, LIVES.length - 1)];
      socket.open();
      socket.receive(JSON.stringify({type: "readers", data: READERS}));
      if (lived) setTimeout(() => socket.drop(), lived);
      else socket.drop();
    });
    const connection = connect({...OPTIONS, mode: "push", fetch: new FakeAgent().fetch, WebSocket});
    await advance(12000);
    const waits = sockets.slice(1, LIVES.length + 1)
      .map((socket, index) => socket.created - sockets[index].created - LIVES[index][0]);
    assert.deepEqual(waits, LIVES.map(([, wait]) => wait));
    connection.close();
  });

  // A socket that never opens: /status says why.
  const FAILURES = [
    {name: "nothing answers", status: [REFUSED], code: "AGENT_UNREACHABLE", up: false},
    {name: "origin refused", status: [{status: 403, body: "Forbidden\n"}], code: "ORIGIN_FORBIDDEN", up: true},
    {name: "agent in polling mode", status: [STATUS("polling")], code: "PROTOCOL", up: true},
  ];
  for (const {name, status, code, up} of FAILURES) {
    test("socket fails: " + name, async () => {
      const {agent, sockets, connection, events} = await pushed();
      agent.script("/status", ...status);
      sockets[0].drop();
      await advance(10);
      assert.deepEqual(events.map(([event, payload]) => [event, payload.code ?? payload.up]),
        [["status", up], ["error", code]]);
      await advance(100);
      assert.equal(sockets.length, 2);  // tried again after the back-off
      connection.close();
    });
  }
});

describe("handlers and status()", () => {
  test("a handler that throws keeps the others going; off removes one", async () => {
    const agent = new FakeAgent({"/readers": [ok(READERS)], "/data": [ok(RECORD)]});
    const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch});
    const seen = [];
    const thrown = [];
    globalThis.reportError = (error) => thrown.push(error.message);
    const removedHandler = () => seen.push("removed handler");
    connection.on("record", () => {
      throw new Error("page bug");
    }).on("record", (record) => seen.push(record.policyNumber)).on("record", removedHandler).off("record", removedHandler);
    await advance(20);
    delete globalThis.reportError;
    assert.deepEqual(seen, [RECORD.policyNumber]);
    assert.deepEqual(thrown, ["page bug"]);
    assert.throws(() => connection.on("data", () => {}), TypeError);
    connection.close();
  });

  test("status() gives the agent's /status or an AgentError", async () => {
    const agent = new FakeAgent({"/status": [STATUS("push")], "/readers": ["hang"]});
    const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch});
    assert.equal(connection.version, undefined);  // a forced mode has not asked /status
    assert.equal((await connection.status()).mode, "push");
    assert.equal(connection.version, "1.0.2");
    agent.script("/status", {status: 403, body: "Forbidden\n"});
    await assert.rejects(connection.status(), (error) => error instanceof AgentError &&
      error.code === ErrorCode.ORIGIN_FORBIDDEN);
    agent.script("/status", REFUSED);
    await assert.rejects(connection.status(), {code: "AGENT_UNREACHABLE"});
    connection.close();
    await assert.rejects(connection.status(), {name: "AbortError"});
  });

  test("a handler that closes the connection ends everything at once", async () => {
    const agent = new FakeAgent({"/readers": [ok(READERS)], "/data": [ok(RECORD)]});
    const connection = connect({...OPTIONS, mode: "polling", fetch: agent.fetch});
    const seen = [];
    connection.on("readers", () => connection.close()).on("readers", () => seen.push("second handler"));
    connection.on("record", () => seen.push("record"));
    await advance(5000, 100);
    assert.deepEqual(seen, []);
    assert.deepEqual(agent.calls, ["/readers"]);
  });

  test("bad options are refused at once", () => {
    assert.throws(() => connect({mode: "polling", fetch: () => {}}).on("record", "not a function"), TypeError);
    assert.throws(() => connect({mode: "websocket"}), TypeError);
    assert.throws(() => connect({url: "localhost:5000"}), TypeError);
  });
});
