// The Node.js launcher as a script of its own, for the shell script that the
// install step writes to fall back on when the program has gone missing.
"use strict";
require("./launcher.js").run();
