"""`python -m vantrel`: the vantrel command."""

from vantrel.cli import main

main()
