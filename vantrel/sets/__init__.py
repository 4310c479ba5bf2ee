"""Many logs as one: the set (`logset`, over the `parts` it reads, named by `origin` and found by
`paths`), its conversion to a Parquet dataset (`convert`, with its `convert_worker`
processes), Dask (`dask`) and SQL (`sql`, with its `sql_guard` and `sql_tables`).
"""
