"""The `view` command: browse logs in a web browser, served from this machine."""

from __future__ import annotations

import contextlib
import socket
import webbrowser
from dataclasses import dataclass
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING

import click

from vantrel.arrow import require
from vantrel.cli.common import recover_option, user_errors
from vantrel.viewer.links import (
    lifetime_text,
    link_url,
    on_enter,
    private_folder,
    redirect_file,
)

if TYPE_CHECKING:
    from starlette.applications import Starlette

    from vantrel.viewer.security import Tokens

DEFAULT_HOST = "127.0.0.1"
IPV6_LOOPBACK = "::1"


def listening_socket(host: str, port: int) -> socket.socket:
    """A socket listening on host:port (port 0: a free one); OSError when it cannot."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind((host.strip("[]"), port))
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    return sock


def bind(host: str, port: int) -> list[socket.socket]:
    """The sockets to serve on: `host`, and on the default loopback address also ::1 at the
    same port when the machine has IPv6."""
    first = listening_socket(host, port)
    sockets = [first]
    if host == DEFAULT_HOST:
        with_ipv6_port = first.getsockname()[1]
        try:
            sockets.append(listening_socket(IPV6_LOOPBACK, with_ipv6_port))
        except OSError:
            pass  # no IPv6 loopback here: IPv4 alone
    return sockets


HELP = f"""Browse LOGS in a web browser, served on this machine until Ctrl-C.

The first line printed is the URL to open. Its token works once, within {lifetime_text()}: the
tab that opens it trades it for a token of its own, which that tab alone keeps (a reload keeps
it too) and sends with each request; no cookie holds it. Press Enter here for a new URL (a
second tab, or after the first expired). The browser is started on a file only you can read,
which leads to the URL, so that the token never stands on a command line.
"""


@click.command(help=HELP)
@click.argument("logs", nargs=-1, required=True, type=click.Path(dir_okay=False, path_type=Path))
@click.option("--port", type=click.IntRange(0, 65535), default=0, help="Port (0: a free one).")
@click.option(
    "--host",
    default=DEFAULT_HOST,
    show_default=True,
    help="Address to listen on; anything but loopback lets other machines reach the viewer.",
)
@click.option("--no-browser", is_flag=True, help="Print the URL without opening a browser.")
@click.option(
    "--tz",
    default="UTC",
    show_default=True,
    help="Time zone of the times shown and of times in filters (the page can pick another): "
    '"local" (this machine\'s zone when the capture began), "+02:00", "UTC-5" or a name like '
    "Europe/Berlin.",
)
@click.option(
    "--rules",
    multiple=True,
    type=click.Path(exists=True, path_type=Path),
    help="Detection rule files or folders (repeatable): a Detections tab lists the rules "
    "that fired, and a click shows a rule's events.",
)
@recover_option
@user_errors
def view(
    logs: tuple[Path, ...],
    port: int,
    host: str,
    no_browser: bool,
    tz: str,
    rules: tuple[Path, ...],
    recover: bool,
) -> None:
    require("starlette", "viewer")
    require("uvicorn", "viewer")
    from vantrel.viewer.app import create_app
    from vantrel.viewer.security import Tokens, allowed_hosts, is_loopback, url_host
    from vantrel.viewer.zones import check_zone

    zone = check_zone(tz)
    sockets = bind(host, port)
    real_port = int(sockets[0].getsockname()[1])
    tokens = Tokens()
    try:
        hosts = allowed_hosts(host, real_port)
        app = create_app(list(logs), tokens, hosts, recover=recover, zone=zone, rules=rules)
    except BaseException:
        for sock in sockets:
            sock.close()
        raise
    shown_host = DEFAULT_HOST if host in ("0.0.0.0", "::", "") else url_host(host)
    base = f"http://{shown_host}:{real_port}"
    with contextlib.ExitStack() as stack:
        folder = None if no_browser else stack.enter_context(private_folder())
        link = Linker(base, tokens, folder)
        link.new()
        if not is_loopback(host):
            click.echo(
                f"Warning: listening on {host}, not on loopback: other machines can reach the "
                "viewer (the token still guards it, over plain HTTP).",
                err=True,
            )
        more = "Press Enter for a new URL, " if on_enter(link.another) else "Press "
        once = f"The URL works once, within {lifetime_text()}."
        click.echo(f"{once} {more}Ctrl-C to stop.", err=True)
        serve(app, sockets)
    click.echo("Stopped.", err=True)


@dataclass(frozen=True)
class Linker:
    """Makes the links to the viewer at `base`: each printed, and opened in the browser through
    a redirect file in `folder` (None: printed only)."""

    base: str
    tokens: Tokens
    folder: Path | None

    def new(self) -> None:
        url = link_url(self.base, self.tokens.new_link())
        click.echo(url)
        if self.folder is not None:
            webbrowser.open(redirect_file(self.folder, url).as_uri())

    def another(self) -> None:
        """A new link on the terminal's request, while the server runs: a failure is told,
        and the server goes on."""
        try:
            self.new()
        except OSError as err:
            click.echo(f"Error: {err}", err=True)


def serve(app: Starlette, sockets: list[socket.socket]) -> None:
    """Runs the viewer on `sockets` until Ctrl-C (or SIGTERM)."""
    import uvicorn

    class ViewerServer(uvicorn.Server):
        def handle_exit(self, sig: int, frame: FrameType | None) -> None:
            # uvicorn waits for the requests under way before it stops: end their scans now.
            app.state.viewer.running.cancel_all()
            super().handle_exit(sig, frame)

    config = uvicorn.Config(app, log_level="warning", access_log=False, lifespan="on")
    try:
        ViewerServer(config).run(sockets=sockets)
    except KeyboardInterrupt:
        pass  # uvicorn has shut down; it raises the interrupt again once done
