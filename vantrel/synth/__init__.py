"""Vantrel's own writer of Process Monitor logs (PML version 9).

Tools built on this format need logs whose every byte is known. This subpackage writes them:

- `vantrel.synth.writer`: a log from records (header, events with stacks and detail blocks,
  processes with modules, strings, host names and ports), with a `Layout` of where each part
  landed;
- `vantrel.synth.generator`: large realistic logs (`write_synthetic`), every event class with
  decoded detail bytes;
- `vantrel.synth.detail`: the detail bytes of each event class;
- `vantrel.synth.damage`: damaged variants of written logs.

The reading side of Vantrel never imports it; only `vantrel demo` does, to write its sample.
"""
