"""Hunting with detection rules: Sigma rules of the Windows log sources a capture can feed
(process creation, file, registry, network and image-load events), run over a log or a set.

    from vantrel import hunt

    rules = hunt.load_rules("sigma/rules/windows")   # a RuleSet: usable and skipped rules
    with vantrel.open("capture.pml") as log:
        table = log.hunt(rules, level="high")         # a pyarrow Table of detections

The pieces: `rules` loads rule files with pySigma (the `hunt` extra) and `convert` turns each
into its usable form (`form`: a boolean tree over the fields of its log source), or into the
reason it cannot be used; `mapping` (with its data file mapping.toml) says which events of a
capture stand for each log source and where each field comes from, `derive` computes the
fields a capture holds in another form, `translate` turns a tree into the core's filter tree,
`evaluate` runs a tree over one event's fields in Python (where the core cannot) and `run`
hunts a log or a set.
"""

from __future__ import annotations

from vantrel import arrow

arrow.require("sigma", "hunt")

from vantrel.hunt.rules import RuleSet, Skipped, load_rules  # noqa: E402
from vantrel.hunt.run import DETECTION_COLUMNS, Detection, detections, hunt  # noqa: E402

__all__ = [
    "DETECTION_COLUMNS",
    "Detection",
    "RuleSet",
    "Skipped",
    "detections",
    "hunt",
    "load_rules",
]
