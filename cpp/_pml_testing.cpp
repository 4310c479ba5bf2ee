// Test-only module, built for the test suite and never installed with the package: the detail
// texts exactly as the JSON rendering writes them, so that tests can check the dicts that the
// extension builds from detail members against json.loads of those texts.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <variant>
#include <vector>

#include "vantrel.h"

namespace py = pybind11;

namespace {

// The detail texts of the given events, as bytes.
py::list detail_texts(const std::string& path, const std::vector<int64_t>& indices,
                      int32_t tz_offset_seconds) {
    const Vantrel facade(path);
    const EventBatch batch = facade.read_events_batch(indices, {"detail"}, tz_offset_seconds);
    py::list out;
    for (const EventRow& row : batch.rows) out.append(py::bytes(std::get<std::string>(row[1])));
    return out;
}

}  // namespace

PYBIND11_MODULE(_pml_testing, m) {
    m.doc() = "Test hooks of the Vantrel extension; not part of its interface.\n";
    m.def("detail_texts", &detail_texts, py::arg("path"), py::arg("indices"),
          py::arg("tz_offset_seconds"));
}
