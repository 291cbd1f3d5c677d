"""What one request of a kind crosses inside the service: our files, type-erased calls, virtual calls.

  python3 bench/crossings.py BIN [--kind test|redirect] [--requests N] [--objects BUILD_DIR] [--source DIR]
                             [--all]

The binary runs under callgrind (--dump-instr=no); after start-up and a warm-up of 100 requests the
counters are zeroed (callgrind_control -z), N requests of the kind follow on 4 keep-alive
connections (one at a time on each), and the counters are dumped (callgrind_control -d), as
bench/devices.py does for instructions. Every figure is a count of calls in that dump (all
threads) divided by N:
- test: POST /test with the benchmark's form.
- redirect: GET /oauth/redirect?code=... against a token endpoint this script serves over HTTPS
  on loopback (a throwaway certificate, trusted through SSL_CERT_FILE), which answers every token
  request at once with a small JSON token reply, keeping its connections alive.

What is counted:
- our files: calls into functions of ours (out-of-line ones: what the compiler inlined is no call)
  grouped by the file that defines them. A function is ours when it is in the service's binary
  and its name is in namespace platform or oauth_voq, or in an anonymous namespace of ours. Its
  file is found in the build's object files (nm): the source of the one object that defines it
  strongly, or of the one object that holds it when it is inline; an inline or template function
  that several objects hold goes to the header of src/ that declares its class, or that defines
  it, found by its name.
- type-erased calls: calls into std::function's _M_invoke, into platform::MoveOnlyFunction's held
  callable (a virtual call, counted here and not below), and, on separate lines, Asio's own
  erasure: executor_function completions, any_io_executor's execute through its function table,
  and operations completed through their do_complete pointer.
- calls into functions of ours from libraries' code: libcurl's callbacks, a memory resource
  Boost.JSON calls, a thread's start; each is a call through a pointer.
- virtual calls: callgrind cannot tell a virtual call from a direct one, so these are calls into
  the methods our source declares `override` (any class of that name, any template arguments)
  and into std::shared_ptr's control-block virtuals (_M_dispose, _M_destroy). A call the compiler
  devirtualised but kept a call counts too; one it devirtualised and inlined (as GCC does with
  Beast's parser callbacks) is no call at all; a virtual of a library that we do not override (a
  stream buffer's, say) is not counted.
--all lists, under each file and each kind of call, the functions called and their calls per
request.

For a binary built elsewhere, --objects names its build directory and --source its checkout (the
tree at the commit it was built from: `git archive COMMIT | tar -x -C DIR`, then build it there).

Runs itself in a network namespace of its own (loopback only) where the machine allows it.
"""
import argparse
import asyncio
import collections
import os
import re
import shutil
import ssl
import subprocess
import threading

import devices

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOKEN_REPLY = b'{"access_token":"crossings-access-token","token_type":"Bearer","expires_in":3600}'


# ---- The token endpoint ----------------------------------------------------------------------

class TokenEndpoint:
    """HTTPS on 127.0.0.1 (a port of its own), answering every POST with TOKEN_REPLY, kept alive."""

    def __init__(self, directory):
        self.cert = os.path.join(directory, "token-cert.pem")
        key = os.path.join(directory, "token-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", self.cert],
                       check=True, capture_output=True)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(self.cert, key)
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def serve():
            server = await asyncio.start_server(self.answer, "127.0.0.1", 0, ssl=context)
            self.port = server.sockets[0].getsockname()[1]
            started.set()
            await server.serve_forever()

        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(serve(),), daemon=True)
        self.thread.start()
        if not started.wait(30):
            raise RuntimeError("the token endpoint did not start")

    @staticmethod
    async def answer(reader, writer):
        reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                 b"Content-Length: " + str(len(TOKEN_REPLY)).encode() + b"\r\n\r\n" + TOKEN_REPLY)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                await reader.readexactly(int(length.group(1)) if length else 0)
                writer.write(reply)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()

    def url(self):
        return f"https://127.0.0.1:{self.port}/token"


# ---- The dump --------------------------------------------------------------------------------

def measured_dump(binary, kind, requests, workdir):
    """The path of callgrind's dump of `requests` requests of `kind`, after a warm-up of 100."""
    env = devices.server_env()
    path = "/test"
    if kind == "redirect":
        endpoint = TokenEndpoint(workdir)
        env.update({"OAUTH_CLIENT_ID": "crossings-client", "OAUTH_CLIENT_SECRET": "crossings-client-secret",
                    "OAUTH_TOKEN_URL": endpoint.url(), "SSL_CERT_FILE": endpoint.cert})
        path = "/oauth/redirect?code=crossings-code&state=s"
    out = os.path.join(workdir, "callgrind.out")
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--dump-instr=no", f"--callgrind-out-file={out}.%p",
                             binary], cwd=workdir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        devices.wait_port(proc, 120)
        devices.bounded_load(path, 100)
        subprocess.run(["callgrind_control", "-z", str(proc.pid)], check=True, capture_output=True)
        devices.bounded_load(path, requests)
        subprocess.run(["callgrind_control", "-d", "measured", str(proc.pid)], check=True, capture_output=True)
    finally:
        devices.stop(proc)
    dumps = [os.path.join(workdir, f) for f in os.listdir(workdir)
             if f.startswith("callgrind.out") and "measured" in open(os.path.join(workdir, f)).read(4096)]
    if len(dumps) != 1:
        raise RuntimeError(f"expected one dump of the measured requests, found {dumps}")
    return dumps[0]


def read_calls(dump, binary):
    """({function: calls into it}, {function: calls into it from outside `binary`}, {function: its
    object file}, instructions) of a callgrind dump."""
    names = {}  # fn and cfn share one table of compressed names; ob and cob another
    objects = {}
    calls = collections.Counter()
    from_libraries = collections.Counter()
    object_of = {}
    ob = None
    caller_object = None
    callee = None
    total = 0

    def name(table, text):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table[m.group(1)]

    with open(dump) as f:
        for line in f:
            if line.startswith("ob="):
                ob = name(objects, line[3:].rstrip("\n"))
            elif line.startswith("cob="):
                name(objects, line[4:].rstrip("\n"))
            elif line.startswith("fn="):
                fn = name(names, line[3:].rstrip("\n"))
                object_of.setdefault(fn, ob)
                caller_object = ob
            elif line.startswith("cfn="):
                callee = name(names, line[4:].rstrip("\n"))
            elif line.startswith("calls="):
                n = int(line[6:].split()[0])
                calls[callee] += n
                from_libraries[callee] += n if caller_object != binary else 0
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = max(total, int(line.split()[1]))
    return calls, from_libraries, object_of, total


# ---- Whose a function is ---------------------------------------------------------------------

def scope_of(function):
    """The qualified name of a demangled function without its return type, arguments and lambdas'
    insides: 'platform::Session::read' for
    'platform::Session::read()::{lambda(boost::system::error_code, unsigned long)#1}::operator()(...)'."""
    text = function.replace("(anonymous namespace)", "{anon}")
    depth = 0
    for i, c in enumerate(text):
        if c in "<{":
            depth += 1
        elif c in ">}":
            depth -= 1
        elif c == "(" and depth == 0:
            text = text[:i]
            break
    depth = 0
    start = 0
    for i, c in enumerate(text):  # the return type of a template function stands before a space
        if c in "<{(":
            depth += 1
        elif c in ">})":
            depth -= 1
        elif c == " " and depth == 0:
            start = i + 1
    return text[start:]


def is_ours(function, obj, binary):
    if obj is None or os.path.basename(obj) != os.path.basename(binary):
        return False
    scope = scope_of(function)
    return scope.startswith(("platform::", "oauth_voq::", "{anon}::")) or scope == "main"


def strip_templates(scope):
    out, depth = [], 0
    for c in scope:
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


class Placer:
    """Finds the source file of a function of ours: the object that defines it, else a header."""

    def __init__(self, objects_dir, source):
        self.source = source
        self.strong = {}
        self.weak = collections.defaultdict(set)  # inline and template functions, by the objects using them
        for dirpath, _, files in os.walk(objects_dir):
            for f in files:
                if not f.endswith(".cpp.o") or "unit-tests.dir" in dirpath or "test-support.dir" in dirpath:
                    continue
                obj = os.path.join(dirpath, f)
                rel = obj.split(".dir" + os.sep, 1)[-1][:-len(".o")]
                if not os.path.exists(os.path.join(source, rel)):
                    continue  # left in the build by a source that has moved since
                listing = subprocess.run(["nm", "-C", "--defined-only", obj], capture_output=True,
                                         text=True).stdout
                for line in listing.splitlines():
                    parts = line.split(" ", 2)
                    if len(parts) == 3 and parts[1] in "Tt":
                        self.strong.setdefault(parts[2], rel)
                    elif len(parts) == 3 and parts[1] == "W":
                        self.weak[parts[2]].add(rel)
        self.headers = {}
        for dirpath, _, files in os.walk(os.path.join(source, "src")):
            for f in files:
                if f.endswith((".hpp", ".h")):
                    path = os.path.join(dirpath, f)
                    self.headers[os.path.relpath(path, source)] = open(path, errors="replace").read()

    def defines(self, path, parts):
        try:
            text = open(os.path.join(self.source, path), errors="replace").read()
        except OSError:
            return False
        if len(parts) >= 2 and re.search(r"\b" + re.escape(parts[-2]) + r"\s*::\s*" + re.escape(parts[-1]) + r"\s*\(",
                                         text):
            return True
        if len(parts) >= 2 and re.search(r"\b(class|struct)\s+([\w:]*::)?" + re.escape(parts[-2]) + r"\b[^;{]*\{", text):
            return True  # a member of a class defined in that source, its constructors and destructor too
        return re.search(r"\b" + re.escape(parts[-1]) + r"\s*\([^;{]*\)\s*(const\s*)?(noexcept\s*)?\{", text) is not None

    def place(self, function):
        if function in self.strong:
            return self.strong[function]
        parts = [p for p in strip_templates(scope_of(function)).split("::") if p and not p.startswith("{")]
        if len(self.weak.get(function, ())) == 1:  # inline, in the one source that uses it, if it is there
            only = next(iter(self.weak[function]))
            if self.defines(only, parts):
                return only
        # Inline or template: the header that declares its class, else the one that defines it.
        for i in range(len(parts) - 1, 0, -1):
            pattern = re.compile(r"\b(class|struct)\s+" + re.escape(parts[i - 1]) + r"\b[^;]*?\{", re.S)
            if i - 1 > 0 and parts[i - 1] not in ("platform", "oauth_voq"):
                hits = [h for h, text in self.headers.items() if pattern.search(text)]
                if len(hits) == 1:
                    return hits[0]
            called = re.compile(r"\b" + re.escape(parts[i]) + r"\s*\(")
            hits = [h for h, text in self.headers.items() if called.search(text)]
            if len(hits) == 1:
                return hits[0]
        return "(not placed) " + "::".join(parts[:3])


# ---- Kinds of calls --------------------------------------------------------------------------

ERASED = [
    ("std::function (_M_invoke)", lambda f: f.startswith("std::_Function_handler<") and "::_M_invoke(" in f),
    ("platform::MoveOnlyFunction (held callable)",
     lambda f: "platform::MoveOnlyFunction<" in scope_of(f) and "::Held<" in f and scope_of(f).endswith("::call")),
]
ASIO_ERASED = [
    ("Asio executor_function completions",
     lambda f: re.match(r"(void )?boost::asio::detail::executor_function(_view)?::complete<", f) is not None),
    ("Asio any_io_executor execute through its table",
     lambda f: "boost::asio::execution::detail::any_executor_base::execute_ex<" in f
     or "boost::asio::execution::detail::any_executor_base::blocking_execute_ex<" in f),
    ("Asio operations completed by pointer (do_complete)",
     lambda f: scope_of(f).startswith("boost::asio::detail::") and scope_of(f).endswith("::do_complete")),
]
SHARED_PTR_VIRTUALS = re.compile(r"^std::_Sp_counted_\w+<.*>::_M_(dispose|destroy)\(")


def overridden_methods(source):
    """The method names our source declares `override`, with the class each stands in."""
    methods = set()
    for dirpath, _, files in os.walk(os.path.join(source, "src")):
        for f in files:
            if f.endswith((".hpp", ".cpp", ".h")):
                text = open(os.path.join(dirpath, f), errors="replace").read()
                for m in re.finditer(r"(~?\w+)\s*\([^;{}]*\)\s*(const\s*)?(noexcept\s*)?override\b", text):
                    before = text[:m.start()]
                    classes = re.findall(r"\b(?:class|struct)\s+([\w:]+)[^;{()]*\{", before)
                    methods.add((classes[-1].split("::")[-1] if classes else "", m.group(1)))
    return methods


def is_virtual_override(function, methods):
    parts = strip_templates(scope_of(function)).split("::")
    return len(parts) >= 2 and (parts[-2], parts[-1]) in methods and parts[-2] != "Held"


# ---- The report ------------------------------------------------------------------------------

def report(binary, kind, requests, dump, placer, methods, show_all):
    calls, from_libraries, object_of, total = read_calls(dump, binary)
    per = lambda n: n / requests
    print(f"{binary}: {kind}, {requests} requests, {per(total):,.0f} instructions per request")

    files = collections.defaultdict(collections.Counter)
    for function, n in calls.items():
        if is_ours(function, object_of.get(function), binary):
            files[placer.place(function)][function] += n
    every = {f: c for f, c in files.items() if per(sum(c.values())) >= 0.5}
    print(f"\nour files crossed: {len(every)} with at least one call in two requests "
          f"({len(files)} with any); calls into functions of ours per request, by file:")
    for f, c in sorted(files.items(), key=lambda fc: -sum(fc[1].values())):
        print(f"  {per(sum(c.values())):8.2f}  {len(c):3d} functions  {f}")
        if show_all:
            for function, n in c.most_common():
                print(f"             {per(n):8.2f}  {function[:160]}")
    print(f"  {per(sum(sum(c.values()) for c in files.values())):8.2f}  in all")

    def kind_line(label, test, counted=calls):
        hits = {f: n for f, n in counted.items() if n and test(f)}
        print(f"  {per(sum(hits.values())):8.2f}  {label}")
        if show_all:
            for f, n in sorted(hits.items(), key=lambda fn: -fn[1]):
                print(f"             {per(n):8.2f}  {f[:160]}")
        return per(sum(hits.values()))

    print("\ntype-erased calls per request:")
    erased = sum(kind_line(label, test) for label, test in ERASED)
    print(f"  {erased:8.2f}  std::function and MoveOnlyFunction together")
    for label, test in ASIO_ERASED:
        kind_line(label, test)
    print("\ncalls into functions of ours from libraries' code (libcurl's callbacks, say) per request:")
    kind_line("in all", lambda f: is_ours(f, object_of.get(f), binary), from_libraries)
    print("\nvirtual calls per request (calls into methods declared override in src/, and shared_ptr's):")
    ours = kind_line("into our overrides", lambda f: is_virtual_override(f, methods))
    shared = kind_line("std::shared_ptr control blocks (_M_dispose, _M_destroy)",
                       lambda f: SHARED_PTR_VIRTUALS.match(f) is not None)
    print(f"  {ours + shared:8.2f}  in all")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("binary")
    p.add_argument("--kind", choices=("test", "redirect"), default="test")
    p.add_argument("--requests", type=int, default=2000)
    p.add_argument("--objects", help="the build directory whose object files made BIN "
                   "(default: BIN's own directory, else build/ of this checkout)")
    p.add_argument("--source", default=ROOT, help="the checkout BIN was built from (default: this one)")
    p.add_argument("--all", action="store_true", help="list every function under its file")
    a = p.parse_args()
    binary = os.path.abspath(a.binary)
    objects = a.objects or (os.path.dirname(binary) if os.path.isdir(os.path.join(os.path.dirname(binary),
                                                                                   "CMakeFiles"))
                            else os.path.join(ROOT, "build"))
    placer = Placer(objects, a.source)
    methods = overridden_methods(a.source)
    d = devices.workdir()
    try:
        dump = measured_dump(binary, a.kind, a.requests, d)
        report(binary, a.kind, a.requests, dump, placer, methods, a.all)
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    devices.in_own_network(__file__)
    main()
