"""Who may talk to the viewer: requests must carry the secret token of the first URL (then a
cookie) and name the server by one of its own host names, so that neither another local user
nor a web page in the browser (through DNS rebinding or a cross-site request) can read a log.
Every response carries headers that keep the page's scripts to its own files."""

from __future__ import annotations

import hashlib
import hmac
import ipaddress
import logging
import secrets
import socket
from collections.abc import Collection
from urllib.parse import urlencode

from starlette.requests import HTTPConnection
from starlette.responses import JSONResponse, RedirectResponse, Response
from starlette.types import ASGIApp, Message, Receive, Scope, Send

TOKEN_PARAM = "token"
API_PREFIX = "/api/"
LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")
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
log = logging.getLogger("vantrel.viewer")


def new_token() -> str:
    return secrets.token_urlsafe(32)


def cookie_name(token: str) -> str:
    """A cookie name of this server alone: cookies do not tell ports apart, and two viewers
    on one machine must not overwrite each other's cookie."""
    return "vantrel_" + hashlib.sha256(token.encode()).hexdigest()[:12]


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
    listening on every address, the machine's own names; each with the port."""
    names = {url_host(host)}
    if is_loopback(host) or host in WILDCARD_HOSTS:
        names.update(LOOPBACK_NAMES)
    if host in WILDCARD_HOSTS:
        names.update({socket.gethostname(), socket.getfqdn()})
    return frozenset(f"{name}:{port}".lower() for name in names if name)


def same_text(given: str | None, expected: str) -> bool:
    return given is not None and hmac.compare_digest(given.encode(), expected.encode())


def without_token(connection: HTTPConnection) -> str:
    """The request's path and query, less the token."""
    kept = [(k, v) for k, v in connection.query_params.multi_items() if k != TOKEN_PARAM]
    query = urlencode(kept)
    return connection.url.path + (f"?{query}" if query else "")


def refusal(status: int, message: str) -> Response:
    return JSONResponse({"error": message}, status_code=status)


class Guard:
    """ASGI middleware: checks the Host header and the token of each request, swaps a token
    in the URL for a cookie, adds the security headers, and answers any failure of the
    application with a bare 500 (the traceback goes to the server's log, never the client)."""

    def __init__(self, app: ASGIApp, token: str, hosts: Collection[str]) -> None:
        self.app = app
        self.token = token
        self.cookie = cookie_name(token)
        self.hosts = frozenset(h.lower() for h in hosts)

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

        refused = self.refusal(HTTPConnection(scope))
        if refused is not None:
            await refused(scope, receive, send_with_headers)
            return
        try:
            await self.app(scope, receive, send_with_headers)
        except Exception:
            log.exception("request failed: %s %s", scope.get("method"), scope.get("path"))
            if not started:
                await refusal(500, "internal error")(scope, receive, send_with_headers)

    def refusal(self, connection: HTTPConnection) -> Response | None:
        """The answer to a request that may not go on; None for an allowed one."""
        host = connection.headers.get("host", "").lower()
        if host not in self.hosts:
            return refusal(421, "this server does not answer to that host name")
        if same_text(connection.cookies.get(self.cookie), self.token):
            return None
        if not same_text(connection.query_params.get(TOKEN_PARAM), self.token):
            return refusal(403, "open the URL that `vantrel view` printed (it holds the token)")
        page = connection.scope.get("method") in ("GET", "HEAD")
        if not page or connection.url.path.startswith(API_PREFIX):
            return None  # a script's call with the token in its URL
        # The token leaves the address bar (and the history) for a cookie scripts cannot read.
        redirect = RedirectResponse(without_token(connection), status_code=303)
        redirect.set_cookie(self.cookie, self.token, httponly=True, samesite="strict", path="/")
        return redirect
