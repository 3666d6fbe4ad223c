// Starts vexa-local-backend for the Node checks: on port 0, its first stdout
// line naming the URL; it ends when its stdin closes (stop), or is killed 2 s
// later. `args` are more of its flags, such as ["--api-key", "demo-key"].
// The scripts that copy a check elsewhere to run it copy this file beside it.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export async function startBackend(localBackend, args = []) {
  const child = spawn(localBackend, ["--port", "0", ...args, "--exit-on-eof"], { stdio: ["pipe", "pipe", "ignore"] });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("timed out: vexa-local-backend start")), 15000);
    lines.on("line", (l) => {
      const m = l.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`vexa-local-backend exited with ${code}`));
    });
  });
  return {
    url,
    stop: () => {
      child.stdin.end();
      setTimeout(() => child.kill("SIGKILL"), 2000).unref();
    },
  };
}
