// Record batches handed over through the Arrow C data and stream interfaces: the builders'
// buffers are exported as they are, kept alive by the batch until the consumer releases them.
#pragma once

#include <memory>
#include <optional>

#include "arrow_c.h"
#include "pml_batch_queue.h"
#include "pml_stop.h"

// Fills `out` (an ArrowArrayStream the caller owns and releases) with a stream of the batches
// of `queue`, in order. With a `deadline`, a batch waited for past it ends the stream with its
// message, and the queue's watch learns the kind.
void open_arrow_stream(std::shared_ptr<BatchQueue> queue, std::optional<Deadline> deadline,
                       ArrowArrayStream* out);
