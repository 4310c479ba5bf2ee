"""Who may talk to the viewer. The page and its static files hold no secret and load for any
request that names the server by one of its own host names. Everything else needs a session
token in the Authorization header: a tab gets one by trading the one-time token of the URL that
`vantrel view` printed (once, within minutes), keeps it in its sessionStorage and sends it with
each API call. No token ever travels in a cookie, which the browser would also send to every
other server on the same host name, whatever its port. Calls that another origin makes (its
Origin or Sec-Fetch-Site header says so) and bodies that are not declared JSON are refused, so a
page of another site or another local port cannot make the browser act on the viewer. Every
response carries headers that keep the page's scripts to its own files."""

from __future__ import annotations

import hashlib
import ipaddress
import logging
import secrets
import socket
import threading
import time
from collections.abc import Callable, Collection

from starlette.requests import HTTPConnection
from starlette.responses import JSONResponse, Response
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from vantrel.viewer.links import LINK_SECONDS, lifetime_text

SESSION_PATH = "/api/session"
STATIC_PREFIX = "/static/"
PAGE_PATH = "/"
JSON_TYPE = "application/json"
SAFE_METHODS = ("GET", "HEAD")
SAME_ORIGIN = "same-origin"
LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")
# The port a browser leaves out of the Host header and the origin of an http:// URL.
HTTP_PORT = 80
WILDCARD_HOSTS = ("0.0.0.0", "::", "")
SECURITY_HEADERS = (
    (
        "content-security-policy",
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; frame-ancestors 'none'",
    ),
    ("x-content-type-options", "nosniff"),
    ("referrer-policy", "no-referrer"),
    ("cache-control", "no-store"),
)
NEW_LINK_HINT = "press Enter in the terminal of `vantrel view` for a new URL"
log = logging.getLogger("vantrel.viewer")


def new_token() -> str:
    return secrets.token_urlsafe(32)


def digest(token: str) -> bytes:
    """The form a token is kept and looked up in: a lookup's time then tells nothing of how
    much of a guess matches a real token."""
    return hashlib.sha256(token.encode()).digest()


class Tokens:
    """The viewer's secrets. A link token (the one of a printed URL) is traded once, within
    `lifetime` seconds of being made, for a new session token; a session token opens the API
    until the server stops. Links are made on the terminal's thread and traded on the server's,
    hence the lock; checking a session, the call of every request, takes none."""

    def __init__(
        self, lifetime: float = LINK_SECONDS, clock: Callable[[], float] = time.monotonic
    ) -> None:
        self.lifetime = lifetime
        self.clock = clock
        self.links: dict[bytes, float] = {}  # digest -> the clock's time it dies at
        self.sessions: set[bytes] = set()
        self.lock = threading.Lock()

    def new_link(self) -> str:
        token = new_token()
        with self.lock:
            now = self.clock()
            self.links = {d: end for d, end in self.links.items() if end > now}
            self.links[digest(token)] = now + self.lifetime
        return token

    def exchange(self, link: str) -> str | None:
        """A new session token for a live link token, which dies; None for any other text."""
        with self.lock:
            end = self.links.pop(digest(link), None)
            if end is None or self.clock() > end:
                return None
            session = new_token()
            self.sessions.add(digest(session))
        return session

    def is_session(self, token: str) -> bool:
        return digest(token) in self.sessions


def is_loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def url_host(host: str) -> str:
    """`host` as a URL writes it: IPv6 addresses in brackets."""
    return f"[{host}]" if ":" in host and not host.startswith("[") else host


def allowed_hosts(host: str, port: int) -> frozenset[str]:
    """The Host headers that name this server: its loopback names, the bound address and,
    listening on every address, the machine's own names; each with the port, and on HTTP's
    own port 80 also without it, as browsers send it there."""
    names = {url_host(host)}
    if is_loopback(host) or host in WILDCARD_HOSTS:
        names.update(LOOPBACK_NAMES)
    if host in WILDCARD_HOSTS:
        names.update({socket.gethostname(), socket.getfqdn()})
    named = [name.lower() for name in names if name]
    with_port = {f"{name}:{port}" for name in named}
    return frozenset(with_port | set(named) if port == HTTP_PORT else with_port)


def is_public(path: str) -> bool:
    """The page and its static files: the same for everyone, so they need no token."""
    return path == PAGE_PATH or path.startswith(STATIC_PREFIX)


def bearer(connection: HTTPConnection) -> str | None:
    """The token of an `Authorization: Bearer ...` header; None without one."""
    scheme, _, token = connection.headers.get("authorization", "").partition(" ")
    token = token.strip()
    return token if scheme.lower() == "bearer" and token else None


def media_type(connection: HTTPConnection) -> str:
    """The Content-Type header less its parameters (charset), in lower case."""
    return connection.headers.get("content-type", "").partition(";")[0].strip().lower()


def refusal(status: int, message: str) -> Response:
    headers = {"www-authenticate": "Bearer"} if status == 401 else None
    return JSONResponse({"error": message}, status_code=status, headers=headers)


class Guard:
    """ASGI middleware: checks the Host header of each request and, beyond the page and its
    files, where the request comes from, its body's type and its session token; trades a
    link's token for a session; adds the security headers; and answers any failure of the
    application with a bare 500 (the traceback goes to the server's log, never the client)."""

    def __init__(self, app: ASGIApp, tokens: Tokens, hosts: Collection[str]) -> None:
        self.app = app
        self.tokens = tokens
        self.hosts = frozenset(h.lower() for h in hosts)
        # The page's own origin under each of its names (a browser's Origin header).
        self.origins = frozenset(f"http://{h}" for h in self.hosts)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "lifespan":
            await self.app(scope, receive, send)
            return
        if scope["type"] != "http":
            await send({"type": "websocket.close", "code": 1008})
            return
        started = False

        async def send_with_headers(message: Message) -> None:
            nonlocal started
            if message["type"] == "http.response.start":
                started = True
                headers = list(message.get("headers", []))
                headers += [(k.encode(), v.encode()) for k, v in SECURITY_HEADERS]
                message = {**message, "headers": headers}
            await send(message)

        answer = self.answer(HTTPConnection(scope))
        if answer is not None:
            await answer(scope, receive, send_with_headers)
            return
        try:
            await self.app(scope, receive, send_with_headers)
        except Exception:
            log.exception("request failed: %s %s", scope.get("method"), scope.get("path"))
            if not started:
                await refusal(500, "internal error")(scope, receive, send_with_headers)

    def answer(self, connection: HTTPConnection) -> Response | None:
        """The guard's own answer to a request (a refusal, or the session a link is traded
        for); None lets the request through."""
        if connection.headers.get("host", "").lower() not in self.hosts:
            return refusal(421, "this server does not answer to that host name")
        # The path as routed (decoded), not as a URL parses it again (cut at an encoded "?").
        path, method = connection.scope["path"], connection.scope["method"]
        if is_public(path):
            return None
        if self.from_elsewhere(connection):
            return refusal(403, "this server answers only its own page")
        if method not in SAFE_METHODS and media_type(connection) != JSON_TYPE:
            return refusal(415, f"send the request body as {JSON_TYPE}")
        token = bearer(connection)
        if path == SESSION_PATH and method == "POST":
            return self.exchange(token)
        if token is None or not self.tokens.is_session(token):
            return refusal(401, f"this tab holds no session of this server: {NEW_LINK_HINT}")
        return None

    def from_elsewhere(self, connection: HTTPConnection) -> bool:
        """Whether the browser says that another origin (another site, or another port of this
        host) made the request. Clients other than browsers send neither header."""
        site = connection.headers.get("sec-fetch-site")
        origin = connection.headers.get("origin")
        return (site is not None and site != SAME_ORIGIN) or (
            origin is not None and origin.lower() not in self.origins
        )

    def exchange(self, link: str | None) -> Response:
        session = self.tokens.exchange(link) if link is not None else None
        if session is None:
            message = "this URL was used already or has expired (it works once, within"
            return refusal(401, f"{message} {lifetime_text()}): {NEW_LINK_HINT}")
        return JSONResponse({"session": session})
