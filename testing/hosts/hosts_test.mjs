// Real assistant hosts against `vexa-mcp serve`: Gemini CLI and Codex CLI, as
// installed from npm (package-lock.json beside this file), run headless with a
// scratch HOME each, their telemetry and update checks off, against the fake
// model API of fake_model.mjs and the local backend, both on 127.0.0.1. Meant
// to run inside a loopback-only network namespace (run.sh).
//
// Usage: node hosts_test.mjs <vexa-mcp> <vexa-local-backend> <folder holding node_modules>
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, realpathSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { startFakeModel } from "./fake_model.mjs";
import { startBackend } from "../local-backend.mjs";

const [vexaMcpArg, localBackend, installed] = process.argv.slice(2);
if (!vexaMcpArg || !localBackend || !installed) {
  console.error("usage: node hosts_test.mjs <vexa-mcp> <vexa-local-backend> <install dir>");
  process.exit(2);
}
const vexaMcp = realpathSync(vexaMcpArg);
const bin = join(installed, "node_modules", ".bin");
const apiKey = "demo-key";
// The five tools of the local backend, in its order.
const backendTools = ["list_projects", "create_scene", "add_shot", "describe_character", "render_preview"];
// Words only the texts for hosts other than Claude Code carry.
const reloadHint = "reload this assistant's MCP servers or start a new session";

// Runs a program to its end (bounded); resolves with its exit code and output.
function run(command, args, { env, cwd, input = "", timeoutMs = 120000 }) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, cwd, stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, out, err });
    });
    child.stdin.end(input);
  });
}

// A scratch HOME with a work folder the hosts are started in.
function scratch(name) {
  // Codex CLI wants its home outside the temporary folder.
  const home = mkdtempSync(join(process.env.VEXA_HOSTS_HOMES ?? tmpdir(), `${name}-`));
  const work = join(home, "work");
  mkdirSync(work);
  return { home, work, cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

// What every host child gets: only what a user's shell would pass on.
function baseEnv(dirs, extra = {}) {
  return { HOME: dirs.home, PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`, TERM: "dumb", TMPDIR: tmpdir(), ...extra };
}

// The server's own settings, passed the way each host's config does it.
function serverEnv(dirs, backendUrl, signedIn) {
  const env = { VEXA_CONFIG_DIR: join(dirs.home, ".vexa"), VEXA_API_URL: backendUrl, VEXA_LOG_LEVEL: "debug" };
  if (signedIn) env.VEXA_API_KEY = apiKey;
  return env;
}

// ---- Gemini CLI ----

function geminiSettings(dirs, mcpServers = {}) {
  mkdirSync(join(dirs.home, ".gemini"), { recursive: true });
  writeFileSync(
    join(dirs.home, ".gemini", "settings.json"),
    JSON.stringify(
      {
        security: { auth: { selectedType: "gemini-api-key" } },
        privacy: { usageStatisticsEnabled: false },
        telemetry: { enabled: false },
        general: { enableAutoUpdate: false, enableAutoUpdateNotification: false },
        mcpServers,
      },
      null,
      2,
    ),
  );
  writeFileSync(join(dirs.home, ".gemini", "trustedFolders.json"), JSON.stringify({ [dirs.work]: "TRUST_FOLDER" }));
}

function gemini(dirs, model, args, extraEnv = {}) {
  return run(join(bin, "gemini"), args, {
    cwd: dirs.work,
    env: baseEnv(dirs, { GEMINI_API_KEY: "fake-gemini-key", GOOGLE_GEMINI_BASE_URL: model.url, ...extraEnv }),
  });
}

// The model's requests that offered our tools, and the names it saw (Gemini
// prefixes each with "mcp_<server>_").
function vexaTools(request, prefix) {
  return request.tools.filter((t) => t.name.startsWith(prefix) || t.namespace === prefix);
}

function unprefixed(tools, prefix) {
  return tools.map((t) => (t.namespace === prefix ? t.name : t.name.slice(prefix.length)));
}

// Checks one live run: the five tools offered, list_projects called, its result
// from the local backend returned, the final answer printed.
function checkLive(model, result, prefix) {
  assert.equal(result.code, 0, `host failed:\n${result.out}\n${result.err}`);
  const main = model.requests.filter((r) => vexaTools(r, prefix).length > 0);
  assert.ok(main.length >= 2, `the model was asked ${main.length} times with our tools`);
  const offered = vexaTools(main[0], prefix);
  assert.deepEqual(unprefixed(offered, prefix).sort(), [...backendTools].sort());
  const listProjects = offered.find((t) => t.name.endsWith("list_projects"));
  assert.deepEqual(listProjects.schema?.properties?.status?.enum, ["active", "archived", "all"]);
  assert.ok(main[0].answer?.call?.endsWith("list_projects"), JSON.stringify(main[0].answer));
  const answered = main.find((r) => r.result);
  assert.ok(answered, "the model received the tool's result");
  const resultText = JSON.stringify(answered.result.value);
  assert.match(resultText, /The Harbour Keeper/);
  assert.match(result.out, /FINAL ANSWER: .*The Harbour Keeper/s);
}

// Checks one signed-out run: only the connect tool offered, and its answer
// written for a host other than Claude Code.
function checkSignedOut(model, result, prefix) {
  assert.equal(result.code, 0, `host failed:\n${result.out}\n${result.err}`);
  const main = model.requests.filter((r) => vexaTools(r, prefix).length > 0);
  assert.ok(main.length >= 2);
  assert.deepEqual(unprefixed(vexaTools(main[0], prefix), prefix), ["vexa_connect"]);
  const answered = main.find((r) => r.result);
  assert.ok(answered, "the model received the connect tool's answer");
  const text = JSON.stringify(answered.result.value);
  assert.ok(text.includes("VEXA's tools cannot run yet"), text);
  assert.ok(text.includes(reloadHint), text);
  assert.ok(!text.includes("Claude Code"), text);
  assert.ok(result.out.includes("FINAL ANSWER: "), result.out);
  assert.ok(result.out.includes("vexa-mcp login"), result.out);
}

// ---- Codex CLI ----

function tomlString(s) {
  return JSON.stringify(s);
}

function codexConfig(dirs, model, servers = "") {
  mkdirSync(join(dirs.home, ".codex"), { recursive: true });
  writeFileSync(
    join(dirs.home, ".codex", "config.toml"),
    [
      'model = "fake-model"',
      'model_provider = "fake"',
      "check_for_update_on_startup = false",
      "[analytics]",
      "enabled = false",
      "[feedback]",
      "enabled = false",
      "[model_providers.fake]",
      'name = "Fake model"',
      `base_url = ${tomlString(model.url + "/v1")}`,
      'wire_api = "responses"',
      servers,
    ].join("\n") + "\n",
  );
}

function codexServer(dirs, backendUrl, signedIn) {
  const env = Object.entries(serverEnv(dirs, backendUrl, signedIn))
    .map(([k, v]) => `${k} = ${tomlString(v)}`)
    .join(", ");
  return `[mcp_servers.vexa]\ncommand = ${tomlString(vexaMcp)}\nargs = ["serve"]\nenv = { ${env} }\n`;
}

function codexExec(dirs, prompt) {
  return run(
    join(bin, "codex"),
    ["exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", prompt],
    { cwd: dirs.work, env: baseEnv(dirs) },
  );
}

// ---- One question to each host, signed in and signed out ----

// How each host is set up with the server and asked; `prefix` is how its
// model sees our tools (Gemini CLI: "mcp_vexa_<tool>"; Codex CLI: a namespace).
const hosts = [
  {
    name: "Gemini CLI",
    prefix: "mcp_vexa_",
    configure: (dirs, model, backendUrl, signedIn) =>
      geminiSettings(dirs, {
        vexa: { command: vexaMcp, args: ["serve"], env: serverEnv(dirs, backendUrl, signedIn) },
      }),
    ask: (dirs, model, prompt) => gemini(dirs, model, ["-p", prompt, "--yolo"]),
    showsInstructions: true,
  },
  {
    name: "Codex CLI",
    prefix: "mcp__vexa",
    configure: (dirs, model, backendUrl, signedIn) =>
      codexConfig(dirs, model, codexServer(dirs, backendUrl, signedIn)),
    ask: (dirs, model, prompt) => codexExec(dirs, prompt),
    // In the description of the namespace that holds the server's tools.
    showsInstructions: true,
  },
];

async function withScratch(name, fn) {
  const dirs = scratch(name);
  const model = await startFakeModel();
  try {
    await fn(dirs, model);
  } finally {
    await model.stop();
    dirs.cleanup();
  }
}

function askLive(host) {
  return (backendUrl) =>
    withScratch("live", async (dirs, model) => {
      host.configure(dirs, model, backendUrl, true);
      checkLive(model, await host.ask(dirs, model, "What are my VEXA projects?"), host.prefix);
    });
}

function askSignedOut(host) {
  return (backendUrl) =>
    withScratch("signed-out", async (dirs, model) => {
      host.configure(dirs, model, backendUrl, false);
      checkSignedOut(model, await host.ask(dirs, model, "What are my VEXA projects?"), host.prefix);
      // Where the host hands the server's instructions to its model, they are
      // the ones for a host other than Claude Code.
      let seen = 0;
      for (const r of model.requests) {
        const sent = JSON.stringify(r.raw);
        if (!sent.includes("not usable on this computer yet")) continue;
        seen += 1;
        assert.ok(sent.includes(reloadHint), "instructions for a host other than Claude Code");
        assert.ok(!sent.includes("restart Claude Code"), "instructions for a host other than Claude Code");
      }
      if (host.showsInstructions) assert.ok(seen > 0, "the signed-out instructions reached the model");
    });
}

// ---- Registration by `vexa-mcp login` ----

async function loginRegistersWithBothHosts(backendUrl) {
  const dirs = scratch("login");
  const model = await startFakeModel();
  try {
    geminiSettings(dirs);
    codexConfig(dirs, model);
    // The user's shell: the backend's address, no key (it is typed in).
    const env = baseEnv(dirs, { VEXA_API_URL: backendUrl, BROWSER: "true" });
    const login = () => run(vexaMcp, ["login", "--api-key"], { cwd: dirs.work, env, input: `${apiKey}\n` });

    const first = await login();
    assert.equal(first.code, 0, first.out + first.err);
    assert.ok(first.out.includes("\u2713 Connected to Gemini CLI (all projects) \u2014 run /mcp to see 'vexa'.\n"), first.out);
    assert.ok(first.out.includes("\u2713 Connected to Codex CLI (all projects) \u2014 run /mcp to see 'vexa'.\n"), first.out);
    // Neither tool's own chatter reaches the user.
    assert.ok(!first.err.includes("added to user settings"), first.err);

    // Gemini CLI starts the registered server and finds it answering.
    const listed = await gemini(dirs, model, ["mcp", "list"], { VEXA_API_URL: backendUrl });
    const listing = listed.out + listed.err;
    assert.ok(listing.includes(`\u2713 vexa: ${vexaMcp} serve (stdio) - Connected`), listing);
    // In the user's settings, so every folder sees it.
    const settings = JSON.parse(readFileSync(join(dirs.home, ".gemini", "settings.json"), "utf8"));
    assert.deepEqual(settings.mcpServers.vexa, { command: vexaMcp, args: ["serve"] });

    const config = readFileSync(join(dirs.home, ".codex", "config.toml"), "utf8");
    assert.ok(config.includes(`[mcp_servers.vexa]\ncommand = ${tomlString(vexaMcp)}\nargs = ["serve"]\n`), config);

    // A second login finds both registrations and leaves them alone.
    const second = await login();
    assert.equal(second.code, 0, second.out + second.err);
    assert.ok(second.out.includes("\u2713 Gemini CLI already has 'vexa' \u2014 run /mcp to see it.\n"), second.out);
    assert.ok(second.out.includes("\u2713 Codex CLI already has 'vexa' \u2014 run /mcp to see it.\n"), second.out);
    assert.equal(readFileSync(join(dirs.home, ".codex", "config.toml"), "utf8"), config);
  } finally {
    await model.stop();
    dirs.cleanup();
  }
}

const cases = [
  ...hosts.flatMap((host) => [
    [`${host.name}: the model lists the projects through vexa-mcp`, askLive(host)],
    [`${host.name}: signed out, the model gets the connect tool and its text`, askSignedOut(host)],
  ]),
  ["vexa-mcp login registers with Gemini CLI and Codex CLI", loginRegistersWithBothHosts],
];
// Cases a run leaves out (VEXA_HOSTS_LEAVE_OUT, one name a line), each named
// exactly: a name that matches no case is a mistake, not a skip.
const leftOut = (process.env.VEXA_HOSTS_LEAVE_OUT ?? "").split("\n").filter((name) => name !== "");
for (const name of leftOut) {
  if (!cases.some(([known]) => known === name)) {
    console.error(`VEXA_HOSTS_LEAVE_OUT names no case: ${name}`);
    process.exit(2);
  }
}

const backend = await startBackend(localBackend);
let failed = false;
for (const [name, test] of cases) {
  if (leftOut.includes(name)) {
    console.log(`left out  ${name}`);
    continue;
  }
  const started = Date.now();
  try {
    await test(backend.url);
    console.log(`ok    ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    failed = true;
    console.log(`FAIL  ${name}\n${e.stack ?? e}`);
  }
}
backend.stop();
process.exit(failed ? 1 : 0);
