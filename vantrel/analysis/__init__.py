"""The analyst views of a capture: the process tree (`tree`), counts and summaries (`views`),
call stacks (`stacks`), how events spread over time (`timeline`) and the behaviour report
(`report`). Each reads a log, or a set of logs where the view makes sense across logs (counts,
summaries, the timeline), through the reads every source shares (vantrel.reads).
"""
