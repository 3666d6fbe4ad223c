// Which platform package holds the vexa-mcp program for this computer, and the
// message for a computer that has none.
"use strict";

const path = require("node:path");
const fs = require("node:fs");

const { version } = require("../package.json");

// The builds that exist, by Node.js platform and architecture. Linux builds
// need glibc: npm skips @vexa-mcp/linux-x64 and @vexa-mcp/linux-arm64 on a
// musl system (their "libc").
const kBuilds = {
  "linux-x64": { pkg: "@vexa-mcp/linux-x64", exe: "vexa-mcp" },
  "linux-arm64": { pkg: "@vexa-mcp/linux-arm64", exe: "vexa-mcp" },
  "win32-x64": { pkg: "@vexa-mcp/win32-x64", exe: "vexa-mcp.exe" },
  "darwin-arm64": { pkg: "@vexa-mcp/darwin-arm64", exe: "vexa-mcp" },
  "darwin-x64": { pkg: "@vexa-mcp/darwin-x64", exe: "vexa-mcp" },
};

function isMusl() {
  if (process.platform !== "linux") return false;
  try {
    return !process.report.getReport().header.glibcVersionRuntime;
  } catch {
    return false;
  }
}

// Returns { bin } with the program's absolute path, or { error } with the
// text to print instead.
function locate() {
  const key = `${process.platform}-${process.arch}`;
  const build = kBuilds[key];
  if (!build || isMusl()) {
    const what = isMusl() ? `${key} with musl` : key;
    return {
      error:
        `vexa-mcp: there is no build of vexa-mcp ${version} for this computer (${what}).\n` +
        `Builds exist for Linux x86-64 and arm64 with glibc, Windows x86-64 and macOS (Apple silicon and Intel).\n`,
    };
  }
  let dir;
  try {
    dir = path.dirname(require.resolve(`${build.pkg}/package.json`));
  } catch {
    return {
      error:
        `vexa-mcp: the program for this computer (${key}) is missing: npm did not install\n` +
        `the optional package ${build.pkg}@${version}, which holds it.\n` +
        `npm leaves optional packages out when told to (--omit=optional, --no-optional,\n` +
        `or omit=optional in an .npmrc file or NPM_CONFIG_OMIT). Install vexa-mcp again\n` +
        `with them included:\n` +
        `  npm install vexa-mcp@${version} --include=optional         (in a project)\n` +
        `  npm install -g vexa-mcp@${version} --include=optional      (for the whole computer)\n` +
        `For npx, remove omit=optional from the .npmrc files and NPM_CONFIG_OMIT, then run\n` +
        `  npx -y vexa-mcp@${version} serve\n`,
    };
  }
  const bin = path.join(dir, build.exe);
  if (!fs.existsSync(bin)) {
    return { error: `vexa-mcp: ${build.pkg} is installed but holds no ${build.exe} (${bin}); reinstall vexa-mcp.\n` };
  }
  return { bin };
}

module.exports = { locate, version };
