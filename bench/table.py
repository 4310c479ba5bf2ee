"""Prints bench/results.json as the Markdown table shown in the README."""

from __future__ import annotations

import json
from pathlib import Path

RESULTS = Path(__file__).resolve().parent / "results.json"


def main() -> None:
    data = json.loads(RESULTS.read_text())
    m = data["machine"]
    print(f"Measured on {m['cpu']}, {m['threads']} hardware threads, commit {m['commit']}:")
    print()
    print("| Case | Events | Project (s) | Floor (s) | Ratio | Target |")
    print("|---|---:|---:|---:|---:|---:|")
    for r in data["results"]:
        unit = "ns/event" if r["case"].startswith("scale") else ""
        cells = [
            r["case"],
            f"{r['events']:,}",
            f"{r['project_s']:.4f}{unit and ' ' + unit}",
            f"{r['floor_s']:.4f}{unit and ' ' + unit}",
            f"{r['ratio']:.2f}",
            f"<= {r['target']:.1f}",
        ]
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
