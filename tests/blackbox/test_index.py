"""GET /index: the page rendered from template/jwt.html in the working directory."""
import concurrent.futures
import itertools
import os
import re
import resource
import socket

import pytest
import requests

from common import INDEX_REQUEST, LOG_PREFIX
from conftest import BASE, PORT
from rawhttp import Connection


def get_index():
    return requests.get(f"{BASE}/index", timeout=5)


def write_template(svc, text):
    folder = svc.workdir / "template"
    folder.mkdir(exist_ok=True)
    (folder / "jwt.html").write_text(text)


def test_shipped_page_shows_both_values(service):
    reply = get_index()
    assert reply.status_code == 200
    assert reply.headers["Content-Type"] == "text/html"
    assert '<span class="name" id="who-name">Varnok</span>' in reply.text
    assert '<span id="who-other">Dans le fichier</span>' in reply.text
    assert "{{" not in reply.text
    assert reply.text.rstrip().endswith("</html>")


@pytest.mark.parametrize("env, shown, elsewhere", [
    ({"OAUTH_CLIENT_ID": "voq-client<b>", "OAUTH_CLIENT_SECRET": "Ind3xS3cr3tNever",
      "OAUTH_REDIRECT_URI": "http://localhost:8080/oauth/redirect",
      "OAUTH_TOKEN_URL": "https://auth.test/token?a=1&b=2"},
     "voq-client&lt;b&gt;|http://localhost:8080/oauth/redirect|https://auth.test/token?a=1&amp;b=2|"
     "Varnok|Dans le fichier|",
     '<a href="https://auth.test/token?a=1&amp;b=2">t</a><script>var id = "voq-client\\u003cb\\u003e";</script>'),
    ({}, "|http://localhost:8080/callback||Varnok|Dans le fichier|"
         "OAUTH_CLIENT_ID, OAUTH_CLIENT_SECRET, OAUTH_TOKEN_URL are not set",
     '<a href="">t</a><script>var id = "";</script>'),
    ({"OAUTH_CLIENT_ID": "only-the-id", "OAUTH_TOKEN_URL": "http://not-https.test/t"},
     "only-the-id|http://localhost:8080/callback|http://not-https.test/t|Varnok|Dans le fichier|"
     "OAUTH_CLIENT_SECRET is not set",
     '<a href="http://not-https.test/t">t</a><script>var id = "only-the-id";</script>'),
], ids=["all-set", "none-set", "some-set"])
def test_the_page_gets_the_public_settings_and_never_the_secret(make_service, env, shown, elsewhere):
    svc = make_service(template=False, env=env)
    # In HTML text, in a URL attribute and in a script, each escaped for where it lands.
    write_template(svc, "<p>{{ClientID}}|{{RedirectURI}}|{{TokenURL}}|{{Name}}|{{Other}}|{{SettingsProblem}}</p>\n"
                        "<a href=\"{{TokenURL}}\">t</a><script>var id = {{ClientID}};</script>\n")
    svc.remember_secret(env.get("OAUTH_CLIENT_SECRET"))
    svc.start()
    reply = get_index()
    assert reply.text.splitlines() == [f"<p>{shown}</p>", elsewhere]
    assert "Ind3xS3cr3tNever" not in reply.text


def replace_template(svc, text, mtime_ns=None):
    """Writes a new file beside the page and renames it over the page."""
    fresh = svc.workdir / "template" / "jwt.html.new"
    fresh.write_text(text)
    if mtime_ns is not None:
        os.utime(fresh, ns=(mtime_ns, mtime_ns))
    os.replace(fresh, svc.workdir / "template" / "jwt.html")


def test_every_change_shows_on_the_next_request(make_service):
    svc = make_service(template=False)
    page = svc.workdir / "template" / "jwt.html"
    write_template(svc, "<p>{{Name}} one</p>\n")
    svc.start()

    def edit_keeping_mtime(text, shift_ns):
        # Within one tick of the file system's clock an edit leaves the modification time as it
        # was: that is done here by hand, moved by shift_ns.
        before = page.stat().st_mtime_ns
        write_template(svc, text)
        os.utime(page, ns=(before + shift_ns, before + shift_ns))

    def rename_over(text):
        # Another file, of the same size and modification time as the one it replaces.
        replace_template(svc, text, page.stat().st_mtime_ns)

    steps = [
        ("edit", lambda: write_template(svc, "<p>{{Other}} three</p>\n"), "<p>Dans le fichier three</p>\n"),
        ("edit of another size in the same tick", lambda: edit_keeping_mtime("<p>{{Name}} 4</p>\n", 0),
         "<p>Varnok 4</p>\n"),
        ("edit of the same size, a nanosecond later", lambda: edit_keeping_mtime("<p>{{Name}} 5</p>\n", 1),
         "<p>Varnok 5</p>\n"),
        ("rename over", lambda: rename_over("<p>{{Name}} 6</p>\n"), "<p>Varnok 6</p>\n"),
        # While the file is gone, the page last read stays.
        ("deletion", page.unlink, "<p>Varnok 6</p>\n"),
        ("file back", lambda: write_template(svc, "<b>{{Name}}</b>"), "<b>Varnok</b>"),
    ]
    # One connection stays on one of the service's threads, which has the page parsed from the
    # request before; new connections may land on any thread.
    with requests.Session() as session:
        assert session.get(f"{BASE}/index", timeout=5).text == "<p>Varnok one</p>\n"
        for name, change, expected in steps:
            change()
            assert session.get(f"{BASE}/index", timeout=5).text == expected, name
            assert [get_index().text for _ in range(4)] == [expected] * 4, name


# (name, the new text or None to delete the file, the log message, what each request gets): a
# page that cannot be read is served as it was last read, one that does not parse is empty.
BROKEN_AFTER_A_GOOD_PAGE = [
    ("deleted", None, b"open template/jwt.html: no such file or directory", b"<p>Varnok</p>"),
    ("unparsable", "<p>{{Name</p>",
     b"parse template/jwt.html: No ending '}}' when parsing name starting with 'Name</p>'", b""),
]


@pytest.mark.parametrize("text,message,served", [c[1:] for c in BROKEN_AFTER_A_GOOD_PAGE],
                         ids=[c[0] for c in BROKEN_AFTER_A_GOOD_PAGE])
def test_unusable_page_is_reported_on_every_request(make_service, text, message, served):
    svc = make_service(template=False)
    write_template(svc, "<p>{{Name}}</p>")
    svc.start()
    with requests.Session() as session:
        assert session.get(f"{BASE}/index", timeout=5).text == "<p>Varnok</p>"
        if text is None:
            (svc.workdir / "template" / "jwt.html").unlink()
        else:
            write_template(svc, text)
        replies = [session.get(f"{BASE}/index", timeout=5) for _ in range(2)] + [get_index()]
    assert [(r.status_code, r.content) for r in replies] == [(200, served)] * 3
    svc.wait_quiet()
    assert svc.stderr().count(b"erreur suivante " + message + b"\n") == 3


def test_values_are_escaped_for_where_they_land(make_service):
    svc = make_service(template=False)
    write_template(svc, """<p>{{Name}} {{Other}}</p>
<a title="{{Other}}" href="/index?name={{Name}}&amp;other={{Other}}">quoted</a>
<a title={{Other}}>unquoted</a>
<script>var name = "{{Name}}", other = '{{Other}}', bare = {{Name}};</script>
<style>p::after { content: "{{Other}}"; color: {{Name}}; }</style>
""")
    svc.start()
    reply = get_index()
    assert reply.headers["Content-Type"] == "text/html"
    # An unquoted attribute cannot hold a space, so it is rewritten; a bare script value becomes a
    # string literal, and quoted places take the text as it is.
    assert reply.text == """<p>Varnok Dans le fichier</p>
<a title="Dans le fichier" href="/index?name=Varnok&amp;other=Dans%20le%20fichier">quoted</a>
<a title=Dans_le_fichier>unquoted</a>
<script>var name = "Varnok", other = 'Dans le fichier', bare = "Varnok";</script>
<style>p::after { content: "Dans le fichier"; color: Varnok; }</style>
"""


# (name, the file's text, None for no file or "dir" for a directory, the log message). A page never
# read is answered 500 with the message; one that does not parse is empty.
FAILURES = [
    ("missing", None, b"open template/jwt.html: no such file or directory"),
    ("directory", "dir", b"read template/jwt.html: is a directory"),
    ("unclosed placeholder", "<p>{{Name</p>",
     b"parse template/jwt.html: No ending '}}' when parsing name starting with 'Name</p>'"),
    ("unclosed section", "<p>{{#Rows}}{{Name}}</p>",
     b"parse template/jwt.html: File ended before all sections were closed"),
    ("URL attribute without quotes", "<a href={{Name}}>x</a>",
     b"parse template/jwt.html: Auto-Escape: Value of URL attribute \"href\" must be enclosed"
     b" in quotes."),
    ("escaping switched off", '{{%AUTOESCAPE context="TEXT"}}{{Name}}',
     b"parse template/jwt.html: "),
]


@pytest.mark.parametrize("text,expected", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_unusable_template_is_reported_and_logged(make_service, text, expected):
    svc = make_service(template=False)
    if text == "dir":
        (svc.workdir / "template" / "jwt.html").mkdir(parents=True)
    elif text is not None:
        write_template(svc, text)
    svc.start()

    reply = get_index()
    never_read = text in (None, "dir")
    assert reply.status_code == (500 if never_read else 200)
    assert reply.headers["Content-Type"] == "text/html"
    assert reply.content == (b"erreur suivante " + expected + b"\n" if never_read else b"")
    err = svc.wait_output(expected)
    assert re.search(rb"(?m)^" + LOG_PREFIX + rb"erreur suivante " + re.escape(expected), err), err

    # Still serving, and a repaired template shows at once.
    if text == "dir":
        (svc.workdir / "template" / "jwt.html").rmdir()
    write_template(svc, "<b>{{Name}}</b>")
    assert get_index().text == "<b>Varnok</b>"


def test_concurrent_requests_each_get_the_whole_page(service):
    expected = get_index().content
    assert len(expected) > 10000

    def fetch(_):
        with requests.Session() as session:
            return [session.get(f"{BASE}/index", timeout=10).content for _ in range(20)]

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        bodies = [body for batch in pool.map(fetch, range(8)) for body in batch]
    assert len(bodies) == 160
    assert all(body == expected for body in bodies)


def lowest_free_descriptor(pid):
    used = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    return next(fd for fd in itertools.count() if fd not in used)


def test_the_page_is_served_while_no_descriptor_is_left_to_open_it(service):
    pid = service.proc.pid
    limit = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    # Connections on every loop (the loops take them in turn), each served once, so that all are
    # taken before descriptors run out.
    conns = [Connection(timeout=10) for _ in range(2 * len(os.sched_getaffinity(pid)))]
    for c in conns:
        c.send(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        assert c.read_reply().status == 404

    def index_everywhere():
        replies = []
        for c in conns:
            c.send(INDEX_REQUEST)
            replies.append(c.read_reply())
        return [(r.status, r.header("Content-Type"), r.body) for r in replies]

    def without_descriptors(f):
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free_descriptor(pid), limit[1]))
        try:
            return f()
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limit)

    try:
        # Never read: the caller is told why.
        refused = b"erreur suivante open template/jwt.html: too many open files\n"
        assert without_descriptors(index_everywhere) == [(500, "text/html", refused)] * len(conns)
        # Read once, on one loop: every loop serves it while the file cannot be opened, those that
        # never read it too. A change of the file makes each loop open it again. It is read on a
        # connection already open: a new one would free its descriptor some time after its reply,
        # below the limit set next, and the loops would open the file with it.
        conns[0].send(INDEX_REQUEST)
        first = conns[0].read_reply()
        assert first.status == 200
        page = first.body
        assert len(page) > 10000
        os.utime(service.workdir / "template" / "jwt.html", ns=(1, 1))
        assert without_descriptors(index_everywhere) == [(200, "text/html", page)] * len(conns)
        assert index_everywhere() == [(200, "text/html", page)] * len(conns)
    finally:
        for c in conns:
            c.close()
    err = service.wait_quiet()
    assert err.count(b"erreur suivante open template/jwt.html: too many open files\n") == 2 * len(conns)


def test_a_large_page_goes_out_byte_for_byte_to_slow_and_pipelined_readers(make_service):
    """The page kept and sent again to each reply: every reply is the whole page with its framing,
    a chunk of HTTP/1.1 or a length for HTTP/1.0, back to back with the next, also when the client
    takes it in small pieces."""
    svc = make_service(template=False)
    filler = "".join(f"line {i} of the page\n" for i in range(15000))  # some 330 KB
    write_template(svc, "<p>{{Name}}</p>\n" + filler)
    svc.start()
    body = ("<p>Varnok</p>\n" + filler).encode()
    chunked = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nDate: D\r\n\r\n" +
               f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n\r\n")
    by_length = (b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: keep-alive\r\nDate: D\r\n"
                 b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    requests_sent = (INDEX_REQUEST + b"GET /index HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + INDEX_REQUEST)
    expected = chunked + by_length + chunked

    def received(receive_buffer):
        with socket.socket() as s:
            if receive_buffer:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            s.settimeout(10)
            s.connect(("127.0.0.1", PORT))
            s.sendall(requests_sent)
            got = b""
            while len(got) < len(expected):
                chunk = s.recv(1000 if receive_buffer else 65536)
                if not chunk:
                    break
                got += chunk
            return re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: D\r\n", got)

    # On each connection the first reply renders the page on its loop (or finds it kept), the two
    # after it are given it kept.
    for _ in range(2):
        assert received(None) == expected
        assert received(2048) == expected
