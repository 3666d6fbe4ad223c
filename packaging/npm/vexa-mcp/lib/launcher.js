// Runs the vexa-mcp program as a child with this process's own standard input,
// output and error (the same handles, nothing copied), passes on the signals a
// host sends, and ends the way the child ended: with its exit status, or by
// the signal that ended it.
"use strict";

const { spawn } = require("node:child_process");
const { constants } = require("node:os");
const { locate } = require("./platform.js");

// Signals passed on to the child. On Windows a console's Ctrl+C and Ctrl+Break
// reach every process attached to it, the child included, and Node.js can only
// terminate a child there, so the launcher just waits for it.
const kForwarded = process.platform === "win32" ? [] : ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR2"];
const kIgnoredOnWindows = ["SIGINT", "SIGBREAK"];

function run() {
  const found = locate();
  if (found.error) {
    process.stderr.write(found.error);
    process.exit(1);
  }
  const child = spawn(found.bin, process.argv.slice(2), { stdio: "inherit", windowsHide: false });
  const handlers = new Map();
  for (const sig of kForwarded) {
    const forward = () => {
      try {
        child.kill(sig);
      } catch {
        // The child has already gone; its exit ends this process.
      }
    };
    handlers.set(sig, forward);
    process.on(sig, forward);
  }
  if (process.platform === "win32") for (const sig of kIgnoredOnWindows) process.on(sig, () => {});

  child.on("error", (err) => {
    process.stderr.write(`vexa-mcp: cannot start ${found.bin}: ${err.message}\n`);
    process.exit(1);
  });
  child.on("exit", (code, signal) => {
    if (signal) {
      // End by the same signal, so the host sees what the child saw.
      const own = handlers.get(signal);
      if (own) process.removeListener(signal, own);
      process.kill(process.pid, signal);
      // Still here: a signal this platform cannot deliver to itself. Exit the
      // way a shell reports a death by signal.
      setTimeout(() => process.exit(128 + (constants.signals[signal] ?? 0)), 1000);
      return;
    }
    process.exit(code ?? 1);
  });
}

module.exports = { run };
