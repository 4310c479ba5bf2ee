/*
 * Exports queued batches of columns to any consumer of the Arrow C stream interface.
 * open_arrow_stream fills the stream's callbacks; get_schema describes the source's columns, and
 * each get_next pops one batch and wraps it as a struct array with one child per column. Buffers
 * are not copied: the exported arrays point into the batch and share its ownership, so a batch
 * must not change once it is exported. Schema and array are built separately from the same
 * layouts, so a change to a layout has to be made on both sides. Exceptions derived from
 * std::exception become errno codes plus a stored message.
 */
#include "pml_arrow_export.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "pml_columnar.h"

namespace {

// The Arrow format string of a column. It fixes how a consumer reads the buffers set up in
// export_column: "U" means 64-bit string offsets, hence i64 there, while "+l" means 32-bit list
// offsets, hence i32.
const char* format_of(Layout layout) {
    switch (layout) {
        case Layout::kInt64:
            return "l";
        case Layout::kTimestamp:
            return "tsn:UTC";
        case Layout::kDuration:
            return "tDn";
        case Layout::kBool:
            return "b";
        case Layout::kString:
            return "U";
        case Layout::kDictionary:
            // For a dictionary column this is the type of the indices; the type of the values goes
            // into the schema's dictionary node.
            return "i";
        default:
            return "+l";
    }
}

// A buffer address that is never null, for buffers that happen to be empty.
const void* nonnull(const void* p) {
    // Static, so the address outlives every exported array, and eight zero bytes wide, so a single
    // 32-bit or 64-bit offset read from it is 0.
    static const int64_t kEmpty = 0;
    return p ? p : &kEmpty;
}

// Owner of one exported ArrowSchema node and its children.
struct SchemaNode {
    std::string format;
    std::string name;
    std::vector<std::unique_ptr<ArrowSchema>> children;
    // The interface wants a plain array of pointers, which this provides; the nodes themselves are
    // owned by children.
    std::vector<ArrowSchema*> child_ptrs;
    std::unique_ptr<ArrowSchema> dictionary;
};

// Releases children and dictionary before the node that owns their structs. A consumer may have
// moved a child out and cleared its release, so each is checked first. The struct s itself is not
// freed, as it belongs to the caller or to the parent node.
void release_schema(ArrowSchema* s) {
    if (!s || !s->release) return;
    auto* node = static_cast<SchemaNode*>(s->private_data);
    for (auto& child : node->children)
        if (child->release) child->release(child.get());
    if (node->dictionary && node->dictionary->release)
        node->dictionary->release(node->dictionary.get());
    delete node;
    s->release = nullptr;
}

void make_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags) {
    // The strings move into the node before their c_str() is taken, so the pointers in out stay
    // valid until release.
    auto* node = new SchemaNode{std::move(format), std::move(name), {}, {}, nullptr};
    out->format = node->format.c_str();
    out->name = node->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    out->n_children = 0;
    out->children = nullptr;
    out->dictionary = nullptr;
    out->release = release_schema;
    out->private_data = node;
}

ArrowSchema* add_schema_child(ArrowSchema* parent, std::string format, std::string name,
                              int64_t flags) {
    auto* node = static_cast<SchemaNode*>(parent->private_data);
    node->children.push_back(std::make_unique<ArrowSchema>());
    ArrowSchema* child = node->children.back().get();
    make_schema(child, std::move(format), std::move(name), flags);
    node->child_ptrs.push_back(child);
    parent->n_children = static_cast<int64_t>(node->child_ptrs.size());
    // Set again after every push_back, which may have reallocated the pointer array. The child
    // structs stay where they are, being allocated one by one.
    parent->children = node->child_ptrs.data();
    return child;
}

void export_schema(const StreamSource& src, ArrowSchema* out) {
    make_schema(out, "+s", "", 0);
    for (const StreamColumn& column : src.columns) {
        const Layout layout = column.layout;
        ArrowSchema* col =
            add_schema_child(out, format_of(layout), column.choice.name, ARROW_FLAG_NULLABLE);
        if (layout == Layout::kDictionary) {
            auto* node = static_cast<SchemaNode*>(col->private_data);
            node->dictionary = std::make_unique<ArrowSchema>();
            // The "u" format makes consumers read the dictionary's offsets as 32-bit, unlike the
            // 64-bit ones of a plain string column.
            make_schema(node->dictionary.get(), "u", "", ARROW_FLAG_NULLABLE);
            col->dictionary = node->dictionary.get();
        } else if (layout == Layout::kFrames) {
            add_schema_child(col, "L", "item", ARROW_FLAG_NULLABLE);
        }
    }
}

// Owner of one exported ArrowArray node: the batch it points into, and its children.
struct ArrayNode {
    // Every node, children and dictionaries included, holds its own share, so a child that a
    // consumer moved out keeps its buffers alive after the parent is released.
    std::shared_ptr<BatchData> batch;
    std::vector<const void*> buffers;
    std::vector<std::unique_ptr<ArrowArray>> children;
    std::vector<ArrowArray*> child_ptrs;
    std::unique_ptr<ArrowArray> dictionary;
};

void release_array(ArrowArray* a) {
    if (!a || !a->release) return;
    auto* node = static_cast<ArrayNode*>(a->private_data);
    for (auto& child : node->children)
        if (child->release) child->release(child.get());
    if (node->dictionary && node->dictionary->release)
        node->dictionary->release(node->dictionary.get());
    delete node;
    a->release = nullptr;
}

// Fills out and returns its node, so that a caller can attach a dictionary. The buffers must be
// given in the order Arrow sets for the layout, validity first.
ArrayNode* make_array(ArrowArray* out, std::shared_ptr<BatchData> batch, int64_t length,
                      int64_t null_count, std::vector<const void*> buffers) {
    auto* node = new ArrayNode{std::move(batch), std::move(buffers), {}, {}, nullptr};
    out->length = length;
    out->null_count = null_count;
    out->offset = 0;
    out->n_buffers = static_cast<int64_t>(node->buffers.size());
    out->n_children = 0;
    out->buffers = node->buffers.data();
    out->children = nullptr;
    out->dictionary = nullptr;
    out->release = release_array;
    out->private_data = node;
    return node;
}

ArrowArray* add_array_child(ArrowArray* parent) {
    auto* node = static_cast<ArrayNode*>(parent->private_data);
    node->children.push_back(std::make_unique<ArrowArray>());
    node->child_ptrs.push_back(node->children.back().get());
    parent->n_children = static_cast<int64_t>(node->child_ptrs.size());
    parent->children = node->child_ptrs.data();
    return node->child_ptrs.back();
}

void export_column(const std::shared_ptr<BatchData>& batch, const ColumnBuilder& c,
                   ArrowArray* out) {
    // Arrow allows a null validity pointer when there are no nulls, so the bitmap is passed only
    // when null_count is not zero.
    const void* validity = c.null_count ? c.validity.data() : nullptr;
    switch (c.layout) {
        case Layout::kInt64:
        case Layout::kTimestamp:
        case Layout::kDuration:
            make_array(out, batch, c.length, c.null_count, {validity, nonnull(c.i64.data())});
            return;
        case Layout::kBool:
            make_array(out, batch, c.length, c.null_count, {validity, nonnull(c.bits.data())});
            return;
        case Layout::kString:
            make_array(out, batch, c.length, c.null_count,
                       {validity, nonnull(c.i64.data()), nonnull(c.data.data())});
            return;
        case Layout::kDictionary: {
            ArrayNode* node =
                make_array(out, batch, c.length, c.null_count, {validity, nonnull(c.i32.data())});
            node->dictionary = std::make_unique<ArrowArray>();
            // There is one more offset than there are values: offsets 0, 2, 5 describe two
            // strings, of 2 and 3 bytes. dict_offsets must therefore hold at least its leading 0,
            // even for an empty dictionary.
            make_array(node->dictionary.get(), batch,
                       static_cast<int64_t>(c.dict_offsets.size() - 1), 0,
                       {nullptr, nonnull(c.dict_offsets.data()), nonnull(c.dict_data.data())});
            out->dictionary = node->dictionary.get();
            return;
        }
        case Layout::kFrames: {
            make_array(out, batch, c.length, c.null_count, {validity, nonnull(c.i32.data())});
            // The child's length is the number of frames over all rows, not the row count: row
            // offsets 0, 2, 2, 5 mean three rows with 2, 0 and 3 frames, and a child of length 5.
            make_array(add_array_child(out), batch, static_cast<int64_t>(c.frames.size()), 0,
                       {nullptr, nonnull(c.frames.data())});
            return;
        }
    }
}

void export_batch(const std::shared_ptr<BatchData>& batch, ArrowArray* out) {
    // A struct array has just the validity buffer, null here because no row is null as a whole.
    // The children follow the order of batch->columns, which has to match the order of the
    // source's columns in export_schema.
    make_array(out, batch, batch->length, 0, {nullptr});
    for (const ColumnBuilder& c : batch->columns) export_column(batch, c, add_array_child(out));
}

struct StreamState {
    std::shared_ptr<BatchQueue> queue;
    std::optional<Deadline> deadline;
    // Kept here because the consumer gets a pointer into it; a later failing call overwrites the
    // text.
    std::string last_error;
};

StreamState* state_of(ArrowArrayStream* stream) {
    return static_cast<StreamState*>(stream->private_data);
}

// Reads only the queue's source and pops nothing, so it can be called before or between batches.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    StreamState* s = state_of(stream);
    try {
        export_schema(s->queue->source(), out);
        return 0;
    } catch (const std::exception& e) {
        s->last_error = e.what();
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    StreamState* s = state_of(stream);
    try {
        const std::shared_ptr<BatchData> batch =
            s->queue->pop(s->deadline ? &*s->deadline : nullptr);
        // A null batch from the queue means the end, which the interface signals by success with a
        // released array, not by an error code.
        if (!batch) {
            out->release = nullptr;  // the end of the stream
            return 0;
        }
        export_batch(batch, out);
        return 0;
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, whose handler would report EIO instead of ENOMEM.
        s->last_error = "out of memory";
        return ENOMEM;
    } catch (const CoreError& e) {
        s->last_error = e.what();
        // Besides telling the consumer, the kind of failure is passed on to the source's watch;
        // the other handlers do not do this.
        s->queue->source().watch->failed(e.kind);
        return EIO;
    } catch (const std::exception& e) {
        s->last_error = e.what();
        return EIO;
    }
}

const char* stream_last_error(ArrowArrayStream* stream) {
    StreamState* s = state_of(stream);
    return s->last_error.empty() ? nullptr : s->last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
    if (!stream || !stream->release) return;
    // Drops the stream's share of the queue. Arrays already handed out hold their own shares of
    // their batches and stay valid.
    delete state_of(stream);
    stream->release = nullptr;
}

}  // namespace

// Overwrites out without releasing what it held before. From then on the consumer owns the state
// and must call out->release to free it.
void open_arrow_stream(std::shared_ptr<BatchQueue> queue, std::optional<Deadline> deadline,
                       ArrowArrayStream* out) {
    auto state = std::make_unique<StreamState>();
    state->queue = std::move(queue);
    state->deadline = std::move(deadline);
    out->get_schema = stream_get_schema;
    out->get_next = stream_get_next;
    out->get_last_error = stream_last_error;
    out->release = stream_release;
    out->private_data = state.release();
}
