// Test-only module: exposes the raw detail texts and the detail conversion so tests can prove the
// direct dict builder gives exactly what json.loads gives. Not part of the library's interface.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "py_convert.h"
#include "vantrel.h"

namespace py = pybind11;

namespace {

// The detail texts of the given events, as the decoders write them.
py::list detail_texts(const std::string& path, const std::vector<int64_t>& indices,
                      int32_t tz_offset_seconds) {
    const Vantrel facade(path);
    const EventBatch batch = facade.read_events_batch(indices, {"detail"}, tz_offset_seconds);
    py::list out;
    for (const EventRow& row : batch.rows) out.append(py::bytes(std::get<std::string>(row[1])));
    return out;
}

// The detail column's Python value for a given detail text.
py::object detail_value(const py::bytes& text) {
    pyconv::TextCache names;
    py::object loads;
    return pyconv::detail_object(std::string(text), names, loads);
}

}  // namespace

PYBIND11_MODULE(_pml_testing, m) {
    m.doc() = "Test hooks of the Vantrel extension; not part of its interface.\n";
    m.def("detail_texts", &detail_texts, py::arg("path"), py::arg("indices"),
          py::arg("tz_offset_seconds"));
    m.def("detail_value", &detail_value, py::arg("text"));
}
