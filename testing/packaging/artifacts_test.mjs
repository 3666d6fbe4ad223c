// The npm packages, the MCP bundle and server.json as a user gets them, with
// the official MCP SDK client against vexa-local-backend on 127.0.0.1. Run by
// run.sh inside a loopback-only network namespace, so that every npm install
// here works from the tarballs alone. The aarch64 programs run under
// qemu-user, and npm and the launcher as on an arm64 computer through
// arm64_node.cjs.
//
// Usage: node artifacts_test.mjs <dist dir> <vexa-local-backend> <scratch dir> <program from the amd64 .deb>
//          <program from the arm64 .deb>
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, existsSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { startBackend } from "./local-backend.mjs";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv from "ajv";
import addFormats from "ajv-formats";

const [dist, localBackend, scratch, debProgram, armDebProgram] = process.argv.slice(2);
if (!dist || !localBackend || !scratch || !debProgram || !armDebProgram) {
  console.error(
    "usage: node artifacts_test.mjs <dist> <vexa-local-backend> <scratch> <program from the amd64 .deb>" +
      " <program from the arm64 .deb>",
  );
  process.exit(2);
}
const here = new URL(".", import.meta.url).pathname;
const version = JSON.parse(readFileSync(join(dist, "server.json"), "utf8")).version;
const tarball = (name) => join(dist, `${name}-${version}.tgz`);
const limit = (ms, what) =>
  new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms).unref());
const within = (promise, ms, what) => Promise.race([promise, limit(ms, what)]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// This machine runs aarch64 programs under qemu-user only, and has no
// binfmt_misc handler that would put it in front of them on its own.
const kEmulator = "qemu-aarch64-static";
// The environment that makes npm and the launcher run as on an arm64 Linux
// computer (arm64_node.cjs).
const armNode = { NODE_OPTIONS: `--require ${join(here, "arm64_node.cjs")}` };
const isAArch64 = (file) => {
  const header = readFileSync(file).subarray(0, 20);
  return header.readUInt32BE(0) === 0x7f454c46 && header.readUInt16LE(18) === 183;
};

// An empty npm project with a cache of its own, so nothing comes from an
// earlier install; --offline on top of the namespace that has no network.
function npmInstall(name, tarballs, flags = [], env = {}) {
  const dir = join(scratch, name);
  mkdirSync(dir, { recursive: true });
  const r = spawnSync(
    "npm",
    ["install", "--offline", "--no-audit", "--no-fund", "--loglevel=error", "--cache", join(scratch, `${name}-cache`),
      ...flags, ...tarballs],
    { cwd: dir, encoding: "utf8", timeout: 180000, env: { ...process.env, ...env } },
  );
  assert.equal(r.status, 0, `npm install ${flags.join(" ")} failed:\n${r.stdout}\n${r.stderr}`);
  return dir;
}

function serverEnv(backendUrl, extra = {}) {
  const home = join(scratch, "home");
  mkdirSync(home, { recursive: true });
  return {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    VEXA_CONFIG_DIR: join(home, ".vexa"),
    VEXA_API_URL: backendUrl,
    VEXA_API_KEY: "demo-key",
    ...extra,
  };
}

// A short MCP session: initialize, tools/list, one tools/call. Hands the
// connected client and transport to `during` before closing.
async function session(backendUrl, command, args, { cwd, env, during } = {}) {
  const transport = new StdioClientTransport({
    command, args, cwd, env: env ?? serverEnv(backendUrl), stderr: "ignore",
  });
  const client = new Client({ name: "vexa-artifact-test", version: "1.0.0" }, { capabilities: {} });
  await within(client.connect(transport), 30000, `connect to ${command} ${args.join(" ")}`);
  try {
    assert.equal(client.getServerVersion().name, "vexa-mcp");
    assert.equal(client.getServerVersion().version, version);
    const { tools } = await within(client.listTools(), 15000, "tools/list");
    assert.ok(tools.some((t) => t.name === "list_projects"), `tools: ${tools.map((t) => t.name)}`);
    const result = await within(client.callTool({ name: "list_projects", arguments: {} }), 15000, "tools/call");
    assert.notEqual(result.isError, true, JSON.stringify(result));
    if (during) await during(client, transport);
  } finally {
    await client.close();
  }
}

// The process tree below `pid`, as [{pid, comm, exe}], from /proc.
function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // The process ended while the table was read.
    }
  }
  const out = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      let exe = "";
      try {
        exe = readlinkSync(`/proc/${c}/exe`);
      } catch {}
      let comm = "";
      try {
        comm = readFileSync(`/proc/${c}/comm`, "utf8").trim();
      } catch {}
      out.push({ pid: c, comm, exe });
      walk(c);
    }
  };
  walk(pid);
  return out;
}

const isNode = (p) => p.comm === "node" || /\/node(js)?$/.test(p.exe);

async function waitForExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return { code: child.exitCode, signal: child.signalCode };
  return within(new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal }))), ms, "exit");
}

// Starts `serve` through `command`, waits until it answers initialize on its
// stdout, sends `signal`, then ends its input, and reports how the started
// process ended. (A termination signal cancels the server's requests but
// leaves it reading until its input ends; a hangup ends it at once.)
async function endBySignal(command, backendUrl, signal) {
  const child = spawn(command, ["serve"], { stdio: ["pipe", "pipe", "ignore"], env: serverEnv(backendUrl) });
  const lines = createInterface({ input: child.stdout });
  const answered = new Promise((resolve) => lines.on("line", (l) => l.includes('"id":1') && resolve()));
  child.stdin.write(
    JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
      params: { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "t", version: "1" } } }) + "\n",
  );
  await within(answered, 20000, `initialize through ${command}`);
  const below = descendants(child.pid);
  child.kill(signal);
  // Time for a launcher to pass the signal on before the input ends.
  await sleep(1000);
  child.stdin.end();
  const ended = await waitForExit(child, 15000);
  for (let i = 0; i < 50 && below.some((p) => existsSync(`/proc/${p.pid}`)); i++) await sleep(100);
  assert.ok(!below.some((p) => existsSync(`/proc/${p.pid}`)), `processes left behind: ${JSON.stringify(below)}`);
  return ended;
}

const tests = [];
const test = (name, fn) => tests.push([name, fn]);

test("server.json: valid against the MCP registry's schema, describes the npm package", async () => {
  const schema = JSON.parse(readFileSync(join(here, "server.schema.json"), "utf8"));
  const server = JSON.parse(readFileSync(join(dist, "server.json"), "utf8"));
  const ajv = new Ajv({ strict: false, allErrors: true });
  addFormats(ajv);
  const validate = ajv.compile(schema);
  assert.ok(validate(server), ajv.errorsText(validate.errors));
  assert.equal(server.$schema, schema.$id);
  const [pkg] = server.packages;
  assert.deepEqual(
    { registryType: pkg.registryType, identifier: pkg.identifier, version: pkg.version, transport: pkg.transport },
    { registryType: "npm", identifier: "vexa-mcp", version, transport: { type: "stdio" } },
  );
  assert.deepEqual(pkg.packageArguments.map((a) => [a.type, a.value]), [["positional", "serve"]]);
  const key = pkg.environmentVariables.find((e) => e.name === "VEXA_API_KEY");
  assert.ok(key && key.isSecret === true && key.isRequired === false, JSON.stringify(key));
  // The registry proves ownership of an npm package by its mcpName.
  const main = JSON.parse(
    spawnSync("tar", ["-xzOf", tarball("vexa-mcp"), "package/package.json"], { encoding: "utf8" }).stdout,
  );
  assert.equal(main.mcpName, server.name);
  // A copy that breaks the schema is refused, so the check above can fail.
  assert.ok(!validate({ ...server, packages: [{ ...pkg, transport: { type: "pipe" } }] }));
});

test("the .deb's program: an MCP session", async (backend) => {
  await session(backend, debProgram, ["serve"]);
});

test("the arm64 .deb's program under qemu-user: an MCP session", async (backend) => {
  assert.ok(isAArch64(armDebProgram), "an aarch64 program");
  await session(backend, kEmulator, [armDebProgram, "serve"]);
});

let installed;
test("npm: the tarballs install offline into an empty project", async () => {
  installed = npmInstall("project", [tarball("vexa-mcp"), tarball("vexa-mcp-linux-x64")]);
  const pkgDir = join(installed, "node_modules", "@vexa-mcp", "linux-x64");
  assert.ok(statSync(join(pkgDir, "vexa-mcp")).mode & 0o100, "the program is executable");
  assert.ok(!existsSync(join(installed, "node_modules", "@vexa-mcp", "win32-x64")), "npm skips the Windows package");
  // The install step replaced the Node.js launcher with a script that execs the program.
  const bin = readFileSync(join(installed, "node_modules", "vexa-mcp", "bin", "vexa-mcp"), "utf8");
  assert.match(bin, /^#!\/bin\/sh\n/);
  assert.ok(bin.includes(`exec '${realpathSync(join(pkgDir, "vexa-mcp"))}' "$@"`), bin);
});

test("npm: `npx vexa-mcp serve` with the SDK client; no Node.js process between npx and vexa-mcp", async (backend) => {
  const program = realpathSync(join(installed, "node_modules", "@vexa-mcp", "linux-x64", "vexa-mcp"));
  await session(backend, "npx", ["--offline", "vexa-mcp", "serve"], {
    cwd: installed,
    env: serverEnv(backend, { npm_config_cache: join(scratch, "project-cache") }),
    during: async (_, transport) => {
      // npx itself is Node.js (the host chose to run npm); below it there
      // must be vexa-mcp and at most the shell npm runs commands with.
      const below = descendants(transport.pid);
      const servers = below.filter((p) => p.exe === program);
      assert.equal(servers.length, 1, JSON.stringify(below));
      assert.deepEqual(below.filter(isNode), [], `Node.js below npx: ${JSON.stringify(below)}`);
    },
  });
});

test("npm: node_modules/.bin/vexa-mcp is replaced by the program itself (what a host starts)", async (backend) => {
  const program = realpathSync(join(installed, "node_modules", "@vexa-mcp", "linux-x64", "vexa-mcp"));
  await session(backend, join(installed, "node_modules", ".bin", "vexa-mcp"), ["serve"], {
    during: async (_, transport) => {
      assert.equal(readlinkSync(`/proc/${transport.pid}/exe`), program, "the host's child is vexa-mcp");
      assert.deepEqual(descendants(transport.pid), []);
    },
  });
});

test("npm with install scripts off: the Node.js launcher passes stdio, exit status and signals through", async (backend) => {
  const dir = npmInstall("no-scripts", [tarball("vexa-mcp"), tarball("vexa-mcp-linux-x64")], ["--ignore-scripts"]);
  const launcher = join(dir, "node_modules", ".bin", "vexa-mcp");
  const program = join(dir, "node_modules", "@vexa-mcp", "linux-x64", "vexa-mcp");
  assert.match(readFileSync(launcher, "utf8"), /^#!\/usr\/bin\/env node/);
  await session(backend, launcher, ["serve"]);
  for (const args of [["version"], ["no-such-command"], ["help"]]) {
    const direct = spawnSync(program, args, { encoding: "utf8", timeout: 20000 });
    const through = spawnSync(launcher, args, { encoding: "utf8", timeout: 20000 });
    assert.deepEqual(
      { status: through.status, stdout: through.stdout, stderr: through.stderr },
      { status: direct.status, stdout: direct.stdout, stderr: direct.stderr },
      `vexa-mcp ${args.join(" ")}`,
    );
  }
  for (const signal of ["SIGTERM", "SIGHUP"]) {
    const direct = await endBySignal(program, backend, signal);
    const through = await endBySignal(launcher, backend, signal);
    assert.deepEqual(through, direct, `${signal}: launcher ended ${JSON.stringify(through)}, vexa-mcp ${JSON.stringify(direct)}`);
  }
});

test("npm with optional packages left out: the command says what to do", async () => {
  const dir = npmInstall("no-optional", [tarball("vexa-mcp")], ["--omit=optional"]);
  const r = spawnSync(join(dir, "node_modules", ".bin", "vexa-mcp"), ["version"], { encoding: "utf8", timeout: 20000 });
  assert.equal(r.status, 1);
  assert.equal(r.stdout, "");
  for (const want of [
    "the program for this computer (linux-x64) is missing",
    `@vexa-mcp/linux-x64@${version}`,
    "--omit=optional",
    `npm install vexa-mcp@${version} --include=optional`,
    `npm install -g vexa-mcp@${version} --include=optional`,
  ]) {
    assert.ok(r.stderr.includes(want), `missing "${want}" in:\n${r.stderr}`);
  }
});

// What `locate()` of the installed launcher answers on a computer that reports
// `platform` and `arch`; macOS cannot be had here, so Node.js is told it is on one.
function locateAs(dir, platform, arch) {
  const script =
    `Object.defineProperty(process, "platform", { value: ${JSON.stringify(platform)} });` +
    `Object.defineProperty(process, "arch", { value: ${JSON.stringify(arch)} });` +
    `process.stdout.write(JSON.stringify(require(process.argv[1]).locate()));`;
  const r = spawnSync(process.execPath, ["-e", script, join(dir, "node_modules", "vexa-mcp", "lib", "platform.js")], {
    encoding: "utf8", timeout: 20000,
  });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test("npm: on a Mac npm installs the package for its processor, and the launcher runs that one", async () => {
  for (const [cpu, other] of [["arm64", "x64"], ["x64", "arm64"]]) {
    const pkg = JSON.parse(
      spawnSync("tar", ["-xzOf", tarball(`vexa-mcp-darwin-${cpu}`), "package/package.json"], { encoding: "utf8" }).stdout,
    );
    assert.deepEqual(
      { name: pkg.name, version: pkg.version, os: pkg.os, cpu: pkg.cpu, files: pkg.files, libc: pkg.libc },
      { name: `@vexa-mcp/darwin-${cpu}`, version, os: ["darwin"], cpu: [cpu], files: ["vexa-mcp", "LICENSE"], libc: undefined },
    );
    // npm chooses among the launcher's optional packages by their os and cpu,
    // for the computer --os and --cpu describe; every platform package comes
    // from its tarball here (overrides), as from the registry for a user.
    const dir = join(scratch, `darwin-${cpu}`);
    mkdirSync(dir, { recursive: true });
    const overrides = Object.fromEntries(
      ["linux-x64", "linux-arm64", "win32-x64", "darwin-arm64", "darwin-x64"].map((p) => [`@vexa-mcp/${p}`, `file:${tarball(`vexa-mcp-${p}`)}`]),
    );
    writeFileSync(join(dir, "package.json"), JSON.stringify({
      name: "mac-project", version: "1.0.0", private: true,
      dependencies: { "vexa-mcp": `file:${tarball("vexa-mcp")}` }, overrides,
    }));
    npmInstall(`darwin-${cpu}`, [], ["--os=darwin", `--cpu=${cpu}`]);
    assert.deepEqual(readdirSync(join(dir, "node_modules", "@vexa-mcp")), [`darwin-${cpu}`]);
    const program = join(dir, "node_modules", "@vexa-mcp", `darwin-${cpu}`, "vexa-mcp");
    assert.ok(statSync(program).mode & 0o100, "the program is executable");
    assert.deepEqual(locateAs(dir, "darwin", cpu), { bin: program });
    // The other Mac's program is not there, and the launcher says so rather than run this one.
    const wrong = locateAs(dir, "darwin", other);
    assert.ok(wrong.error?.includes(`the program for this computer (darwin-${other}) is missing`), JSON.stringify(wrong));
  }
  // A computer with no build at all is told which ones exist.
  const none = locateAs(installed, "freebsd", "x64");
  assert.ok(none.error?.includes("macOS (Apple silicon and Intel)"), JSON.stringify(none));
});

test("npm on arm64 Linux: the tarballs install offline, npm picks @vexa-mcp/linux-arm64", async () => {
  const dir = npmInstall("project-arm64", [tarball("vexa-mcp"), tarball("vexa-mcp-linux-arm64")], [], armNode);
  const program = join(dir, "node_modules", "@vexa-mcp", "linux-arm64", "vexa-mcp");
  assert.ok(statSync(program).mode & 0o100, "the program is executable");
  assert.ok(isAArch64(program), "an aarch64 program");
  for (const other of ["linux-x64", "win32-x64"]) {
    assert.ok(!existsSync(join(dir, "node_modules", "@vexa-mcp", other)), `npm skips @vexa-mcp/${other}`);
  }
  // The install step's script execs the arm64 program. Only a kernel that
  // runs aarch64 programs can start it, so it is not run here.
  const bin = readFileSync(join(dir, "node_modules", "vexa-mcp", "bin", "vexa-mcp"), "utf8");
  assert.match(bin, /^#!\/bin\/sh\n/);
  assert.ok(bin.includes(`exec '${realpathSync(program)}' "$@"`), bin);
});

test("npm on arm64 Linux, install scripts off: the launcher starts @vexa-mcp/linux-arm64 (MCP sessions, also through npx)", async (backend) => {
  const dir = npmInstall("no-scripts-arm64", [tarball("vexa-mcp"), tarball("vexa-mcp-linux-arm64")], ["--ignore-scripts"],
    armNode);
  const launcher = join(dir, "node_modules", ".bin", "vexa-mcp");
  const program = realpathSync(join(dir, "node_modules", "@vexa-mcp", "linux-arm64", "vexa-mcp"));
  assert.match(readFileSync(launcher, "utf8"), /^#!\/usr\/bin\/env node/);
  await session(backend, launcher, ["serve"], {
    env: serverEnv(backend, armNode),
    during: async (_, transport) => {
      // Below the launcher: the arm64 package's program, under the emulator.
      const below = descendants(transport.pid).map((p) => ({ ...p, cmdline: readFileSync(`/proc/${p.pid}/cmdline`, "utf8") }));
      assert.ok(below.some((p) => /qemu-aarch64/.test(p.exe) && p.cmdline.split("\0").includes(program)), JSON.stringify(below));
    },
  });
  await session(backend, "npx", ["--offline", "vexa-mcp", "serve"], {
    cwd: dir,
    env: serverEnv(backend, { ...armNode, npm_config_cache: join(scratch, "no-scripts-arm64-cache") }),
  });
  for (const args of [["version"], ["no-such-command"], ["help"]]) {
    const direct = spawnSync(kEmulator, [program, ...args], { encoding: "utf8", timeout: 20000 });
    const through = spawnSync(launcher, args, { encoding: "utf8", timeout: 20000, env: { ...process.env, ...armNode } });
    assert.deepEqual(
      { status: through.status, stdout: through.stdout, stderr: through.stderr },
      { status: direct.status, stdout: direct.stdout, stderr: direct.stderr },
      `vexa-mcp ${args.join(" ")}`,
    );
  }
});

test("MCP bundle: the bundle tool unpacks and accepts it; its Linux program serves as its manifest says", async (backend) => {
  const dir = join(scratch, "bundle");
  const mcpb = process.env.VEXA_MCPB;
  assert.ok(mcpb, "VEXA_MCPB names the bundle tool");
  // The tool's own unpacker, as a desktop host unpacks a bundle: it writes
  // every entry as a file and gives each the mode the zip records.
  const unpack = spawnSync(mcpb, ["unpack", join(dist, `vexa-mcp-${version}.mcpb`), dir], { encoding: "utf8", timeout: 60000 });
  assert.equal(unpack.status, 0, `${unpack.stdout}\n${unpack.stderr}`);
  const valid = spawnSync(mcpb, ["validate", join(dir, "manifest.json")], { encoding: "utf8", timeout: 60000 });
  assert.equal(valid.status, 0, `${valid.stdout}\n${valid.stderr}`);
  const manifest = JSON.parse(readFileSync(join(dir, "manifest.json"), "utf8"));
  assert.equal(manifest.version, version);
  assert.equal(manifest.server.type, "binary");
  assert.equal(manifest.user_config.api_key.sensitive, true);
  assert.ok(existsSync(join(dir, "server", "vexa-mcp.exe")));
  assert.deepEqual(manifest.compatibility.platforms, ["darwin", "linux", "win32"]);
  // What a host does with the manifest: fill in the placeholders and start it.
  const fill = (s) => s.replaceAll("${__dirname}", dir).replaceAll("${user_config.api_key}", "demo-key");
  const cfg = manifest.server.mcp_config;
  const env = Object.fromEntries(Object.entries(cfg.env).map(([k, v]) => [k, fill(v)]));
  await session(backend, fill(cfg.command), cfg.args, { env: { ...serverEnv(backend), ...env } });

  // The manifest can choose a command by operating system only; on Linux it
  // chooses the program by processor, as `uname` reports it.
  const uname = join(scratch, "uname");
  mkdirSync(uname, { recursive: true });
  const asMachine = (machine, system = "Linux") => {
    writeFileSync(join(uname, "uname"), `#!/bin/sh\ncase "$1" in -s) echo ${system} ;; -m) echo ${machine} ;; esac\n`, {
      mode: 0o755,
    });
    return spawnSync(fill(cfg.command), ["version"], {
      encoding: "utf8", timeout: 20000, env: { PATH: `${uname}:${process.env.PATH}` },
    });
  };
  const x86 = asMachine("x86_64");
  assert.deepEqual([x86.status, x86.stdout], [0, `${version}\n`], x86.stderr);
  // On an arm64 computer it execs the aarch64 program, which this machine's
  // kernel refuses: no binfmt_misc handler starts it under the emulator.
  const arm = asMachine("aarch64");
  assert.equal(arm.status, 126, arm.stderr);
  assert.ok(arm.stderr.includes(`${dir}/server/linux-aarch64/vexa-mcp: Exec format error`), arm.stderr);
  // On a Mac (macOS takes the same command: the manifest has no override for
  // it) it execs the program for the Mac's processor, which Linux refuses.
  for (const [machine, arch] of [["arm64", "arm64"], ["x86_64", "x86_64"]]) {
    const mac = asMachine(machine, "Darwin");
    assert.equal(mac.status, 126, mac.stderr);
    assert.ok(mac.stderr.includes(`${dir}/server/macos-${arch}/vexa-mcp: Exec format error`), mac.stderr);
  }
  const other = asMachine("riscv64");
  assert.deepEqual([other.status, other.stderr], [1, "vexa-mcp: this bundle holds no program for Linux on riscv64\n"]);
  // That program, started under the emulator, serves as the manifest says.
  const armProgram = join(dir, "server", "linux-aarch64", "vexa-mcp");
  assert.ok(isAArch64(armProgram), "an aarch64 program");
  await session(backend, kEmulator, [armProgram, ...cfg.args], { env: { ...serverEnv(backend), ...env } });
});

const backend = await startBackend(localBackend, ["--api-key", "demo-key"]);
let passed = 0;
let failed = 0;
for (const [name, fn] of tests) {
  try {
    await fn(backend.url);
    passed += 1;
    console.log(`  ok   ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`  FAIL ${name}\n${e.stack ?? e}`);
  }
}
backend.stop();
console.log(`artifacts (npm, bundle, server.json): ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
