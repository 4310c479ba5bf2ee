// Conversion of native texts and detail JSON into Python objects, shared by the extension and
// its test module.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

namespace pyconv {

namespace py = pybind11;

// Every native text reaches Python through here. Windows names may hold an unpaired UTF-16
// surrogate, which the reader writes as a three-byte sequence; "surrogatepass" turns it back into
// that same lone surrogate instead of failing the whole call.
inline py::str to_py_str(const std::string& s) {
    PyObject* o =
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

inline bool looks_like_json_object(const std::string& s) {
    return !s.empty() && s.front() == '{' && s.back() == '}';
}

// The detail column arrives as a JSON object text; hand it to Python as a dict, or as the plain
// text when the parser refuses it.
inline py::object detail_value(const std::string& text, const py::object& loads) {
    if (!looks_like_json_object(text)) return to_py_str(text);
    try {
        return loads(to_py_str(text));
    } catch (py::error_already_set&) {
        return to_py_str(text);
    }
}

// ---------------------------------------------------------------------------------------
// Detail dicts without a JSON round trip
// ---------------------------------------------------------------------------------------

// Reading position in a detail text.
struct JsonCursor {
    const char* p;
    const char* end;
};

inline void skip_json_space(JsonCursor& c) {
    while (c.p < c.end && (*c.p == ' ' || *c.p == '\t' || *c.p == '\n' || *c.p == '\r')) ++c.p;
}

inline bool take(JsonCursor& c, char ch) {
    if (c.p >= c.end || *c.p != ch) return false;
    ++c.p;
    return true;
}

// Four hex digits at c.p, as json.loads reads a \u escape; -1 when they are not.
inline int32_t hex4(const JsonCursor& c) {
    if (c.end - c.p < 4) return -1;
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        const char ch = c.p[k];
        int32_t d;
        if (ch >= '0' && ch <= '9') {
            d = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            d = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            d = ch - 'A' + 10;
        } else {
            return -1;
        }
        v = v * 16 + d;
    }
    return v;
}

// UTF-8 of a code point; surrogates get the three-byte form that "surrogatepass" decodes back.
inline void append_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A JSON string (c.p at its opening quote) unescaped into UTF-8 the way json.loads reads it:
// the escapes of the standard, a \u high surrogate joined with a directly following \u low
// surrogate, lone surrogates kept. False for anything json.loads would refuse.
inline bool read_json_string(JsonCursor& c, std::string& out) {
    out.clear();
    if (!take(c, '"')) return false;
    while (c.p < c.end) {
        const char* run = c.p;
        while (c.p < c.end && *c.p != '"' && *c.p != '\\' &&
               static_cast<unsigned char>(*c.p) >= 0x20)
            ++c.p;
        out.append(run, static_cast<size_t>(c.p - run));
        if (c.p >= c.end) return false;
        const char ch = *c.p++;
        if (ch == '"') return true;
        if (ch != '\\') return false;  // a raw control character
        if (c.p >= c.end) return false;
        const char esc = *c.p++;
        switch (esc) {
            case '"':
            case '\\':
            case '/':
                out.push_back(esc);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                int32_t cp = hex4(c);
                if (cp < 0) return false;
                c.p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && c.end - c.p >= 2 && c.p[0] == '\\' &&
                    c.p[1] == 'u') {
                    const JsonCursor next{c.p + 2, c.end};
                    const int32_t low = hex4(next);
                    if (low < 0) return false;
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + (((cp - 0xD800) << 10) | (low - 0xDC00));
                        c.p += 6;
                    }
                }
                append_code_point(out, static_cast<uint32_t>(cp));
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

// An integer json.loads reads as int and that fits 64 bits: -?(0|[1-9][0-9]*), at most 18
// digits, not followed by a fraction, an exponent or another digit.
inline PyObject* read_json_integer(JsonCursor& c) {
    const bool negative = take(c, '-');
    const char* digits = c.p;
    if (c.p >= c.end || *c.p < '0' || *c.p > '9') return nullptr;
    if (*c.p == '0') {
        ++c.p;
    } else {
        while (c.p < c.end && *c.p >= '0' && *c.p <= '9') ++c.p;
    }
    if (c.p < c.end && (*c.p == '.' || *c.p == 'e' || *c.p == 'E' || (*c.p >= '0' && *c.p <= '9')))
        return nullptr;
    if (c.p - digits > 18) return nullptr;
    int64_t v = 0;
    for (const char* d = digits; d < c.p; ++d) v = v * 10 + (*d - '0');
    return PyLong_FromLongLong(negative ? -v : v);
}

inline bool take_word(JsonCursor& c, const char* word, size_t n) {
    if (static_cast<size_t>(c.end - c.p) < n || std::memcmp(c.p, word, n) != 0) return false;
    c.p += n;
    return true;
}

inline PyObject* decoded(const std::string& utf8) {
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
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

    std::string scratch;  // unescaped text of the string being read

  private:
    std::unordered_map<std::string, PyObject*> objects_;
};

// A member value: string, integer, true, false or null.
inline PyObject* read_json_value(JsonCursor& c, std::string& scratch) {
    if (c.p >= c.end) return nullptr;
    switch (*c.p) {
        case '"':
            return read_json_string(c, scratch) ? decoded(scratch) : nullptr;
        case 't':
            return take_word(c, "true", 4) ? Py_NewRef(Py_True) : nullptr;
        case 'f':
            return take_word(c, "false", 5) ? Py_NewRef(Py_False) : nullptr;
        case 'n':
            return take_word(c, "null", 4) ? Py_NewRef(Py_None) : nullptr;
        default:
            return read_json_integer(c);
    }
}

// A detail text parsed straight into the dict json.loads would give, for the texts the
// decoders write: one object whose members are strings, integers, true, false or null (a
// repeated name keeps its first place and its last value, as in json.loads). Anything else
// returns null with no Python error set, and the caller takes the json.loads path.
inline PyObject* parse_detail_object(const std::string& text, TextCache& names) {
    JsonCursor c{text.data(), text.data() + text.size()};
    skip_json_space(c);
    if (!take(c, '{')) return nullptr;
    PyObject* dict = PyDict_New();
    if (!dict) {
        PyErr_Clear();
        return nullptr;
    }
    std::string& scratch = names.scratch;
    skip_json_space(c);
    bool ok = take(c, '}');
    while (!ok) {
        skip_json_space(c);
        if (!read_json_string(c, scratch)) break;
        PyObject* key = names.get(scratch);
        if (!key) break;
        skip_json_space(c);
        if (!take(c, ':')) {
            Py_DECREF(key);
            break;
        }
        skip_json_space(c);
        PyObject* value = read_json_value(c, scratch);
        const int rc = value ? PyDict_SetItem(dict, key, value) : -1;
        Py_DECREF(key);
        Py_XDECREF(value);
        if (rc != 0) break;
        skip_json_space(c);
        if (take(c, ',')) continue;
        if (!take(c, '}')) break;
        ok = true;
    }
    if (ok) {
        skip_json_space(c);
        if (c.p == c.end) return dict;
    }
    Py_DECREF(dict);
    PyErr_Clear();
    return nullptr;
}

// The detail column as Python sees it: a dict built directly when the text is one the fast
// reader knows, otherwise exactly what detail_value gives.
inline py::object detail_object(const std::string& text, TextCache& names, py::object& loads) {
    if (looks_like_json_object(text)) {
        if (PyObject* fast = parse_detail_object(text, names))
            return py::reinterpret_steal<py::object>(fast);
    }
    if (!loads) loads = py::module_::import("json").attr("loads");
    return detail_value(text, loads);
}

}  // namespace pyconv
