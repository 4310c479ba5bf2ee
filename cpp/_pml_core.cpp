// Python binding of the facade: the module _pml_core and its class VantrelCore.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pml_format.h"
#include "vantrel.h"

namespace py = pybind11;

namespace {

// Every native text reaches Python through here. Windows names may hold an unpaired UTF-16
// surrogate, which the reader writes as a three-byte sequence; "surrogatepass" turns it back into
// that same lone surrogate instead of failing the whole call.
py::str to_py_str(const std::string& s) {
    PyObject* o =
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

py::dict process_dict(const PmlProcessInfo& p, int32_t tz_offset_seconds) {
    py::dict d;
    d["process_index"] = py::int_(p.process_index);
    d["pid"] = py::int_(p.process_id);
    d["parent_pid"] = py::int_(p.parent_process_id);
    d["parent_process_index"] = py::int_(p.parent_process_index);
    d["authentication_id"] = py::int_(p.authentication_id);
    d["session"] = py::int_(p.session_number);
    d["start_time"] = to_py_str(pml_fmt::format_timestamp(p.start_time, tz_offset_seconds));
    d["end_time"] = to_py_str(pml_fmt::format_timestamp(p.end_time, tz_offset_seconds));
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

bool looks_like_json_object(const std::string& s) {
    return !s.empty() && s.front() == '{' && s.back() == '}';
}

// The detail column arrives as a JSON object text; hand it to Python as a dict, or as the plain
// text when the parser refuses it.
py::object detail_value(const std::string& text, const py::object& loads) {
    if (!looks_like_json_object(text)) return to_py_str(text);
    try {
        return loads(to_py_str(text));
    } catch (py::error_already_set&) {
        return to_py_str(text);
    }
}

py::object output_value(const std::string& name, const OutputValue& v, const py::object& loads) {
    switch (v.index()) {
        case 0: {
            const std::string& text = std::get<std::string>(v);
            return name == "detail" ? detail_value(text, loads) : py::object(to_py_str(text));
        }
        case 1:
            return py::int_(std::get<int64_t>(v));
        case 2:
            return py::bool_(std::get<bool>(v));
        default: {
            py::list frames;
            for (uint64_t f : std::get<std::vector<uint64_t>>(v)) frames.append(py::int_(f));
            return std::move(frames);
        }
    }
}

template <typename T>
std::vector<T> list_to_vector(const py::list& items) {
    std::vector<T> out;
    out.reserve(items.size());
    for (const py::handle item : items) out.push_back(py::cast<T>(item));
    return out;
}

}  // namespace

class PyVantrel {
  public:
    explicit PyVantrel(const std::string& file_path)
        : reader_(std::make_unique<Vantrel>(file_path)) {}

    void close() {
        if (reader_) reader_->close();
    }

    uint32_t event_count() const { return reader_->event_count(); }

    py::dict system_details() const {
        py::dict d;
        for (const auto& kv : reader_->system_details())
            d[to_py_str(kv.first)] = to_py_str(kv.second);
        return d;
    }

    py::list processes(int32_t tz_offset_seconds) const {
        const ProcessMap& table = reader_->process_table();
        std::vector<const PmlProcessInfo*> sorted;
        sorted.reserve(table.size());
        for (const auto& kv : table) sorted.push_back(&kv.second);
        std::sort(sorted.begin(), sorted.end(),
                  [](const PmlProcessInfo* a, const PmlProcessInfo* b) {
                      return a->process_index < b->process_index;
                  });
        py::list out;
        for (const PmlProcessInfo* p : sorted) out.append(process_dict(*p, tz_offset_seconds));
        return out;
    }

    py::list process_modules(uint32_t process_index) const {
        const ProcessMap& table = reader_->process_table();
        auto it = table.find(process_index);
        if (it == table.end())
            throw std::out_of_range("process_index " + std::to_string(process_index) +
                                    " not found");
        py::list out;
        for (const PmlModuleInfo& m : it->second.modules) out.append(module_dict(m));
        return out;
    }

    py::list read_events_batch(const py::list& indices, const py::list& select_fields,
                               int32_t tz_offset_seconds) const {
        const std::vector<int64_t> idx = list_to_vector<int64_t>(indices);
        const std::vector<std::string> fields = list_to_vector<std::string>(select_fields);
        const std::vector<EventOutput> rows =
            reader_->read_events_batch(idx, fields, tz_offset_seconds);
        const py::object loads = py::module_::import("json").attr("loads");
        py::list out;
        for (const EventOutput& row : rows) {
            py::dict d;
            for (const auto& [name, value] : row)
                d[to_py_str(name)] = output_value(name, value, loads);
            out.append(std::move(d));
        }
        return out;
    }

  private:
    std::unique_ptr<Vantrel> reader_;
};

PYBIND11_MODULE(_pml_core, m) {
    m.doc() =
        "pybind11 binding of the Vantrel facade over Process Monitor logs.\n"
        "Provides PML file reading, filtering, and formatted event output.\n";
    py::class_<PyVantrel>(m, "VantrelCore")
        .def(py::init<const std::string&>(), py::arg("file_path"))
        .def("close", &PyVantrel::close)
        .def("system_details", &PyVantrel::system_details)
        .def("processes", &PyVantrel::processes, py::arg("tz_offset_seconds"))
        .def("process_modules", &PyVantrel::process_modules, py::arg("process_index"))
        .def_property_readonly("event_count", &PyVantrel::event_count)
        .def("read_events_batch", &PyVantrel::read_events_batch, py::arg("indices"),
             py::arg("select_fields"), py::arg("tz_offset_seconds"));
}
