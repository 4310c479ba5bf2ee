// Python binding of the facade: the module _pml_core and its class VantrelCore.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pml_build_info.h"
#include "pml_columnar.h"
#include "pml_consts.h"
#include "pml_csv.h"
#include "pml_errors.h"
#include "pml_exits.h"
#include "pml_format.h"
#include "pml_histogram.h"
#include "pml_preprocess.h"
#include "pml_schema.h"
#include "pml_stop.h"
#include "py_convert.h"
#include "vantrel.h"

namespace py = pybind11;
using pyconv::to_py_str;

namespace {

using namespace pyconv;

// A process as a dict: times as the texts rows show (`tz_offset_seconds` east of UTC), or with
// `raw` as the FILETIME ticks the log holds.
py::dict process_dict(const PmlProcessInfo& p, int32_t tz_offset_seconds, bool raw = false) {
    py::dict d;
    d["process_index"] = py::int_(p.process_index);
    d["pid"] = py::int_(p.process_id);
    d["parent_pid"] = py::int_(p.parent_process_id);
    d["parent_process_index"] = py::int_(p.parent_process_index);
    d["authentication_id"] = py::int_(p.authentication_id);
    d["session"] = py::int_(p.session_number);
    // The offset plays no part in the raw branch, which is why process_table() can pass 0 for it.
    // Both branches fill the same two keys, so the dict has one shape and just the value type
    // differs: integers with `raw`, texts without.
    if (raw) {
        d["start_time"] = py::int_(p.start_time);
        d["end_time"] = py::int_(p.end_time);
    } else {
        d["start_time"] = to_py_str(pml_fmt::format_timestamp(p.start_time, tz_offset_seconds));
        d["end_time"] = to_py_str(pml_fmt::format_timestamp(p.end_time, tz_offset_seconds));
    }
    d["virtualized"] = py::int_(p.is_virtualized);
    d["is_64_bit"] = py::bool_(p.is_64bit);
    d["integrity"] = to_py_str(p.integrity);
    d["user"] = to_py_str(p.user);
    d["process_name"] = to_py_str(p.process_name);
    d["image_path"] = to_py_str(p.image_path);
    d["command_line"] = to_py_str(p.command_line);
    d["company"] = to_py_str(p.company);
    d["version"] = to_py_str(p.version);
    d["description"] = to_py_str(p.description);
    return d;
}

// Base address, size and timestamp stay plain integers as the log's table holds them; unlike the
// times in process_dict, the module timestamp is not formatted. The texts go through to_py_str
// like those of a process.
py::dict module_dict(const PmlModuleInfo& m) {
    py::dict d;
    d["base_address"] = py::int_(m.base_address);
    d["size"] = py::int_(m.size);
    d["path"] = to_py_str(m.path);
    d["version"] = to_py_str(m.version);
    d["company"] = to_py_str(m.company);
    d["description"] = to_py_str(m.description);
    d["timestamp"] = py::int_(m.timestamp);
    return d;
}

// Turns the null result of a C API call into a C++ exception, so that the py:: objects of the
// caller unwind and drop their references. It passes the reference through unchanged and takes no
// ownership. The call it wraps must have set a Python error when it gives null, since
// error_already_set picks up the pending one.
PyObject* checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return o;
}

// Builds the stack addresses of an event as a list of Python ints and returns a new reference,
// which the caller owns. The list is made at its final length, so its slots are null until the
// loop fills them and no Python code may see it before then. An empty stack gives an empty list,
// not None.
PyObject* frames_list(const std::vector<uint64_t>& frames) {
    PyObject* list = checked(PyList_New(static_cast<Py_ssize_t>(frames.size())));
    for (size_t i = 0; i < frames.size(); ++i) {
        PyObject* frame = PyLong_FromUnsignedLongLong(frames[i]);
        // The list is a bare pointer here, with no py:: object to free it during unwinding, so it
        // has to be dropped by hand. Freeing a half-filled list is allowed: its deallocator skips
        // the null slots and releases the ints already placed.
        if (!frame) {
            Py_DECREF(list);
            throw py::error_already_set();
        }
        // PyList_SET_ITEM takes over the reference to `frame`, so there is no Py_DECREF after it;
        // one more would free an int that the list still points at.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), frame);
    }
    return list;
}

// One column's Python value (a new reference). Texts of columns whose values come from small
// tables are shared through `cache`; detail member names through `detail_names`.
PyObject* column_value(const OutputValue& v, bool repeating, TextCache& cache,
                       TextCache& detail_names) {
    // The case numbers are positions in the OutputValue variant, so they must follow the order of
    // its alternatives: text, integer, flag, stack frames, detail pairs. If that order changed
    // without this switch, std::get would throw bad_variant_access on the mismatched type. An
    // alternative past these five becomes None.
    switch (v.index()) {
        case 0: {
            const std::string& text = std::get<std::string>(v);
            // A repeating text comes out of the column's cache, so equal cells of a batch can
            // share one Python str; other texts are decoded afresh for each cell, as caching
            // mostly distinct values would cost a lookup and memory for little gain.
            return checked(repeating ? cache.get(text) : decoded(text));
        }
        case 1:
            return checked(PyLong_FromLongLong(std::get<int64_t>(v)));
        case 2:
            return checked(PyBool_FromLong(std::get<bool>(v)));
        case 3:
            return frames_list(std::get<std::vector<uint64_t>>(v));
        case 4:
            return checked(detail_dict(std::get<DetailPairs>(v), detail_names));
        default:
            Py_RETURN_NONE;
    }
}

// Lists of event indices, one per tree.
py::list index_lists(const std::vector<std::vector<int64_t>>& matches) {
    // The outer list is preallocated with null slots and filled in order, so list k belongs to
    // tree k and a tree without matches gets an empty list. If making an int fails, checked()
    // throws and the destructors of `one` and `out` free what was built so far.
    py::list out(matches.size());
    for (size_t k = 0; k < matches.size(); ++k) {
        py::list one(matches[k].size());
        for (size_t i = 0; i < matches[k].size(); ++i)
            PyList_SET_ITEM(one.ptr(), static_cast<Py_ssize_t>(i),
                            checked(PyLong_FromLongLong(matches[k][i])));
        // release() gives up the reference `one` holds because PyList_SET_ITEM takes it over;
        // without it, the inner list would be dropped twice, once here at the end of the scope and
        // once with the outer list.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), one.release().ptr());
    }
    return out;
}

// The rows of a batch as a list of dicts, built with the C API: the column names are made
// once per batch, repeating texts are shared, details skip the JSON text round trip.
py::list batch_rows(const EventBatch& batch) {
    const size_t columns = batch.columns.size();
    std::vector<py::object> keys;
    std::vector<bool> repeating;
    keys.reserve(columns);
    for (const std::string& name : batch.columns) {
        keys.push_back(to_py_str(name));
        // Decides per column, before the rows are walked, whether its texts are worth sharing. A
        // name without metadata or without a column definition counts as not repeating, which
        // changes the cost of its cells but not their values.
        const pml_pre::FieldMeta* meta = pml_pre::get_field_meta(name);
        const pml_schema::ColumnDef* column =
            meta ? pml_schema::column_by_id(meta->field_id) : nullptr;
        repeating.push_back(column && column->type == pml_schema::TYPE_NAME);
    }
    // Each column has its own text cache, while the member names inside details share one cache
    // across columns. All of them end with this call, so no text is kept from one batch to the
    // next.
    std::vector<TextCache> caches(columns);
    TextCache detail_names;
    // The list owns every dict as soon as it is made, so an error midway frees them all.
    py::list out(batch.rows.size());
    for (size_t r = 0; r < batch.rows.size(); ++r) {
        const EventRow& row = batch.rows[r];
        // From the next statement on the list owns this dict and `dict` is a borrowed pointer, so
        // the code below never drops it itself. The list must stay alive for as long as the
        // pointer is used.
        PyObject* dict = checked(PyDict_New());
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), dict);
        // Bounded by both lengths: a row with fewer cells than the batch has columns leaves the
        // remaining keys out of its dict, and cells beyond the columns are ignored instead of
        // indexing past `keys`, `repeating` and `caches`. When a column name occurs twice, the
        // later cell replaces the earlier one under the same key.
        for (size_t k = 0; k < row.size() && k < columns; ++k) {
            PyObject* value = column_value(row[k], repeating[k], caches[k], detail_names);
            const int rc = PyDict_SetItem(dict, keys[k].ptr(), value);
            // PyDict_SetItem takes a reference of its own, unlike PyList_SET_ITEM, so the one from
            // column_value must be dropped here. Doing it before looking at `rc` covers success
            // and failure alike.
            Py_DECREF(value);
            if (rc != 0) throw py::error_already_set();
        }
    }
    return out;
}

// Copies a Python list into native values, which is what lets the callers use them once the
// interpreter lock is released. An item that cannot be converted throws pybind11's cast error, and
// the partly filled vector is discarded with it.
template <typename T>
std::vector<T> list_to_vector(const py::list& items) {
    std::vector<T> out;
    out.reserve(items.size());
    for (const py::handle item : items) out.push_back(py::cast<T>(item));
    return out;
}

// Works on ASCII letters alone and without the locale, so the bytes of a multi-byte UTF-8
// character pass through untouched. It lets filter keys be written in either case: "and" and "And"
// both become "AND".
std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string float_text(double v) {
    const int n = std::snprintf(nullptr, 0, "%f", v);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) std::snprintf(out.data(), out.size() + 1, "%f", v);
    return out;
}

// Classifies a rule value: bool, int, float, text, or a list of those.
void fill_leaf_value(RawFilterNode& node, const py::handle& value) {
    // The values of a list relation, each a value of the other types; for any other relation a
    // list is a value of no supported type, like a list inside the list.
    if ((PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) &&
        pml_pre::is_list_op(pml_pre::parse_operator(node.op))) {
        // The values go into `items`, each classified by this same function, so a list may mix
        // numbers and texts. The node's own value_str, value_num and value_bool are left as they
        // were, and an empty list leaves a list node without items.
        node.value_is_list = true;
        const auto items = py::reinterpret_borrow<py::sequence>(value);
        node.items.resize(items.size());
        for (size_t i = 0; i < node.items.size(); ++i) fill_leaf_value(node.items[i], items[i]);
        return;
    }
    // This test has to come before the integer one: in Python bool is a subclass of int, so
    // PyLong_Check also accepts True and would turn the flag into the number 1.
    if (PyBool_Check(value.ptr())) {
        node.value_is_bool = true;
        node.value_bool = value.ptr() == Py_True;
        node.value_str = node.value_bool ? "True" : "False";
    } else if (PyLong_Check(value.ptr())) {
        // The cast throws for an integer outside the signed 64-bit range, which parse_filter_tree
        // reports as a bad filter. The text is made from the integer and not from the double,
        // because a double is exact just up to 2^53: for 9007199254740993, value_num holds
        // 9007199254740992 while value_str keeps every digit.
        const int64_t v = py::cast<int64_t>(value);
        node.value_is_num = true;
        node.value_num = static_cast<double>(v);
        node.value_str = std::to_string(v);
    } else if (PyFloat_Check(value.ptr())) {
        node.value_is_num = true;
        node.value_num = PyFloat_AsDouble(value.ptr());
        node.value_str = float_text(node.value_num);
    } else {
        // Whatever is not a flag or number must convert to a text here. None, a dict, or a list
        // under a relation that takes no list fails the cast and ends up as a bad-filter error, so
        // no leaf is left without a value.
        node.value_str = py::cast<std::string>(value);
    }
}

// Reports a malformed tree as a ValueError in Python, whereas a value of the wrong type becomes a
// RuntimeError; both carry the bad-filter kind. Being [[noreturn]], it may end a branch or the
// whole function without a return statement after it.
[[noreturn]] void bad_tree(const std::string& message) {
    throw CoreValueError(ErrorKind::kBadFilter, message);
}

// Parses by recursive descent: a dict with a single key is an operator over child nodes, and a
// list or tuple of three is a leaf rule. The root has depth 0 and each AND, OR or NOT adds one, so
// in {"NOT": rule} the rule sits at depth 1. The depth is tested before anything else, which keeps
// a deeply nested or self-containing structure from exhausting the native stack.
RawFilterNode parse_filter_node(const py::handle& obj, int depth) {
    if (depth > kMaxFilterDepth) throw filter_depth_error();
    if (obj.is_none()) bad_tree("Unexpected None in filter tree node");
    RawFilterNode node;
    if (PyDict_Check(obj.ptr())) {
        const auto dict = py::reinterpret_borrow<py::dict>(obj);
        if (dict.size() != 1)
            bad_tree("Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'");
        const auto item = *dict.begin();
        // The key is turned into a text whatever its type, so a key such as 5 reaches the "Unknown
        // filter key" message below instead of failing in a cast.
        const std::string key = ascii_upper(py::str(item.first).cast<std::string>());
        const py::handle value = item.second;
        if (key == "AND" || key == "OR") {
            // The children must be a list; a tuple is refused here although a leaf rule may be
            // one. An operator with fewer than two children is an error too, so a caller that
            // builds trees by program has to unwrap a single child itself and leave out an empty
            // group.
            if (!PyList_Check(value.ptr())) bad_tree("'" + key + "' value must be a list");
            const auto items = py::reinterpret_borrow<py::list>(value);
            if (items.size() < 2) bad_tree("'" + key + "' requires at least 2 children");
            node.type = key == "AND" ? RawFilterNode::AND : RawFilterNode::OR;
            node.children.reserve(items.size());
            for (const py::handle child : items)
                node.children.push_back(parse_filter_node(child, depth + 1));
        } else if (key == "NOT") {
            // NOT takes its one child directly and not inside a list: {"NOT": [field, op, value]}
            // negates that rule, because the list is parsed as a leaf.
            node.type = RawFilterNode::NOT;
            node.children.push_back(parse_filter_node(value, depth + 1));
        } else {
            bad_tree("Unknown filter key: '" + key + "'. Expected 'AND', 'OR', or 'NOT'");
        }
        return node;
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        const auto seq = py::reinterpret_borrow<py::sequence>(obj);
        const size_t n = seq.size();
        if (n != 3)
            bad_tree("Leaf rule must be [field, op, value] (3 elements), got " + std::to_string(n));
        node.type = RawFilterNode::LEAF;
        // The field name and operator are stored as given; this function does not check that the
        // column or relation exists.
        node.field_name = py::cast<std::string>(seq[0]);
        node.op = py::cast<std::string>(seq[1]);
        // Must come after `op` is set, since fill_leaf_value reads node.op to decide whether a
        // list is acceptable as the value.
        fill_leaf_value(node, seq[2]);
        return node;
    }
    bad_tree("Filter element must be a dict, list, or tuple");
}

// The tree of a filter; a value that is not of a rule's types (a field that is not a text, an
// integer past 64 bits) stays the RuntimeError pybind11 raises, with the bad-filter kind.
RawFilterNode parse_filter_tree(const py::handle& obj) {
    // Only the cast errors are rewritten; the errors of bad_tree and the depth limit pass through
    // with their own type. The parsing handles Python objects throughout, so callers run it while
    // they still hold the interpreter lock, before they enter stoppable().
    try {
        return parse_filter_node(obj, 0);
    } catch (const py::cast_error& e) {
        throw CoreError(ErrorKind::kBadFilter, e.what());
    }
}

// Ascending event indices held natively; Python sees them through the buffer protocol
// (memoryview, numpy.frombuffer) without a copy.
struct IndexBuffer {
    // Shared and const: selection_of hands the same vector to later native calls without copying,
    // and those calls keep it alive even when Python drops this object meanwhile. Its contents
    // must not change after construction, since exported buffers and running calls may be reading
    // them.
    std::shared_ptr<const std::vector<int64_t>> indices;
};

// A handle that stops the calls it is given to, from any thread: cancel() makes them raise
// Cancelled within a few milliseconds.
struct CancelToken {
    // Shared by pointer, so a Deadline made from the token still has a valid flag after the Python
    // object is gone. It is atomic because one thread sets it while others poll it. The binding
    // offers no way to clear it: a cancelled token also stops the calls it is given to later, so
    // new work needs a new token.
    CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
};

// None gives a null flag, which stands for a call that cannot be cancelled. An object that is
// neither None nor a CancelToken fails the cast.
CancelFlag cancel_flag(const py::object& cancel) {
    return cancel.is_none() ? nullptr : cancel.cast<const CancelToken&>().flag;
}

std::optional<double> seconds_of(const py::object& timeout) {
    if (timeout.is_none()) return std::nullopt;
    return timeout.cast<double>();
}

// The deadline of a long call named `what` ("the filter took longer ..."): `deadline` (a
// Deadline), or one made now from `timeout` seconds and `cancel` (a CancelToken), which must not
// be given with it.
Deadline deadline_of(const char* what, const py::object& timeout, const py::object& cancel,
                     const py::object& deadline) {
    // With no Deadline given, the clock starts here, so callers build the deadline first and the
    // parsing of their arguments counts against the limit. Without a timeout and a cancel token
    // the result has no limit and no flag.
    if (deadline.is_none()) return Deadline(seconds_of(timeout), cancel_flag(cancel), what);
    if (!timeout.is_none() || !cancel.is_none())
        throw py::value_error("give deadline, or timeout and cancel, not both");
    // The given Deadline was started by the caller and is not restarted, so calls that share one
    // share its remaining time; named() puts this call's name into the time-limit message.
    return deadline.cast<const Deadline&>().named(what);
}

// The same deadline, also stopped by the interpreter's signals (Ctrl-C raises
// KeyboardInterrupt), which the waiting thread checks with the interpreter lock.
Deadline with_signals(const Deadline& deadline) {
    // The callback runs while the calling thread has released the interpreter lock, so it must
    // take the lock back before it touches Python. PyErr_CheckSignals runs pending handlers on the
    // main thread alone; on other threads it returns 0, and there a Ctrl-C does not interrupt the
    // wait.
    return deadline.interrupted_by([] {
        py::gil_scoped_acquire gil;
        return PyErr_CheckSignals() != 0;  // the handler's exception stays set on this thread
    });
}

// Runs `call` with the interpreter lock released under `deadline` and the interpreter's
// signals; a stop raises TimeoutError, Cancelled or the signal handler's exception.
template <typename Fn>
auto stoppable(const Deadline& deadline, Fn call) {
    // Lives in this frame because the native call gets its address; the call must have finished
    // with the pointer by the time it returns.
    const Deadline watched = with_signals(deadline);
    try {
        // The lock is released inside the try block on purpose: when the call throws, unwinding
        // destroys `release` and takes the lock back before a handler runs, and error_already_set
        // needs the lock to fetch the exception. `call` must not touch Python objects, since it
        // runs without the lock.
        py::gil_scoped_release release;
        return call(&watched);
    } catch (const CallStopped& e) {
        // For an interrupt the signal handler has already set a Python exception, usually
        // KeyboardInterrupt, and that one is raised. Other causes go on as CallStopped, which
        // translate_core_errors maps to TimeoutError or Cancelled.
        if (e.cause == StopCause::kInterrupt) throw py::error_already_set();
        throw;
    }
}

// Waits, with the interpreter lock released, up to `seconds` for what `source` fills next.
template <typename Source>
bool wait_ready(const Source& source, double seconds) {
    // Written as a negated comparison so that NaN is refused too: NaN >= 0 is false, whereas a
    // test for `seconds < 0` would let it through to the integer conversion.
    if (!(seconds >= 0)) throw py::value_error("seconds must be >= 0");
    // The cap keeps the product within an int: 3600 s is 3600000 ms, and infinity is cut to the
    // same hour. The conversion truncates, so 0.25 gives 250 ms and 0.0004 gives 0. False after a
    // very long wait therefore means that at most an hour has passed, not that the source is
    // finished.
    const int ms = static_cast<int>(std::min(seconds, 3600.0) * 1000);
    py::gil_scoped_release release;
    return source.wait_next(ms);
}

// The chosen events: positions [start, stop) of `indices` (an IndexBuffer, shared, or a
// sequence of ints), or without them the events [start, stop) of the log; stop < 0 means the end.
Selection selection_of(const py::object& indices, int64_t start, int64_t stop) {
    // The bounds keep one meaning for the caller but apply to different things: with [10, 20, 30]
    // as indices, start 1 and stop 3 choose the events 20 and 30; without indices they choose the
    // events 1 and 2. Only a negative stop means the end, so 0 remains a real bound.
    Selection selection;
    selection.lo = start;
    selection.hi = stop < 0 ? INT64_MAX : stop;
    if (py::isinstance<IndexBuffer>(indices)) {
        // Copies the pointer and not the indices, so paging through a large filter result costs
        // nothing per call. A plain sequence is converted to a new vector instead, every time it
        // is passed.
        selection.indices = indices.cast<const IndexBuffer&>().indices;
    } else if (!indices.is_none()) {
        selection.indices =
            std::make_shared<const std::vector<int64_t>>(indices.cast<std::vector<int64_t>>());
    }
    return selection;
}

// Python iterator over text chunks (bytes); each chunk is filled with the interpreter lock
// released.
struct TextChunkIterator {
    TextChunkIterator(std::unique_ptr<TextChunks> c, std::shared_ptr<const PmlReader> r,
                      std::optional<Deadline> d)
        : chunks(std::move(c)), reader(std::move(r)), deadline(std::move(d)) {}

    std::unique_ptr<TextChunks> chunks;
    std::shared_ptr<const PmlReader> reader;  // null after close()
    std::optional<Deadline> deadline;         // with the interpreter's signals
    // Reused from chunk to chunk. next() copies it into a bytes object before returning, so chunks
    // that Python keeps are not changed by later ones.
    std::string buffer;
    int64_t rows = 0;  // rows in the chunk last returned

    // Fills `buffer` and `rows` without the interpreter lock, then takes the lock back and copies
    // the text into a bytes object. As in stoppable(), the lock is regained before the handler
    // runs, so an interrupt can raise the signal handler's own exception. The buffer belongs to
    // the iterator, so two threads must not advance the same one at once.
    py::bytes next() {
        bool more = false;
        try {
            py::gil_scoped_release release;
            const auto fill = [&] {
                return chunks->next(buffer, rows, deadline ? &*deadline : nullptr);
            };
            // With a reader, the fill runs inside guarded_read on that reader; without one it is
            // called directly, because there is no reader to pass. Both paths share one lambda, so
            // they treat the buffer, the row count and the deadline alike.
            more = reader ? guarded_read(*reader, fill) : fill();
        } catch (const CallStopped& e) {
            if (e.cause == StopCause::kInterrupt) throw py::error_already_set();
            throw;
        }
        if (!more) throw py::stop_iteration();
        return py::bytes(buffer.data(), buffer.size());
    }
};

// Destructor of a stream capsule: releases the stream unless a consumer has taken it.
void release_stream_capsule(PyObject* capsule) {
    // The name must match the one given to PyCapsule_New in arrow_stream. If the lookup fails it
    // leaves a Python error set, and a destructor has no caller to report it to, so the error is
    // cleared to keep it from surfacing in unrelated code.
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (!stream) {
        PyErr_Clear();
        return;
    }
    // A consumer that takes the stream moves its contents out and sets `release` to null, as the
    // Arrow C interface requires, so a non-null pointer means the stream is still ours to end. The
    // struct itself came from make_unique in arrow_stream and is deleted in both cases.
    if (stream->release) stream->release(stream);
    delete stream;
}

// The column schema: one dict per column, in the order of the table.
py::list column_schema() {
    py::list out;
    for (const pml_schema::ColumnDef& c : pml_schema::kColumns) {
        // Aliases arrive as string views, which need not end in a NUL, so their length is passed
        // along. A column without aliases gets an empty list, so the key is always present.
        py::list aliases;
        pml_schema::for_each_alias(
            c, [&](std::string_view a) { aliases.append(py::str(a.data(), a.size())); });
        py::dict d;
        d["name"] = c.name;
        // The type constant is used as an index into kTypeNames, so the two must keep the same
        // order; a type added to one needs its name at the matching place in the other.
        d["type"] = pml_schema::kTypeNames[c.type];
        d["label"] = c.label;
        d["aliases"] = aliases;
        d["filter"] = c.filter == pml_schema::FILTER_COMPARE ? "compare"
                      : c.filter == pml_schema::FILTER_REGEX ? "regex"
                                                             : "none";
        out.append(d);
    }
    return out;
}

// The core's name tables, row by row (pml_consts.h).
py::dict vocabulary() {
    // A list and not a dict: the position of a name is its class number, so the order of
    // kEventClassNames carries meaning, as does the order of names within a class below. Events
    // without a name still need their place in those tables.
    py::list classes;
    for (const char* name : kEventClassNames) classes.append(name);
    py::dict operations;
    for (const ClassOperations& c : kOperationNames) {
        py::list names;
        for (size_t op = 0; op < c.count; ++op) names.append(c.names[op]);
        operations[py::int_(c.event_class)] = names;
    }
    py::dict sub_operations;
    for (const SubOperations& s : kSubOperationNames) {
        py::dict names;
        // Sub-operations are keyed by the value stored in the row and not by position, so gaps in
        // the numbers are fine. Should a value occur twice in a table, the later name would win.
        for (size_t k = 0; k < s.count; ++k) names[py::int_(s.rows[k].val)] = s.rows[k].name;
        sub_operations[py::int_(static_cast<uint32_t>(s.operation))] = names;
    }
    py::dict results;
    for (const Entry& row : kResultNames) results[py::int_(row.val)] = row.name;
    py::list categories;
    // Starts at 1, so element 0 of kCategoryNames is left out and the list is shifted by one: its
    // item 0 is kCategoryNames[1]. Python code must not use a category number as an index into it
    // directly.
    for (size_t k = 1; k < std::size(kCategoryNames); ++k) categories.append(kCategoryNames[k]);
    py::dict operation_categories;
    // The key is the pair of class and operation, since operation numbers start anew in each class
    // and would collide on their own. The value is the category's name, so no category number
    // reaches Python.
    for (const OperationCategory& row : kOperationCategories)
        operation_categories[py::make_tuple(row.event_class, row.operation)] =
            category_name(row.category);
    py::dict out;
    out["event_classes"] = classes;
    out["operations"] = operations;
    out["sub_operations"] = sub_operations;
    out["results"] = results;
    out["categories"] = categories;
    out["operation_categories"] = operation_categories;
    out["pattern_syntax"] = py::str(pml_pre::kPatternSyntax.data(), pml_pre::kPatternSyntax.size());
    return out;
}

// A cell's text: None is empty, a str itself (a lone surrogate kept, for the writer to
// replace), anything else its str().
std::string cell_text(const py::handle& value) {
    if (value.is_none()) return std::string();
    // A str is taken as it is, including an instance of a subclass, whose own __str__ is not
    // called. Other values are converted by str(), which can run Python code and raise; that
    // exception ends the whole csv_text call.
    const py::object text =
        PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : py::str(value);
    // A strict UTF-8 encoding raises on a lone surrogate. With "surrogatepass" U+D800 becomes the
    // three bytes ED A0 80, which the CSV writer then sees and can replace.
    const py::bytes utf8 = py::reinterpret_steal<py::bytes>(
        checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass")));
    return std::string(utf8);
}

// Appends one line to `out`. `texts` is scratch space owned by the caller: it is cleared here, and
// passing the same vector for each row saves allocating it again.
void append_csv_values(std::string& out, const py::handle& values,
                       std::vector<std::string>& texts) {
    texts.clear();
    for (const py::handle value : py::reinterpret_borrow<py::iterable>(values))
        texts.push_back(cell_text(value));
    // The views point into `texts`, so they are made after its last push_back. A vector that grows
    // moves its strings, and a short string keeps its characters inside the object, so views taken
    // earlier would dangle.
    std::vector<std::string_view> cells(texts.begin(), texts.end());
    append_csv_line(out, cells.data(), cells.size());
}

// CSV text of a header line (none when it is None) and rows of plain values.
py::str csv_text(const py::object& header, const py::iterable& rows) {
    // The whole text is collected in memory before it is returned. A row may be any iterable, and
    // a plain str is one too: the row "abc" is written as three cells, not one. Rows can be a
    // generator, which is consumed once.
    std::string out;
    std::vector<std::string> texts;
    if (!header.is_none()) append_csv_values(out, header, texts);
    for (const py::handle row : rows) append_csv_values(out, row, texts);
    return to_py_str(out);
}

// Sets the Python error `type(message)` with the attribute `kind`, and for an unreadable event
// its `event_index` and `offset`.
void set_error(const py::handle& type, const char* message, ErrorKind kind,
               const UnreadableEventError* unreadable = nullptr) {
    // Creates the exception object first and then sets it, since the extra attributes belong on an
    // instance. The type must accept a single message argument and allow new attributes.
    try {
        // The message can contain bytes that are not valid UTF-8, for example from a path.
        // Decoding with "replace" keeps such a byte from raising a UnicodeDecodeError that would
        // hide the real failure.
        const py::str text = py::reinterpret_steal<py::str>(
            checked(PyUnicode_DecodeUTF8(message, std::strlen(message), "replace")));
        const py::object error = type(text);
        error.attr("kind") = py::cast(kind);
        if (unreadable) {
            error.attr("event_index") = py::int_(unreadable->event_index);
            error.attr("offset") = py::int_(unreadable->offset);
        }
        PyErr_SetObject(type.ptr(), error.ptr());
    } catch (py::error_already_set& e) {
        // If building the exception fails, for instance for lack of memory, that Python error is
        // set in its place. A translator that handled an exception must leave some error set, so
        // this path may not simply return.
        e.restore();
    }
}

// Looks the type up in the module at the time of the error, so no static reference to it is
// needed. The name passed in has to match one registered in PYBIND11_MODULE; a wrong one raises a
// Python error from inside the translator.
py::object module_attr(const char* name) {
    return py::module_::import("_pml_core").attr(name);
}

// The core's exceptions as Python sees them: the built-in type of their C++ base (RuntimeError,
// ValueError) or the module's own (FileChanged, Cancelled, and TimeoutError), each with its kind.
void translate_core_errors(std::exception_ptr caught) {
    try {
        // The handlers run from specific to general, and the first that fits wins: were the
        // CoreError handler on top, it would also take the classes derived from it and their
        // special types and attributes would be lost. An exception that fits none leaves this
        // function, and pybind11 offers it to the next translator, which is how std::out_of_range
        // becomes IndexError.
        std::rethrow_exception(caught);
    } catch (const FileChangedError& e) {
        set_error(module_attr("FileChanged"), e.what(), e.kind);
    } catch (const UnreadableEventError& e) {
        set_error(PyExc_RuntimeError, e.what(), e.kind, &e);
    } catch (const CallStopped& e) {
        if (e.cause == StopCause::kCancel) {
            set_error(module_attr("Cancelled"), e.what(), e.kind);
        } else if (e.cause == StopCause::kTimeLimit) {
            set_error(PyExc_TimeoutError, e.what(), e.kind);
        } else {
            // stoppable() and TextChunkIterator::next() already replace an interrupt by the signal
            // handler's exception, so this branch serves an interrupt that arrives by another way.
            set_error(PyExc_KeyboardInterrupt, e.what(), e.kind);
        }
    } catch (const CoreError& e) {
        set_error(PyExc_RuntimeError, e.what(), e.kind);
    } catch (const CoreValueError& e) {
        set_error(PyExc_ValueError, e.what(), e.kind);
    }
}

// What recovery found, for a log opened with recover=True; None otherwise.
py::object recovery_dict(const std::optional<Recovery>& recovery) {
    // None and a dict are kept apart on purpose: None says that recovery was not in use, while a
    // dict with an empty `missing` list says that it was and found the tables.
    if (!recovery) return py::none();
    py::dict d;
    d["events"] = recovery->events;
    d["header_events"] = recovery->header_events;
    d["walked"] = recovery->walked;
    d["unread_bytes"] = recovery->unread_bytes;
    py::list missing;
    for (const std::string& name : recovery->missing) missing.append(py::str(name));
    d["missing"] = missing;
    return d;
}

}  // namespace

// Wraps the facade for Python, and its long methods follow one pattern: turn the Python arguments
// into native values, release the interpreter lock for the native work, then take it back to build
// the result. The steps may not be mixed, because Python objects must not be touched without the
// lock. The const methods change no state of this class, which holds just the pointer to the
// facade.
class PyVantrel {
  public:
    PyVantrel(const std::string& file_path, bool recover)
        : facade_(std::make_shared<Vantrel>(file_path,
                                            recover ? OpenMode::kRecover : OpenMode::kWhole)) {}

    void close() {
        // Closes the log inside the facade but keeps the facade itself, so methods called
        // afterwards still have an object to ask and do not meet a null pointer. Streams that
        // share the facade keep it alive as well.
        if (facade_) facade_->close();
    }

    uint32_t event_count() const { return facade_->event_count(); }

    py::object recovery() const { return recovery_dict(facade_->recovery()); }

    // Every facade call below takes the log once at entry, so releasing the interpreter lock
    // around the native work is safe against a close() from another thread.

    py::dict system_details() const {
        py::dict d;
        for (const auto& kv : facade_->system_details())
            d[to_py_str(kv.first)] = to_py_str(kv.second);
        return d;
    }

    py::list processes(int32_t tz_offset_seconds) const {
        return process_list(tz_offset_seconds, false);
    }

    // The processes with their times as FILETIME ticks, for code that formats them itself.
    py::list process_table() const { return process_list(0, true); }

    py::list process_modules(uint32_t process_index) const {
        // The table is held by a shared pointer for the whole method, because `it` and the modules
        // are references into it; a close() from another thread could otherwise free the table
        // while the dicts are being built.
        const std::shared_ptr<const ProcessMap> held = facade_->process_table();
        const ProcessMap& table = *held;
        auto it = table.find(process_index);
        // An unknown index is an error, while a known process without modules gives an empty list.
        // pybind11 turns std::out_of_range into IndexError.
        if (it == table.end())
            throw std::out_of_range("process_index " + std::to_string(process_index) +
                                    " not found");
        py::list out;
        for (const PmlModuleInfo& m : it->second.modules) out.append(module_dict(m));
        return out;
    }

    py::list filter_events(const py::object& filter_tree, int32_t tz_offset_seconds,
                           int32_t num_threads, const py::object& timeout, const py::object& cancel,
                           const py::object& deadline_arg) const {
        // Made before the tree is parsed, so a slow parse uses up part of the timeout and
        // conflicting arguments are refused before any other work.
        const Deadline deadline = deadline_of("filter", timeout, cancel, deadline_arg);
        std::unique_ptr<RawFilterNode> tree;
        if (!filter_tree.is_none())
            tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        // `tree` stays null when the filter is None, and the facade receives that null pointer.
        // The lambda refers to locals of this frame by reference, which works because stoppable()
        // does not return before the call is over.
        const std::vector<int64_t> matches = stoppable(deadline, [&](const Deadline* d) {
            return facade_->filter_events(tree.get(), tz_offset_seconds, num_threads, d);
        });
        py::list out(matches.size());
        for (size_t i = 0; i < matches.size(); ++i)
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                            checked(PyLong_FromLongLong(matches[i])));
        return out;
    }

    py::list filter_many(const py::list& trees, int32_t tz_offset_seconds,
                         const py::object& candidate, int32_t num_threads,
                         const py::object& timeout, const py::object& cancel,
                         const py::object& deadline_arg) const {
        const Deadline deadline = deadline_of("filter", timeout, cancel, deadline_arg);
        // All trees are parsed before the scan begins, so one malformed tree fails the whole call
        // and no partial result is returned. The order of `raw` is the order of the caller's list,
        // and index_lists keeps it for the result.
        std::vector<RawFilterNode> raw;
        raw.reserve(trees.size());
        for (const py::handle tree : trees) raw.push_back(parse_filter_tree(tree));
        std::unique_ptr<RawFilterNode> first;
        if (!candidate.is_none())
            first = std::make_unique<RawFilterNode>(parse_filter_tree(candidate));
        const std::vector<std::vector<int64_t>> matches =
            stoppable(deadline, [&](const Deadline* d) {
                return facade_->filter_many(raw, first.get(), tz_offset_seconds, num_threads, d);
            });
        return index_lists(matches);
    }

    // `groups`: (candidate or None, list of trees) pairs.
    py::list filter_groups(const py::list& groups, int32_t tz_offset_seconds, int32_t num_threads,
                           const py::object& timeout, const py::object& cancel,
                           const py::object& deadline_arg) const {
        const Deadline deadline = deadline_of("filter", timeout, cancel, deadline_arg);
        // The candidates live apart from the groups, which point at them.
        std::vector<std::unique_ptr<RawFilterNode>> candidates;
        std::vector<FilterGroup> raw(groups.size());
        for (size_t g = 0; g < raw.size(); ++g) {
            const py::handle group = groups[g];
            // A str also counts as a sequence, so without its own test a two-character text such
            // as "ab" would pass as a pair and fail later with a less helpful message.
            if (!py::isinstance<py::sequence>(group) || py::isinstance<py::str>(group) ||
                py::len(group) != 2)
                throw py::type_error("filter_groups: each group is a (candidate, trees) pair");
            const py::object candidate = group[py::int_(0)];
            const py::object trees = group[py::int_(1)];
            if (!py::isinstance<py::list>(trees))
                throw py::type_error("filter_groups: a group's trees are a list");
            if (!candidate.is_none()) {
                // A pointer into a plain vector of nodes would break when the vector grows. Here
                // growth moves the unique_ptrs and leaves the nodes where they are, so the address
                // stored in the group on the next line stays valid.
                candidates.push_back(std::make_unique<RawFilterNode>(parse_filter_tree(candidate)));
                raw[g].candidate = candidates.back().get();
            }
            for (const py::handle tree : trees) raw[g].trees.push_back(parse_filter_tree(tree));
        }
        const std::vector<std::vector<std::vector<int64_t>>> matches =
            stoppable(deadline, [&](const Deadline* d) {
                // The groups are moved into the call, so `raw` must not be read afterwards. The
                // candidate trees are not moved: they stay in this frame, and the pointers inside
                // the groups hold until the call returns.
                return facade_->filter_groups(std::move(raw), tz_offset_seconds, num_threads, d);
            });
        py::list out(matches.size());
        for (size_t g = 0; g < matches.size(); ++g)
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(g),
                            index_lists(matches[g]).release().ptr());
        return out;
    }

    // `columns`: the names Python passes as select_fields.
    py::list read_events_batch(const py::list& indices, const py::list& columns,
                               int32_t tz_offset_seconds) const {
        // Both lists are copied to native vectors while the lock is held, because the read below
        // runs without it and may not look at Python lists.
        const std::vector<int64_t> idx = list_to_vector<int64_t>(indices);
        const std::vector<std::string> names = list_to_vector<std::string>(columns);
        EventBatch batch;
        {
            py::gil_scoped_release release;
            // Asks for details as name and value pairs, which column_value turns straight into a
            // dict. With details as text, the cells would take its string case and Python would
            // receive a str.
            batch = facade_->read_events_batch(idx, names, tz_offset_seconds, DetailForm::kPairs);
        }
        return batch_rows(batch);
    }

    // Like filter_events, as a compact buffer of int64 indices instead of a list.
    IndexBuffer filter_indices(const py::object& filter_tree, int32_t tz_offset_seconds,
                               int32_t num_threads, const py::object& timeout,
                               const py::object& cancel, int64_t start, int64_t stop,
                               const py::object& deadline_arg) const {
        const Deadline deadline = deadline_of("filter", timeout, cancel, deadline_arg);
        std::unique_ptr<RawFilterNode> tree;
        if (!filter_tree.is_none())
            tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        // The vector of matches is moved into shared storage and then into the IndexBuffer, so the
        // indices are not copied between the scan and Python. No Python int is made for them
        // either, which is the gain over filter_events on large results.
        auto matches =
            std::make_shared<std::vector<int64_t>>(stoppable(deadline, [&](const Deadline* d) {
                return facade_->filter_range(tree.get(), tz_offset_seconds, start,
                                             stop < 0 ? std::numeric_limits<int64_t>::max() : stop,
                                             num_threads, d);
            }));
        return IndexBuffer{std::move(matches)};
    }

    // A stream of record batches of `columns` over the chosen events: positions `start` to
    // `stop` of `indices` (an IndexBuffer or a sequence of ints), else the events from `start`
    // to `stop`. `shown`: True for every column as rows show it, or the names of such columns.
    py::object arrow_stream(const py::list& columns, int32_t tz_offset_seconds,
                            const py::object& indices, int64_t start, int64_t stop,
                            int32_t num_threads, int64_t batch_size, const py::object& shown,
                            const py::object& watch, const py::list& dictionary,
                            const py::object& deadline_arg) const {
        if (batch_size < 1) throw py::value_error("batch_size must be at least 1");
        const std::vector<std::string> names = list_to_vector<std::string>(columns);
        Selection selection = selection_of(indices, start, stop);
        ColumnarOptions options;
        options.tz_offset_seconds = tz_offset_seconds;
        options.num_threads = num_threads;
        options.batch_size = batch_size;
        // Kept as a shared pointer, since the stream outlives this call and may report to the
        // watch after the caller has dropped its own reference.
        if (!watch.is_none()) options.watch = watch.cast<std::shared_ptr<StreamWatch>>();
        options.dictionary_columns = list_to_vector<std::string>(dictionary);
        if (!deadline_arg.is_none())
            options.deadline = deadline_arg.cast<const Deadline&>().named("read");
        // A bool sets the form for all columns at once; anything else must be a sequence of names
        // and leaves `form` at its default. The bool has to be tested first because it cannot be
        // converted to a list of names.
        if (PyBool_Check(shown.ptr())) {
            options.form = shown.ptr() == Py_True ? ColumnForm::kShown : ColumnForm::kTyped;
        } else {
            options.shown_columns = shown.cast<std::vector<std::string>>();
        }
        // The unique_ptr owns the struct until the capsule does. If opening or guarding the stream
        // throws, the struct is freed on the way out. The null `release` marks it as holding no
        // live stream until open_columnar_stream fills it.
        auto stream = std::make_unique<ArrowArrayStream>();
        stream->release = nullptr;
        // Taken once, so that the stream and its guard work on the same log even if close() runs
        // in between.
        const std::shared_ptr<const PmlReader> log = facade_->reader();
        open_columnar_stream(facade_, log, names, std::move(selection), options, stream.get());
        guard_stream(log, stream.get(), options.watch);
        PyObject* capsule =
            PyCapsule_New(stream.get(), "arrow_array_stream", release_stream_capsule);
        // Without a capsule its destructor will not run, so the stream has to be ended here; the
        // unique_ptr then frees the struct. Leaving out the release call would leak whatever the
        // opened stream holds.
        if (!capsule) {
            stream->release(stream.get());
            throw py::error_already_set();
        }
        // The capsule's destructor now deletes the struct, so the unique_ptr must let go of it;
        // otherwise it would be freed at the end of this scope and the capsule would point at
        // freed memory.
        stream.release();
        return py::reinterpret_steal<py::object>(capsule);
    }

    // Each worker thread keeps a count per bucket.
    static constexpr int32_t kMaxBuckets = 1 << 20;

    // How the chosen events (as arrow_stream chooses them) spread over time.
    py::dict time_histogram(int32_t buckets, const py::object& indices, int64_t start, int64_t stop,
                            int32_t num_threads, const py::object& timeout,
                            const py::object& cancel, const py::object& deadline_arg) const {
        if (buckets < 1 || buckets > kMaxBuckets)
            throw py::value_error("buckets must be between 1 and " + std::to_string(kMaxBuckets));
        const Deadline deadline = deadline_of("histogram", timeout, cancel, deadline_arg);
        const Selection selection = selection_of(indices, start, stop);
        const std::shared_ptr<const PmlReader> log = facade_->reader();
        TimeHistogram h;
        // Sized in advance for the case without a log: after a close the reader is null, and the
        // caller still gets the requested number of buckets, all zero. With a log, the whole
        // struct is replaced by the result of the scan.
        h.counts.assign(static_cast<size_t>(buckets), 0);
        if (log) {
            h = stoppable(deadline, [&](const Deadline* d) {
                return guarded_read(*log, [&] {
                    // The leading :: is needed because the member function of the same name hides
                    // the free one inside this class; the unqualified name would find the member
                    // and not compile with these arguments.
                    return ::time_histogram(*log, selection, buckets, num_threads, d);
                });
            });
        }
        py::dict out;
        out["dated"] = h.dated;
        out["low"] = h.low;
        out["high"] = h.high;
        out["width"] = h.width;
        out["counts"] = h.counts;
        return out;
    }

    // The first Process Exit event of each process that has one.
    py::list process_exits(int32_t num_threads, const py::object& timeout, const py::object& cancel,
                           const py::object& deadline_arg) const {
        const Deadline deadline = deadline_of("process exits", timeout, cancel, deadline_arg);
        const std::shared_ptr<const PmlReader> log = facade_->reader();
        std::vector<ProcessExit> exits;
        // Without a log there is nothing to scan and the result is an empty list, not an error.
        // The guard sits inside stoppable(), so it too runs with the interpreter lock released.
        if (log) {
            exits = stoppable(deadline, [&](const Deadline* d) {
                return guarded_read(*log, [&] { return ::process_exits(*log, num_threads, d); });
            });
        }
        py::list out;
        for (const ProcessExit& e : exits) {
            py::dict d;
            d["process_index"] = py::int_(e.process_index);
            d["event_index"] = py::int_(e.event_index);
            d["time"] = py::int_(e.time);
            // An exit status of 0 is a real value, so the absent one is told by `has_status` and
            // shown as None. The cast to py::object gives both sides of the conditional a common
            // type.
            d["exit_status"] = e.has_status ? py::object(py::int_(e.exit_status)) : py::none();
            out.append(d);
        }
        return out;
    }

    // The rows of the chosen events (as arrow_stream chooses them) as chunks of CSV or
    // JSON-lines text.
    std::unique_ptr<TextChunkIterator> text_chunks(const py::list& columns,
                                                   int32_t tz_offset_seconds,
                                                   const py::object& indices, int64_t start,
                                                   int64_t stop, int32_t num_threads,
                                                   int64_t batch_size, const std::string& format,
                                                   const py::object& deadline_arg) const {
        if (batch_size < 1) throw py::value_error("batch_size must be at least 1");
        // Checked here so that a misspelt format raises at the call; further down, whatever is not
        // "csv" is treated as JSON lines.
        if (format != "csv" && format != "jsonl")
            throw py::value_error("format must be 'csv' or 'jsonl', not '" + format + "'");
        ColumnarOptions options;
        options.tz_offset_seconds = tz_offset_seconds;
        options.num_threads = num_threads;
        options.batch_size = batch_size;
        // Stays empty when no Deadline is given, and next() then passes a null pointer: such an
        // iterator has no time limit and no signal check during its waits. The signals are added
        // here once, not per chunk.
        std::optional<Deadline> deadline;
        if (!deadline_arg.is_none())
            deadline = with_signals(deadline_arg.cast<const Deadline&>().named("read"));
        // The same log goes to the chunks and to the iterator, whose next() needs it for
        // guarded_read.
        const std::shared_ptr<const PmlReader> log = facade_->reader();
        return std::make_unique<TextChunkIterator>(
            std::make_unique<TextChunks>(
                facade_, log, list_to_vector<std::string>(columns),
                selection_of(indices, start, stop), options,
                format == "csv" ? TextFormat::kCsv : TextFormat::kJsonLines),
            log, std::move(deadline));
    }

  private:
    py::list process_list(int32_t tz_offset_seconds, bool raw) const {
        // `sorted` holds pointers into this map, so the shared pointer must live until the last
        // dict is made.
        const std::shared_ptr<const ProcessMap> held = facade_->process_table();
        const ProcessMap& table = *held;
        std::vector<const PmlProcessInfo*> sorted;
        sorted.reserve(table.size());
        for (const auto& kv : table) sorted.push_back(&kv.second);
        // Orders the processes by index, so the result does not depend on the order in which the
        // map happens to iterate and repeated calls list them alike. Sorting pointers avoids
        // copying the texts of each process.
        std::sort(sorted.begin(), sorted.end(),
                  [](const PmlProcessInfo* a, const PmlProcessInfo* b) {
                      return a->process_index < b->process_index;
                  });
        py::list out;
        for (const PmlProcessInfo* p : sorted) out.append(process_dict(*p, tz_offset_seconds, raw));
        return out;
    }

    // Shared so that a columnar stream keeps the facade (and its name tables) alive.
    std::shared_ptr<Vantrel> facade_;
};

// The helper types are registered before VantrelCore, because pybind11 writes a method's signature
// when it is defined and can name just the types it knows by then.
PYBIND11_MODULE(_pml_core, m) {
    m.doc() =
        "pybind11 binding of the Vantrel facade over Process Monitor logs.\n"
        "Provides PML file reading, filtering, and formatted event output.\n";
    // Exports a one-dimensional, read-only array: three indices are 24 bytes with a stride of 8.
    // The const_cast exists because buffer_info takes a non-const pointer; the final `true` marks
    // the buffer read-only, so consumers cannot write through it. A view keeps this object alive,
    // and with it the vector.
    py::class_<IndexBuffer>(m, "IndexBuffer", py::buffer_protocol(),
                            "Event indices (int64) of a filter, readable as a buffer.")
        .def_buffer([](IndexBuffer& b) {
            return py::buffer_info(const_cast<int64_t*>(b.indices->data()), sizeof(int64_t),
                                   py::format_descriptor<int64_t>::format(), 1,
                                   {static_cast<py::ssize_t>(b.indices->size())},
                                   {static_cast<py::ssize_t>(sizeof(int64_t))}, true);
        })
        .def("__len__", [](const IndexBuffer& b) { return b.indices->size(); });
    // Must be registered for set_error to work, since py::cast(kind) needs the Python enum. A
    // native_enum takes effect with finalize(), so new values go before that call.
    py::native_enum<ErrorKind>(m, "ErrorKind", "enum.Enum",
                               "The kind of failure an exception of the core reports, in its "
                               "attribute `kind`.")
        .value("CANNOT_OPEN", ErrorKind::kCannotOpen, "The file cannot be opened or mapped.")
        .value("NOT_A_LOG", ErrorKind::kNotALog, "The file is not a PML version 9 log.")
        .value("DAMAGED", ErrorKind::kDamaged,
               "The log's structure is damaged or incomplete; recover=True reads what it holds.")
        .value("BAD_FILTER", ErrorKind::kBadFilter, "The vocabulary refuses a filter.")
        .value("PATTERN", ErrorKind::kPattern,
               "A regular expression does not compile or ran out of its budget.")
        .value("UNREADABLE_EVENT", ErrorKind::kUnreadableEvent,
               "An event's record lies outside the file (attributes event_index and offset).")
        .value("FILE_CHANGED", ErrorKind::kFileChanged, "The file changed while it was read.")
        .value("STOPPED", ErrorKind::kStopped, "The call was cancelled.")
        .value("TIMED_OUT", ErrorKind::kTimedOut, "The call ran past its time limit.")
        .finalize();
    // The types only: translate_core_errors raises them with their kind.
    py::exception<CallStopped>(m, "Cancelled");
    // Derives from RuntimeError, so code that catches RuntimeError also catches a changed file.
    // The names of both exception types are looked up as texts by translate_core_errors and have
    // to change together with it.
    py::exception<FileChangedError>(m, "FileChanged", PyExc_RuntimeError);
    // Registered locally, so it serves the functions of this module and leaves other pybind11
    // extensions in the process alone. It is tried before the global translators.
    py::register_local_exception_translator(translate_core_errors);
    // cancel() merely sets the flag and returns at once, without waiting for the calls to stop. It
    // can run during a long call because such a call has released the interpreter lock.
    py::class_<CancelToken>(m, "CancelToken",
                            "Stops the calls it is passed to (cancel=...), from any thread.")
        .def(py::init<>())
        .def("cancel", [](CancelToken& t) { t.flag->store(true); })
        .def_property_readonly("cancelled", [](const CancelToken& t) { return t.flag->load(); });
    // The time starts when the object is constructed and not when a call first uses it, so one
    // made early has less left. The `call` name matters for check() used directly; the core's
    // calls replace it with their own through named().
    py::class_<Deadline>(
        m, "Deadline",
        "When a long call gives up: `timeout` seconds after the Deadline was made "
        "(TimeoutError, \"the <call> took longer than its time limit of N s\"), or once "
        "`cancel` (a CancelToken) is cancelled (Cancelled, \"the call was cancelled\"). The "
        "core's long calls (filter_events, filter_indices, time_histogram, arrow_stream, "
        "text_chunks) take it as deadline=, beside timeout= and cancel=, and look at it every "
        "POLL_SECONDS while they wait; one Deadline may serve several calls in turn.")
        .def(py::init([](const py::object& timeout, const py::object& cancel, std::string call) {
                 return Deadline(seconds_of(timeout), cancel_flag(cancel), std::move(call));
             }),
             py::arg("timeout") = py::none(), py::arg("cancel") = py::none(), py::kw_only(),
             py::arg("call") = "call", "`call` names what the time-limit message says took longer.")
        .def_property_readonly("timeout", &Deadline::limit, "The time limit in seconds, or None.")
        .def("remaining", &Deadline::remaining,
             "Seconds left before the time limit (0.0 once past it); None without a limit.")
        .def("check", &Deadline::check,
             "Raises Cancelled when the cancel token is set, else TimeoutError when the time "
             "limit has passed.");
    m.attr("POLL_SECONDS") = kPollSeconds;
    m.attr("MAX_FILTER_DEPTH") = kMaxFilterDepth;
    // The Python name TextChunks belongs to the iterator struct and not to the C++ class of that
    // name, which it wraps. It returns itself from __iter__, so it can be run through once; `rows`
    // and `unreadable` describe the state after the latest chunk and are read between steps.
    py::class_<TextChunkIterator>(m, "TextChunks", "Chunks of CSV or JSON-lines text (bytes).")
        .def("__iter__", [](TextChunkIterator& it) -> TextChunkIterator& { return it; })
        .def("__next__", &TextChunkIterator::next)
        .def_readonly("rows", &TextChunkIterator::rows, "Rows in the chunk last returned.")
        .def_property_readonly(
            "unreadable", [](const TextChunkIterator& it) { return it.chunks->unreadable(); },
            "Events so far whose record lies outside the file (rows of the index alone).")
        .def(
            "wait_ready",
            [](const TextChunkIterator& it, double seconds) {
                return wait_ready(*it.chunks, seconds);
            },
            py::arg("seconds"),
            "Waits up to `seconds` for the next chunk; True when __next__ will not wait.");
    // Held by shared_ptr because arrow_stream casts the Python object to one and stores it in its
    // options; with the default holder that cast would fail.
    py::class_<StreamWatch, std::shared_ptr<StreamWatch>>(
        m, "StreamWatch",
        "What the caller of arrow_stream learns while another consumer takes the batches.")
        .def(py::init<>())
        .def_property_readonly(
            "unreadable", &StreamWatch::unreadable,
            "Events whose record lies outside the file: their rows hold the index and nulls.")
        .def_property_readonly("failure", &StreamWatch::failure,
                               "The ErrorKind of the failure that ended the stream, or None.")
        .def("wait_ready", &wait_ready<StreamWatch>, py::arg("seconds"),
             "Waits up to `seconds` for the next batch of the stream opened last (or its end); "
             "True when the consumer will not wait for it.");
    // The defaults repeat conventions that the methods rely on: -1 for `stop` means the end, None
    // for `indices` means the log itself. The default list for `dictionary` is a single object
    // shared by all calls, which works since arrow_stream copies it and does not change it.
    // Arguments after kw_only() can be given by name alone, so their order may change without
    // breaking callers.
    py::class_<PyVantrel>(m, "VantrelCore")
        .def(py::init<const std::string&, bool>(), py::arg("file_path"), py::kw_only(),
             py::arg("recover") = false,
             "Opens a log. With `recover`, a capture that ended abruptly (its writer died) is "
             "read as far as it goes: see recovery().")
        .def("close", &PyVantrel::close)
        .def("recovery", &PyVantrel::recovery,
             "For a log opened with recover=True, what was read and what was lost: {events, "
             "header_events, walked (events found by walking the records, the offsets array "
             "being cut or missing), unread_bytes (of a record cut short), missing (tables "
             "missing or unusable: \"event offsets\", \"processes\", \"strings\", \"host "
             "names\", \"ports\")}; None otherwise.")
        .def("system_details", &PyVantrel::system_details)
        .def("processes", &PyVantrel::processes, py::arg("tz_offset_seconds"))
        .def("process_table", &PyVantrel::process_table,
             "The processes as processes() gives them, with start_time and end_time as the "
             "FILETIME ticks (100 ns since 1601, UTC) the log holds.")
        .def("process_modules", &PyVantrel::process_modules, py::arg("process_index"))
        .def_property_readonly("event_count", &PyVantrel::event_count)
        .def("filter_events", &PyVantrel::filter_events, py::arg("filter_tree"),
             py::arg("tz_offset_seconds"), py::arg("num_threads") = 0, py::kw_only(),
             py::arg("timeout") = py::none(), py::arg("cancel") = py::none(),
             py::arg("deadline") = py::none(),
             "Ascending indices of the events that pass `filter_tree`: {\"AND\": [...]}, "
             "{\"OR\": [...]}, {\"NOT\": node} or a rule [field, operator, value], nested at "
             "most MAX_FILTER_DEPTH deep. Comparable columns (numbers, times, durations, flags) "
             "take ==, !=, <=, >= (is, is_not, le, ge, ...), \"less_than\", \"more_than\", and "
             "\"in\" and "
             "\"not_in\" with a list of values. Text columns take \"regex\" and the literal "
             "relations, whole text ignoring case as Windows compares names: \"equals_text\", "
             "\"not_equals_text\", \"contains\", \"excludes\", \"begins_with\", "
             "\"ends_with\", and \"in\" and \"not_in\" with a list of texts. A rule on a "
             "column's typed number (transfer_length) never holds where the column has no "
             "value.")
        .def("filter_many", &PyVantrel::filter_many, py::arg("trees"),
             py::arg("tz_offset_seconds") = 0, py::kw_only(), py::arg("candidate") = py::none(),
             py::arg("num_threads") = 0, py::arg("timeout") = py::none(),
             py::arg("cancel") = py::none(), py::arg("deadline") = py::none(),
             "Per filter tree of `trees` (each as filter_events takes it), the ascending "
             "indices of the events that pass it, from one scan of the log: each event is "
             "tested against `candidate` (a tree, or None) first, and the trees are evaluated "
             "on the events that pass it, sharing the texts read from each event. Stops as "
             "filter_indices does.")
        .def("filter_groups", &PyVantrel::filter_groups, py::arg("groups"),
             py::arg("tz_offset_seconds") = 0, py::kw_only(), py::arg("num_threads") = 0,
             py::arg("timeout") = py::none(), py::arg("cancel") = py::none(),
             py::arg("deadline") = py::none(),
             "Per group of `groups`, (candidate, trees) pairs with a candidate tree or None "
             "for every event, per tree of the group the ascending indices of the events "
             "that pass the candidate and the tree, from one scan of the log: each event is "
             "read once, and every tree of every group shares the texts read from it. Stops "
             "as filter_indices does.")
        .def("read_events_batch", &PyVantrel::read_events_batch, py::arg("indices"),
             py::arg("select_fields"), py::arg("tz_offset_seconds"))
        .def("filter_indices", &PyVantrel::filter_indices, py::arg("filter_tree"),
             py::arg("tz_offset_seconds"), py::arg("num_threads") = 0, py::kw_only(),
             py::arg("timeout") = py::none(), py::arg("cancel") = py::none(), py::arg("start") = 0,
             py::arg("stop") = -1, py::arg("deadline") = py::none(),
             "The indices filter_events gives, as an IndexBuffer, of the events from `start` "
             "up to `stop` (-1: the end). Ctrl-C stops the scan (KeyboardInterrupt), so do "
             "`timeout` seconds (TimeoutError) and `cancel`, a CancelToken (Cancelled), or "
             "instead of both `deadline`, a Deadline.")
        .def("arrow_stream", &PyVantrel::arrow_stream, py::arg("columns"),
             py::arg("tz_offset_seconds"), py::kw_only(), py::arg("indices") = py::none(),
             py::arg("start") = 0, py::arg("stop") = -1, py::arg("num_threads") = 0,
             py::arg("batch_size") = 65536, py::arg("shown") = false, py::arg("watch") = py::none(),
             py::arg("dictionary") = py::list(), py::arg("deadline") = py::none(),
             "An Arrow C stream (PyCapsule \"arrow_array_stream\") of record batches of the "
             "columns over the chosen events: positions `start` to `stop` (-1: the end) of "
             "`indices`, or without them of the log. Typed values; `shown` (True, or a list of "
             "columns) gives columns as the texts rows show; the text columns named in "
             "`dictionary` come dictionary-encoded, a dictionary per batch. An event whose "
             "record lies outside the file gives its index and nulls, counted in `watch` "
             "(StreamWatch). With `deadline` (a Deadline), a batch waited for past it ends the "
             "stream with its message, and `watch` learns the kind.")
        .def("time_histogram", &PyVantrel::time_histogram, py::arg("buckets"), py::kw_only(),
             py::arg("indices") = py::none(), py::arg("start") = 0, py::arg("stop") = -1,
             py::arg("num_threads") = 0, py::arg("timeout") = py::none(),
             py::arg("cancel") = py::none(), py::arg("deadline") = py::none(),
             "Counts of the chosen events (as arrow_stream chooses them) in `buckets` equal "
             "spans of time: {dated, low, high, width, counts}, times in nanoseconds since 1970 "
             "(UTC). Bucket i holds the events at or after low + i * width and before the next; "
             "the last also holds `high`. Events without a time that fits (or outside the "
             "file) are not counted; `dated` counts the others. Stops like filter_indices.")
        .def("process_exits", &PyVantrel::process_exits, py::kw_only(), py::arg("num_threads") = 0,
             py::arg("timeout") = py::none(), py::arg("cancel") = py::none(),
             py::arg("deadline") = py::none(),
             "The first Process Exit event of each process that has one, by ascending process "
             "index: {process_index, event_index, time (FILETIME ticks), exit_status (None when "
             "the detail holds none)}. One pass over the event headers on all cores; stops like "
             "filter_indices.")
        .def("text_chunks", &PyVantrel::text_chunks, py::arg("columns"),
             py::arg("tz_offset_seconds"), py::kw_only(), py::arg("indices") = py::none(),
             py::arg("start") = 0, py::arg("stop") = -1, py::arg("num_threads") = 0,
             py::arg("batch_size") = 65536, py::arg("format") = "csv",
             py::arg("deadline") = py::none(),
             "The rows of the events arrow_stream would give, as chunks of text: \"csv\" (the "
             "cells rows show, no header) or \"jsonl\" (one JSON object per row). With "
             "`deadline` (a Deadline), waiting for a chunk stops as filter_indices does.");
    m.def(
        "build_info",
        [] {
            // Inside the lambda the name refers to the free function from the included header; the
            // Python function of the same name exists just as a text. A new dict is made per call,
            // so a caller may alter it freely.
            const BuildInfo info = build_info();
            py::dict out;
            out["compiler"] = info.compiler;
            out["pcre2"] = info.pcre2_version;
            out["pcre2_jit"] = info.pcre2_jit;
            out["pcre2_static"] = info.pcre2_static;
            out["simd"] = info.simd;
            return out;
        },
        "What this build of the extension is made of: compiler, PCRE2 version, whether PCRE2 "
        "has its JIT and whether its static archive is linked in (or its shared library), and "
        "the widest vector instruction set the compiler could use.");
    // Builds its tables anew on each call and hands over ownership, so changing the result does
    // not affect the core or other callers. Code that looks names up often should keep the dict
    // instead of calling again.
    m.def("vocabulary", &vocabulary,
          "The core's name tables: event_classes (names by class number), operations (by "
          "class number, names by operation number), sub_operations (by file-system operation "
          "number, {sub-operation: name}), results ({code: name}; the pending result's name is "
          "empty), categories (their names), operation_categories ({(class, operation): "
          "category}, before the detail refines them) and pattern_syntax (the bytes that make "
          "a filter text a regular expression rather than a plain text).");
    // The default for `rows` is an empty list, so a call with just a header gives the header line
    // alone, and with None as the header it gives an empty text.
    m.def("csv_text", &csv_text, py::arg("header"), py::arg("rows") = py::list(),
          "CSV text of a header line (none when `header` is None) and rows of plain values, "
          "as the core writes exported events: None is an empty cell, a str is itself and any "
          "other value its str(); a cell holding a comma, a quote or a line break is quoted "
          "(quotes doubled); a line of one empty cell is written as \"\"; a lone surrogate "
          "becomes U+FFFD.");
    m.def("column_schema", &column_schema,
          "Every column: name, type, label, aliases and what a filter rule may do with it "
          "(\"compare\", \"regex\" or \"none\").");
}
