"""Detail bytes of each event class: file system, registry, process, network and paths."""
