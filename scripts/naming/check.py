#!/usr/bin/env python3
"""Lists every name in the C++ sources that breaks the naming rule of
CONTRIBUTING.md, one per line as `path:line: kind: name: what is wrong`, then a
count per kind on standard error. Exits 1 when it found any, 0 when none, 2
when it cannot run.

    scripts/naming/check.py                 the whole tree
    scripts/naming/check.py shared/auth     only these folders or files
    scripts/naming/check.py --root DIR      another tree laid out like this one

The declarations come from Universal Ctags (Debian's universal-ctags), which
reads the sources without building them, so the whole tree takes well under a
second. Ctags does not resolve C++ the way a compiler does, so the check judges
only what ctags reports plainly and leaves alone what comes from libraries:
names in the standard library's, {fmt}'s, nlohmann/json's, GoogleTest's and
Google Benchmark's own namespaces, overrides, constructors, operators, the
testing libraries' macros and the names libraries look up (CONTRIBUTING.md
lists them). What ctags does not see, it cannot judge: structured bindings,
and names made by macros.

Whether a lowerCamelCase name in a header stays inside its package is judged
from the code of other packages that include that header directly: a file that
reaches it through another header only is not seen.
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys

SOURCE_DIRS = ("mcp", "shared", "testing", "tools", "bench", "fuzz")

UPPER_CAMEL = re.compile(r"[A-Z][A-Za-z0-9]*")
LOWER_CAMEL = re.compile(r"[a-z][A-Za-z0-9]*")
SNAKE = re.compile(r"[a-z][a-z0-9]*(?:_[a-z0-9]+)*")
MEMBER = re.compile(r"[a-z][A-Za-z0-9]*_")
CONSTANT = re.compile(r"k[A-Z][A-Za-z0-9]*")
EXPORTED_SENTINEL = re.compile(r"Err[A-Z][A-Za-z0-9]*")
INTERNAL_SENTINEL = re.compile(r"err[A-Z][A-Za-z0-9]*")
GLOBAL = re.compile(r"g_[a-z][a-z0-9]*(?:_[a-z0-9]+)*")
MACRO = re.compile(r"[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*")
NAMESPACE = re.compile(r"[a-z][a-z0-9]*")
BENCHMARK_FUNCTION = re.compile(r"BM_[A-Z][A-Za-z0-9]*")

# Acronyms keep their capitals inside camel case: a word spelled like one of
# these keys is one of them written wrong.
ACRONYMS = {
    w.lower(): w
    for w in (
        "AEAD AES API ASCII CLI CPU CSS DNS EOF GCM HKDF HMAC HTML HTTP HTTPS ID IDs IO IP "
        "JSON MCP OS PKCE PNG RPC SHA SHA256 SQL SSE SSE2 SSH SSL TCP TLS TTL UDP UI URI URL "
        "URLs UTF8 UUID XML OAuth"
    ).split()
}
WRONG_ACRONYMS = {a.capitalize(): a for a in ACRONYMS.values() if a.capitalize() != a}

# Namespaces that belong to libraries: specialisations written there
# (std::hash, fmt::formatter, nlohmann::adl_serializer) keep the library's names.
LIBRARY_NAMESPACES = {"std", "fmt", "nlohmann", "httplib", "testing", "benchmark"}
# Functions that a library or the system calls by name.
LIBRARY_FUNCTIONS = {
    "main", "LLVMFuzzerTestOneInput", "LLVMFuzzerInitialize", "LLVMFuzzerCustomMutator",
    "LLVMFuzzerCustomCrossOver", "PrintTo", "to_json", "from_json", "format_as", "swap",
    "AbslHashValue", "AbslStringify",
}
# Member functions that GoogleTest and the standard library call by name.
LIBRARY_MEMBERS = {
    "SetUp", "TearDown", "SetUpTestSuite", "TearDownTestSuite", "SetUpTestCase",
    "TearDownTestCase", "TestBody", "what", "swap",
}
# Members a range or container has for the standard library; only a class that
# has both begin and end is one.
RANGE_MEMBERS = {"begin", "end", "cbegin", "cend", "rbegin", "rend", "size", "empty", "data"}
# Member types the standard library looks for.
LIBRARY_TYPES = {
    "value_type", "iterator", "const_iterator", "reference", "const_reference", "pointer",
    "const_pointer", "difference_type", "size_type", "iterator_category", "element_type",
    "is_transparent", "key_type", "mapped_type", "char_type", "traits_type", "allocator_type",
    "result_type",
}
# Macros that ctags reads as function declarations.
MACRO_CALLS = {
    "TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "TYPED_TEST_SUITE",
    "INSTANTIATE_TEST_SUITE_P", "MATCHER", "MATCHER_P", "ACTION", "FRIEND_TEST", "BENCHMARK",
    "BENCHMARK_MAIN", "BENCHMARK_F", "BENCHMARK_DEFINE_F", "BENCHMARK_REGISTER_F",
}

TWIN_SUFFIXES = (("_posix.cpp", "_windows.cpp"), ("_linux.cpp", "_portable.cpp"))


def words_of(name):
    """The words of a name in any style, lower case; a run of capitals is split
    into the acronyms it is made of (APIURL: api, url)."""
    words = []
    for w in re.findall(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z0-9]+|[A-Z]+[0-9]*", name):
        capitals = w[:1].isupper() and not re.search(r"[a-z]", w)
        w = w.lower()
        while capitals and len(w) > 1 and w not in ACRONYMS:
            head = next((w[:n] for n in range(len(w) - 1, 1, -1) if w[:n] in ACRONYMS), None)
            if head is None:
                break
            words.append(head)
            w = w[len(head):]
        words.append(w)
    return words


def camel(words, lower_first):
    out = []
    for i, w in enumerate(words):
        if i == 0 and lower_first:
            out.append(w)
        else:
            out.append(ACRONYMS.get(w, w[:1].upper() + w[1:]))
    return "".join(out)


def suggest(name, style):
    """The name written in `style`, for the message (a hint, not a verdict)."""
    bare = re.sub(r"^(g_|k(?=[A-Z]))", "", name)
    if style.endswith("sentinel"):
        bare = re.sub(r"^[Ee]rr(?=[A-Z])", "", bare)
    w = words_of(bare.strip("_")) or [bare.lower()]
    return {
        "UpperCamelCase": lambda: camel(w, False),
        "lowerCamelCase": lambda: camel(w, True),
        "snake_case": lambda: "_".join(w),
        "lowerCamelCase_": lambda: camel(w, True) + "_",
        "constant": lambda: "k" + camel(w, False),
        "global": lambda: "g_" + "_".join(w),
        "exported sentinel": lambda: "Err" + camel(w, False),
        "internal sentinel": lambda: "err" + camel(w, False),
    }[style]()


def wrong_acronyms(name):
    """The acronyms written in the wrong case in a camel-case name, and the name
    with them mended."""
    bad = []

    def mend(m):
        w = m.group(0)
        if w in WRONG_ACRONYMS:
            bad.append(WRONG_ACRONYMS[w])
            return WRONG_ACRONYMS[w]
        return w

    fixed = re.sub(r"[A-Z][a-z]+[0-9]*", mend, name)
    return bad, fixed


def package_of(path):
    parts = path.split("/")
    if parts[0] == "mcp" and len(parts) > 3:
        return "/".join(parts[:3])
    if parts[0] in ("shared", "tools") and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def is_test_code(path):
    """Code that may reach inside a package: tests, test support, fuzz targets, benchmarks."""
    return path.endswith("_test.cpp") or path.split("/")[0] in ("testing", "fuzz", "bench")


def strip_comments_and_strings(text):
    """The text with comments and the insides of literals blanked out, line
    breaks kept, so that a name found in it is code on the same line."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(" " + "\n" * text.count("\n", i, j))
            i = j
        elif text.startswith('R"', i) and not re.match(r"\w", text[i - 1:i]):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            j = text.find(")" + m.group(1) + '"', i)
            j = n if j < 0 else j + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] not in (c, "\n"):
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1 if j < n and text[j] == c else j
        else:
            out.append(c)
            i += 1
    return "".join(out)


class Checker:
    def __init__(self, root, paths):
        self.root = root
        self.paths = paths
        self.found = {}  # (path, scope, name, kind) -> (line, message)
        self.lines = {}

    def source(self, path):
        if path not in self.lines:
            with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
                self.lines[path] = f.read().split("\n")
        return self.lines[path]

    def line_text(self, t):
        lines = self.source(t["path"])
        return lines[t["line"] - 1] if 0 < t["line"] <= len(lines) else ""

    def report(self, t, kind, message):
        # One line per name and kind in a scope: a helper declared ahead of
        # its definition, or overloads, are one name to fix.
        key = (t["path"], t.get("scope", ""), t["name"], kind)
        if key not in self.found or t["line"] < self.found[key][0]:
            self.found[key] = (t["line"], message)

    def declaration(self, t):
        """The text of the declaration from its name to the first { or ; (at most 8 lines)."""
        lines = self.source(t["path"])
        start = t["line"] - 1
        text = "\n".join(lines[start:start + 8])
        at = text.find(t["name"])
        rest = text[at:] if at >= 0 else text
        m = re.search(r"[{;]", rest)
        return rest[: m.start()] if m else rest

    def prefix(self, t):
        """The text before the name on its line (and the line before, when the
        name starts its line): the declaration's type and specifiers."""
        line = self.line_text(t)
        at = re.search(r"\b" + re.escape(t["name"]) + r"\b", line)
        before = line[: at.start()] if at else line
        if not before.strip() and t["line"] > 1:
            before = self.source(t["path"])[t["line"] - 2] + " " + before
        return before

    def is_const(self, t):
        declared = self.prefix(t) + " " + t.get("typeref", "")
        return bool(re.search(r"\b(constexpr|constinit|const)\b", declared))

    def run(self):
        tags = self.ctags()
        by_scope = collections.defaultdict(set)
        for t in tags:
            if t.get("scope"):
                by_scope[t["scope"]].add(t["name"])
        self.members_of = by_scope
        # Every class, struct and union by its full name, to tell one declared
        # inside a function body from the others.
        self.types = {}
        for t in tags:
            if t["kind"] in ("class", "struct", "union"):
                full = t["scope"] + "::" + t["name"] if t.get("scope") else t["name"]
                self.types.setdefault(full, t)
        self.header_functions = set()
        for t in tags:
            if t["kind"] in ("prototype", "function") and t["path"].endswith(".h"):
                self.header_functions.add((t.get("scope", ""), t["name"]))
        for t in tags:
            self.check(t)
        self.check_reach(tags)
        self.check_twins(tags)
        return self.found

    def ctags(self):
        cmd = [
            "ctags", "-R", "--languages=C++", "--langmap=C++:+.h", "--kinds-C++=+plzxZ",
            "--fields=+naKSZEpe", "--fields-C++=+{properties}", "--extras=-q",
            "--output-format=json", "-f", "-",
        ] + self.paths
        try:
            r = subprocess.run(cmd, cwd=self.root, capture_output=True, text=True, check=True)
        except FileNotFoundError:
            print("check.py: ctags is missing: install Debian's universal-ctags "
                  "(scripts/install-deps.sh)", file=sys.stderr)
            sys.exit(2)
        except subprocess.CalledProcessError as e:
            print("check.py: ctags failed: " + e.stderr.strip(), file=sys.stderr)
            sys.exit(2)
        tags = []
        for line in r.stdout.splitlines():
            t = json.loads(line)
            if t.get("_type") == "tag" and t["path"].endswith((".h", ".cpp")):
                tags.append(t)
        return tags

    # What a tag stands for -------------------------------------------------

    @staticmethod
    def scope_parts(t):
        return [p for p in t.get("scope", "").split("::") if p]

    def in_library(self, t):
        parts = self.scope_parts(t)
        return bool(parts) and parts[0] in LIBRARY_NAMESPACES

    def anonymous(self, t):
        return any(p.startswith("__anon") for p in self.scope_parts(t))

    def is_override(self, t):
        props = t.get("properties", "")
        if "override" in props or "final" in props:
            return True
        return bool(re.search(r"\)[^()]*\b(override|final)\b", self.declaration(t)))

    def misread_variable(self, t):
        """`struct stat st{};` is a variable of a C type, which ctags reads as a struct named st."""
        text = "\n".join(self.source(t["path"])[t["line"] - 1:t["line"] + 1])
        keyword = r"\b(struct|class|union)\s+(\[\[[^\]]*\]\]\s*)?"
        return not re.search(keyword + re.escape(t["name"]) + r"\b", text)

    # The rules ---------------------------------------------------------------

    def want(self, t, kind, pattern, style, why):
        name = t["name"]
        if not pattern.fullmatch(name):
            self.report(t, kind, f"{why} ({suggest(name, style)})")
            return
        bad, fixed = wrong_acronyms(name)
        if bad:
            self.report(t, kind, f"acronyms keep their capitals: {', '.join(bad)} ({fixed})")

    def check(self, t):
        name, kind = t["name"], t["kind"]
        if name.startswith("__anon") or name.startswith("operator") or name.startswith("~"):
            return
        if self.in_library(t):
            return
        scope_kind = t.get("scopeKind", "")
        if kind in ("class", "struct", "union", "enum"):
            if kind != "enum" and self.misread_variable(t):
                return
            self.check_type(t, scope_kind)
        elif kind == "typedef":
            target = t.get("typeref", "").split(":", 1)[-1]
            if name in LIBRARY_TYPES or re.search(r"::" + re.escape(name) + r"\b", target):
                return
            self.check_type(t, scope_kind)
        elif kind == "tparam":
            self.want(t, "template parameter", UPPER_CAMEL, "UpperCamelCase",
                      "template parameters are UpperCamelCase")
        elif kind == "enumerator":
            self.want(t, "constant", CONSTANT, "constant", "enumerators are kName")
        elif kind in ("function", "prototype"):
            self.check_function(t, scope_kind)
        elif kind == "member":
            self.check_data_member(t)
        elif kind in ("variable", "externvar"):
            if kind == "externvar" and not t.get("scope"):
                return  # the C library's (environ)
            self.check_variable(t)
        elif kind == "local":
            self.check_local(t)
        elif kind == "parameter":
            if not SNAKE.fullmatch(name) and name != "_":
                self.report(t, "parameter",
                            f"parameters are snake_case ({suggest(name, 'snake_case')})")
        elif kind == "namespace":
            if not NAMESPACE.fullmatch(name):
                self.report(t, "namespace", "namespaces are one lower-case word")
        elif kind == "macro":
            # A leading underscore and a capital is the C library's own space: the
            # feature macros it reads before its headers (_GNU_SOURCE).
            if not MACRO.fullmatch(name) and not re.match(r"_[A-Z]", name):
                self.report(t, "macro", "macros are UPPER_SNAKE_CASE")

    def is_fixture(self, t):
        """A GoogleTest fixture: its name is the test suite's, which filters and
        exclusion lists match, so it is spelled as GoogleTest's suites are."""
        if re.search(r"\btesting::(Test|TestWithParam)\b", self.declaration(t)):
            return True
        uses = re.compile(r"\b(TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_SUITE|TYPED_TEST_P)\(\s*" +
                          re.escape(t["name"]) + r"\s*,")
        return any(uses.search(line) for line in self.source(t["path"]))

    def check_type(self, t, scope_kind):
        """Types at namespace scope show their reach as functions do; a type
        inside a class or a function body is kept in by that scope and is
        UpperCamelCase (Impl, a test's Case)."""
        if scope_kind not in ("namespace", ""):
            self.want(t, "type", UPPER_CAMEL, "UpperCamelCase",
                      "types inside a class or a function are UpperCamelCase")
            return
        internal = self.anonymous(t) or t["path"].endswith(".cpp")
        if internal and not self.is_fixture(t):
            self.want(t, "type", LOWER_CAMEL, "lowerCamelCase",
                      "types inside a file are lowerCamelCase")
        elif internal:
            self.want(t, "type", UPPER_CAMEL, "UpperCamelCase",
                      "test fixtures are UpperCamelCase, as test suites are")
        elif not (UPPER_CAMEL.fullmatch(t["name"]) or LOWER_CAMEL.fullmatch(t["name"])):
            self.report(t, "type", f"types are UpperCamelCase or, inside their package, "
                        f"lowerCamelCase ({suggest(t['name'], 'UpperCamelCase')})")
        else:
            self.want(t, "type", re.compile(r".*"), "UpperCamelCase", "")

    def check_function(self, t, scope_kind):
        name = t["name"]
        if name in MACRO_CALLS or (MACRO.fullmatch(name) and "_" in name):
            return
        if scope_kind in ("class", "struct", "union"):
            if not t.get("access"):
                return  # a definition outside its class; the declaration inside is judged
            owner = self.scope_parts(t)[-1]
            if name == owner or self.is_override(t) or name in LIBRARY_MEMBERS:
                return
            siblings = self.members_of.get(t["scope"], set())
            if name in RANGE_MEMBERS and {"begin", "end"} <= siblings:
                return
            if t["access"] == "private":
                self.want(t, "member function", LOWER_CAMEL, "lowerCamelCase",
                          "private member functions are lowerCamelCase")
            else:
                self.want(t, "member function", UPPER_CAMEL, "UpperCamelCase",
                          f"{t['access']} member functions are UpperCamelCase")
            return
        if scope_kind not in ("namespace", ""):
            return  # ctags' reading of something inside a function body
        if name in LIBRARY_FUNCTIONS:
            return
        if BENCHMARK_FUNCTION.fullmatch(name) and any(
                "BENCHMARK(" + name in line for line in self.source(t["path"])):
            return
        internal = self.anonymous(t) or "static" in t.get("properties", "")
        if t["path"].endswith(".cpp") and not internal:
            if (t.get("scope", ""), name) in self.header_functions:
                return  # the definition of a header's declaration, judged there
            internal = True  # seen by no other file
        if internal:
            self.want(t, "function", LOWER_CAMEL, "lowerCamelCase",
                      "functions inside a file are lowerCamelCase")
        elif not (UPPER_CAMEL.fullmatch(name) or LOWER_CAMEL.fullmatch(name)):
            self.report(t, "function", f"functions are UpperCamelCase or, inside their package, "
                        f"lowerCamelCase ({suggest(name, 'UpperCamelCase')})")
        else:
            self.want(t, "function", re.compile(r".*"), "UpperCamelCase", "")

    def check_data_member(self, t):
        name = t["name"]
        static = "static" in t.get("properties", "")
        if static and self.is_const(t):
            self.want(t, "constant", CONSTANT, "constant", "constants are kName")
        elif t.get("access") in ("private", "protected"):
            self.want(t, "data member", MEMBER, "lowerCamelCase_",
                      f"{t['access']} data members are lowerCamelCase_")
        elif CONSTANT.fullmatch(name) and self.is_const(t):
            return
        elif self.types.get(t.get("scope", ""), {}).get("scopeKind") == "function":
            # A struct inside a function body (a test's table of cases) is a
            # bundle of locals, and its fields are spelled like them.
            if not SNAKE.fullmatch(name):
                self.report(t, "field", "fields of a struct inside a function are snake_case "
                            f"({suggest(name, 'snake_case')})")
        else:
            self.want(t, "field", UPPER_CAMEL, "UpperCamelCase",
                      "public data members (struct fields) are UpperCamelCase")

    def check_variable(self, t):
        name = t["name"]
        internal = (self.anonymous(t) or "static" in t.get("properties", "") or
                    t["path"].endswith(".cpp"))
        if "Sentinel" in t.get("typeref", "") or EXPORTED_SENTINEL.fullmatch(name) or (
                INTERNAL_SENTINEL.fullmatch(name) and self.is_const(t)):
            if internal:
                self.want(t, "sentinel", INTERNAL_SENTINEL, "internal sentinel",
                          "sentinels inside a file are errName")
            elif not (EXPORTED_SENTINEL.fullmatch(name) or INTERNAL_SENTINEL.fullmatch(name)):
                self.report(t, "sentinel", "sentinels are ErrName or, inside their package, "
                            f"errName ({suggest(name, 'exported sentinel')})")
            else:
                self.want(t, "sentinel", re.compile(r".*"), "exported sentinel", "")
        elif self.is_const(t):
            self.want(t, "constant", CONSTANT, "constant", "constants are kName")
        elif not internal:
            self.report(t, "global", "a mutable variable in a header: make it a constant, or "
                        "keep it in a .cpp file's anonymous namespace as g_snake_case")
        else:
            self.want(t, "global", GLOBAL, "global",
                      "mutable variables at namespace scope are g_snake_case")

    def check_local(self, t):
        name = t["name"]
        if name == "_" or SNAKE.fullmatch(name):
            return
        if CONSTANT.fullmatch(name):
            if self.is_const(t):
                self.want(t, "local", re.compile(r".*"), "constant", "")
            else:
                self.report(t, "local", f"kName is for constants, and this local is not const "
                            f"({suggest(name, 'snake_case')})")
            return
        self.report(t, "local", f"locals are snake_case ({suggest(name, 'snake_case')})")

    # Reach: a package-internal name used by another package ---------------------

    def check_reach(self, tags):
        internal_in_header = collections.defaultdict(list)  # header -> tags
        for t in tags:
            if not t["path"].endswith(".h") or self.anonymous(t) or self.in_library(t):
                continue
            if t.get("scopeKind", "") not in ("namespace", ""):
                continue
            name = t["name"]
            function = t["kind"] in ("prototype", "function") and name not in LIBRARY_FUNCTIONS
            a_type = t["kind"] in ("class", "struct", "union", "enum", "typedef")
            if (function or a_type) and LOWER_CAMEL.fullmatch(name):
                internal_in_header[t["path"]].append(t)
            elif t["kind"] == "variable" and INTERNAL_SENTINEL.fullmatch(name):
                internal_in_header[t["path"]].append(t)
        if not internal_in_header:
            return
        for path in self.all_files():
            if is_test_code(path):
                continue
            text = None
            includes = re.findall(r'^\s*#\s*include\s+"([^"]+)"', "\n".join(self.source(path)),
                                  re.M)
            for inc in includes:
                for t in internal_in_header.get(inc, []):
                    if package_of(inc) == package_of(path):
                        continue
                    if text is None:
                        text = strip_comments_and_strings("\n".join(self.source(path)))
                    m = re.search(r"\b" + re.escape(t["name"]) + r"\b", text)
                    if m:
                        line = text.count("\n", 0, m.start()) + 1
                        self.report(t, "reach", "lowerCamelCase keeps a name inside "
                                    f"{package_of(inc)}, but {path}:{line} uses it "
                                    f"({suggest(t['name'], 'UpperCamelCase')})")

    def all_files(self):
        files = []
        for p in self.paths:
            full = os.path.join(self.root, p)
            if os.path.isfile(full):
                files.append(p)
                continue
            for d, _, names in os.walk(full):
                for n in names:
                    if n.endswith((".h", ".cpp")):
                        files.append(os.path.relpath(os.path.join(d, n), self.root))
        return sorted(files)

    # Twins ---------------------------------------------------------------------

    def check_twins(self, tags):
        names = collections.defaultdict(dict)  # path -> {(what, folded): tag}
        for t in tags:
            if t["kind"] in ("local", "parameter", "namespace", "tparam"):
                continue
            if t["name"].startswith("__anon"):
                continue
            inside = self.anonymous(t) or t.get("access") == "private" or (
                "Impl" in self.scope_parts(t))
            if inside:
                what = {"function": "f", "prototype": "f", "member": "d", "variable": "d"}.get(
                    t["kind"], "t")
                names[t["path"]].setdefault((what, t["name"].replace("_", "").lower()), t)
        for path in sorted(names):
            for first, second in TWIN_SUFFIXES:
                if not path.endswith(first):
                    continue
                twin = path[: -len(first)] + second
                for folded, t in names.get(twin, {}).items():
                    mine = names[path].get(folded)
                    if mine and mine["name"] != t["name"]:
                        self.report(t, "twin", f"its twin in {path}:{mine['line']} is "
                                    f"{mine['name']}: twins name a helper alike")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args()
    paths = args.paths or [d for d in SOURCE_DIRS if os.path.isdir(os.path.join(args.root, d))]
    found = Checker(args.root, paths).run()
    counts = collections.Counter()
    in_order = sorted(found.items(), key=lambda i: (i[0][0], i[1][0], i[0][2], i[0][3]))
    for (path, _, name, kind), (line, message) in in_order:
        print(f"{path}:{line}: {kind}: {name}: {message}")
        counts[kind] += 1
    if found:
        summary = ", ".join(f"{n} {k}" for k, n in counts.most_common())
        print(f"check.py: {len(found)} names break the naming rule: {summary}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
