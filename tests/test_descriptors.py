"""Open logs hold no file descriptor: a set of 10,000 logs opens under a limit of 256 open
files, and each still sees its file change. The child interpreter has the low limit."""

from __future__ import annotations

from pathlib import Path

from shared import run_child

from vantrel.synth.writer import Event, Log, Process, build_log

LOGS = 10_000

MANY_LOGS = r"""
import os, resource, sys
import vantrel

directory = sys.argv[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
with vantrel.open_many(directory) as logs:
    print(len(logs.logs), logs.event_count, logs.count("tid == 7"))
    print(len(os.listdir("/proc/self/fd")) < 32)
    # The logs opened first and last, cut short: each read reports the change.
    for log in (logs.logs[0], logs.logs[-1]):
        os.truncate(log.path, 1000)
        try:
            log.to_arrow(["tid", "detail"])
        except vantrel.LogError as err:
            print(err.kind.name, log.path.name)
"""


def test_ten_thousand_logs_open_under_a_low_descriptor_limit(tmp_path: Path) -> None:
    log = Log(
        processes=[Process(process_index=0, process_name="a.exe")],
        events=[Event(tid=7, detail=bytes(64)), Event(tid=8, detail=bytes(4096))],
    )
    data, _ = build_log(log)
    for k in range(LOGS):
        (tmp_path / f"log{k:05}.pml").write_bytes(data)
    out = run_child(MANY_LOGS, tmp_path, timeout=300).splitlines()
    assert out == [
        f"{LOGS} {2 * LOGS} {LOGS}",
        "True",
        "FILE_CHANGED log00000.pml",
        f"FILE_CHANGED log{LOGS - 1:05}.pml",
    ]
