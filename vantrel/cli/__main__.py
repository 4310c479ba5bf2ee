"""`python -m vantrel.cli`: the vantrel command."""

from vantrel.cli import main

main()
