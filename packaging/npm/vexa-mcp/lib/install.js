// npm's postinstall step. On Linux it replaces bin/vexa-mcp, the Node.js
// launcher, with a shell script that execs the platform package's program:
// the host's process then becomes vexa-mcp itself, with no Node.js process in
// between to hold its pipes, delay its signals or outlive it. Node.js has no
// exec of its own (before 22.15), so only a script npm runs at install time
// can arrange this. Anything that goes wrong leaves the launcher in place,
// which works everywhere, and never fails the install.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { locate } = require("./platform.js");

function shellQuote(s) {
  return `'${s.replace(/'/g, `'\\''`)}'`;
}

function main() {
  if (process.platform === "win32") return;
  const found = locate();
  if (found.error) return;  // The launcher prints the message when it runs.
  const target = path.join(__dirname, "..", "bin", "vexa-mcp");
  const launcher = path.join(__dirname, "launcher-main.js");
  const script =
    "#!/bin/sh\n" +
    "# Written by vexa-mcp's install step: runs the program in place of this\n" +
    "# script, so that nothing stays between the MCP host and vexa-mcp.\n" +
    `if [ -x ${shellQuote(found.bin)} ]; then exec ${shellQuote(found.bin)} "$@"; fi\n` +
    `exec ${shellQuote(process.execPath)} ${shellQuote(launcher)} "$@"\n`;
  const tmp = `${target}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, script, { mode: 0o755 });
  fs.chmodSync(tmp, 0o755);
  fs.renameSync(tmp, target);
}

try {
  main();
} catch {
  // Keep the Node.js launcher.
}
