"""The browser viewer: a local web application over the core, started by `vantrel view`.

It needs the `viewer` extra (Starlette and uvicorn); nothing here imports them until a server
is built, so the rest of vantrel works without it.
"""
