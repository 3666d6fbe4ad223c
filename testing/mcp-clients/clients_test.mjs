// Real MCP clients against `vexa-mcp serve`: the official TypeScript SDK client
// over the stdio transport, and the MCP Inspector's CLI mode. The backend is
// vexa-local-backend on 127.0.0.1 (port chosen by the OS).
//
// Usage: node clients_test.mjs <path to vexa-mcp> <path to vexa-local-backend>
import { spawn, execFile } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startBackend } from "./local-backend.mjs";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

const [vexaMcp, localBackend] = process.argv.slice(2);
if (!vexaMcp || !localBackend) {
  console.error("usage: node clients_test.mjs <vexa-mcp> <vexa-local-backend>");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const limit = (ms, what) =>
  new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms).unref());
const within = (promise, ms, what) => Promise.race([promise, limit(ms, what)]);

function scratch() {
  const home = mkdtempSync(join(tmpdir(), "vexa-mcp-clients-"));
  const configDir = join(home, ".vexa");
  return { home, configDir };
}

function serverEnv(backendUrl, dirs, extra = {}) {
  return {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: dirs.home,
    VEXA_CONFIG_DIR: dirs.configDir,
    VEXA_API_URL: backendUrl,
    VEXA_LOG_LEVEL: "debug",
    ...extra,
  };
}

async function connect(backendUrl, dirs, extra) {
  const transport = new StdioClientTransport({
    command: vexaMcp,
    args: ["serve"],
    env: serverEnv(backendUrl, dirs, extra),
    stderr: "ignore",
  });
  const client = new Client({ name: "vexa-sdk-test", version: "1.0.0" }, { capabilities: {} });
  await within(client.connect(transport), 15000, "connect");
  return client;
}

async function sdkSignedOutThenLive(backendUrl) {
  const dirs = scratch();
  try {
    const client = await connect(backendUrl, dirs);
    assert.equal(client.getServerVersion().name, "vexa-mcp");
    assert.equal(client.getServerVersion().version, "0.1.0");
    assert.match(client.getInstructions() ?? "", /not usable on this computer yet/);

    const signedOut = await within(client.listTools(), 10000, "signed-out tools/list");
    assert.deepEqual(signedOut.tools.map((t) => t.name), ["vexa_connect"]);
    const refusal = await within(client.callTool({ name: "vexa_connect", arguments: {} }), 10000, "signed-out call");
    assert.equal(refusal.isError, true);
    assert.ok(refusal.content[0].text.includes(`(Credentials are read from ${join(dirs.configDir, "credentials.json")}.)`));

    let changed = 0;
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => { changed += 1; });
    // What `vexa-mcp login` would save, written while the server runs.
    mkdirSync(dirs.configDir, { recursive: true, mode: 0o700 });
    writeFileSync(
      join(dirs.configDir, "credentials.json"),
      JSON.stringify({ method: "api_key", apiKey: "demo-key", apiUrl: backendUrl, account: "sdk@example.com",
                       savedAt: new Date().toISOString().replace(/\.\d+Z$/, "Z") }, null, 2) + "\n",
      { mode: 0o600 },
    );
    const live = await within(client.listTools(), 10000, "live tools/list");
    assert.equal(changed, 1, "one tools/list_changed notification, before the live list");
    const names = live.tools.map((t) => t.name);
    assert.ok(names.includes("list_projects"), `live tools: ${names}`);
    assert.ok(!names.includes("vexa_connect"));

    const projects = await within(client.callTool({ name: "list_projects", arguments: {} }), 10000, "tools/call");
    assert.notEqual(projects.isError, true, JSON.stringify(projects));
    assert.equal(projects.content[0].type, "text");
    const connected = await within(client.callTool({ name: "vexa_connect", arguments: {} }), 10000, "connect tool");
    assert.match(connected.content[0].text, /signed in \(sdk@example\.com\)/);
    await client.ping();
    await client.close();
    assert.equal(changed, 1);
  } finally {
    rmSync(dirs.home, { recursive: true, force: true });
  }
}

async function sdkConnectedWithPlaybook(backendUrl) {
  const dirs = scratch();
  try {
    const client = await connect(backendUrl, dirs, { VEXA_API_KEY: "demo-key" });
    assert.ok((client.getInstructions() ?? "").length > 0, "the playbook becomes the instructions");
    assert.ok(!client.getInstructions().includes("PAYLOAD BEGINS"), "the playbook's header is stripped");
    const { tools } = await within(client.listTools(), 10000, "tools/list");
    assert.ok(tools.length > 1);
    // Many calls at once over the one stdio connection.
    const calls = await within(
      Promise.all(Array.from({ length: 16 }, () => client.callTool({ name: "list_projects", arguments: {} }))),
      20000,
      "concurrent calls",
    );
    for (const r of calls) assert.notEqual(r.isError, true);
    await client.close();
  } finally {
    rmSync(dirs.home, { recursive: true, force: true });
  }
}

function inspector(backendUrl, dirs, method, extraArgs = []) {
  const cli = join(here, "node_modules", "@modelcontextprotocol", "inspector", "cli", "build", "cli.js");
  const env = serverEnv(backendUrl, dirs, { VEXA_API_KEY: "demo-key" });
  const args = [cli, "--cli"];
  for (const [k, v] of Object.entries(env)) args.push("-e", `${k}=${v}`);
  args.push(vexaMcp, "serve", "--method", method, ...extraArgs);
  return new Promise((resolve, reject) => {
    execFile(process.execPath, args, { timeout: 60000, maxBuffer: 16 << 20, env: { ...process.env, HOME: dirs.home } },
      (err, stdout, stderr) => {
        if (err) reject(new Error(`inspector ${method} failed: ${err.message}\n${stderr}`));
        else resolve(stdout);
      });
  });
}

async function inspectorListAndCall(backendUrl) {
  const dirs = scratch();
  try {
    const listed = JSON.parse(await inspector(backendUrl, dirs, "tools/list"));
    const names = listed.tools.map((t) => t.name);
    assert.ok(names.includes("list_projects"), `inspector tools: ${names}`);
    const called = JSON.parse(await inspector(backendUrl, dirs, "tools/call", ["--tool-name", "list_projects"]));
    assert.notEqual(called.isError, true, JSON.stringify(called));
    assert.equal(called.content[0].type, "text");
  } finally {
    rmSync(dirs.home, { recursive: true, force: true });
  }
}

const backend = await startBackend(localBackend);
let failed = false;
for (const [name, test] of [
  ["SDK client: signed out, then live after credentials appear", sdkSignedOutThenLive],
  ["SDK client: connected with the playbook, concurrent calls", sdkConnectedWithPlaybook],
  ["Inspector CLI: tools/list and tools/call", inspectorListAndCall],
]) {
  try {
    await test(backend.url);
    console.log(`ok    ${name}`);
  } catch (e) {
    failed = true;
    console.log(`FAIL  ${name}\n${e.stack ?? e}`);
  }
}
backend.stop();
process.exit(failed ? 1 : 0);
