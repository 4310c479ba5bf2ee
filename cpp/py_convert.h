// Conversion of native texts and detail members into Python objects, shared by the extension
// and its test module.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "pml_detail_common.h"

namespace pyconv {

namespace py = pybind11;

// A new reference to the str of `utf8`, or null with the error set. Windows names may hold an
// unpaired UTF-16 surrogate, which the reader writes as a three-byte sequence; "surrogatepass"
// turns it back into that same lone surrogate instead of failing the whole call.
inline PyObject* decoded(const std::string& utf8) {
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
}

// Every native text reaches Python through here.
inline py::str to_py_str(const std::string& s) {
    PyObject* o = decoded(s);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// Python objects reused across one batch: member names of details, and the values of columns
// whose texts repeat from row to row. Holds one reference to each.
class TextCache {
  public:
    TextCache() = default;
    TextCache(const TextCache&) = delete;
    TextCache& operator=(const TextCache&) = delete;
    TextCache(TextCache&& other) noexcept : objects_(std::move(other.objects_)) {
        other.objects_.clear();
    }
    ~TextCache() {
        for (auto& kv : objects_) Py_DECREF(kv.second);
    }

    // A new reference to the str of `utf8`; null with the decoding error set.
    PyObject* get(const std::string& utf8) {
        auto it = objects_.find(utf8);
        if (it != objects_.end()) {
            Py_INCREF(it->second);
            return it->second;
        }
        PyObject* o = decoded(utf8);
        if (!o) return nullptr;
        objects_.emplace(utf8, o);
        Py_INCREF(o);
        return o;
    }

  private:
    std::unordered_map<std::string, PyObject*> objects_;
};

// A detail's members as a dict: texts as str, numbers as int. A repeated key keeps its first
// place and takes its last value, as a JSON object read by json.loads does. A new reference, or
// null with the error set.
inline PyObject* detail_dict(const std::vector<DetailPair>& pairs, TextCache& names) {
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (const DetailPair& pair : pairs) {
        PyObject* key = names.get(pair.key);
        PyObject* value = !key             ? nullptr
                          : pair.is_number ? PyLong_FromUnsignedLongLong(pair.number)
                                           : decoded(pair.text);
        const int rc = value ? PyDict_SetItem(dict, key, value) : -1;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (rc != 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

}  // namespace pyconv
