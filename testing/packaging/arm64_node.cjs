// Makes this x86-64 Node.js process stand for an arm64 Linux computer's, for
// the npm packages as they run there: process.arch (and os.arch()) is "arm64",
// so npm installs @vexa-mcp/linux-arm64 and the vexa-mcp launcher picks it, and
// an aarch64 program started through child_process runs under qemu-user, as a
// kernel with binfmt_misc's qemu handler would run it (this machine has none).
// artifacts_test.mjs loads it into npm and the launcher with
// NODE_OPTIONS=--require, so that both run unchanged.
"use strict";

const fs = require("node:fs");
const childProcess = require("node:child_process");

const kEmulator = "qemu-aarch64-static";
const kMachineAArch64 = 183;  // e_machine of an aarch64 ELF file

Object.defineProperty(process, "arch", { value: "arm64" });

function isAArch64(file) {
  let fd;
  try {
    fd = fs.openSync(file, "r");
    const header = Buffer.alloc(20);
    return fs.readSync(fd, header, 0, 20, 0) === 20 && header.readUInt32BE(0) === 0x7f454c46 &&
      header.readUInt16LE(18) === kMachineAArch64;
  } catch {
    return false;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

for (const name of ["spawn", "spawnSync", "execFile", "execFileSync"]) {
  const original = childProcess[name];
  childProcess[name] = function (file, args, ...rest) {
    if (typeof file !== "string" || !isAArch64(file)) return original.call(this, file, args, ...rest);
    if (Array.isArray(args)) return original.call(this, kEmulator, [file, ...args], ...rest);
    return original.call(this, kEmulator, [file], ...(args === undefined ? rest : [args, ...rest]));
  };
}
