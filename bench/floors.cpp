// Hardware floors for the benchmarks: the least work each measured operation must do, written as
// plain loops over the same mapping with the same compiler flags as the extension.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pml_detail.h"
#include "pml_event.h"
#include "pml_utils.h"

namespace py = pybind11;

namespace {

constexpr int64_t kPrefetchDistance = 16;

struct Mapping {
    const uint8_t* data = nullptr;
    int64_t size = 0;
    int fd = -1;
};

Mapping map_file(const std::string& path) {
    Mapping m;
    m.fd = ::open(path.c_str(), O_RDONLY);
    if (m.fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat st;
    ::fstat(m.fd, &st);
    m.size = st.st_size;
    void* p = ::mmap(nullptr, static_cast<size_t>(m.size), PROT_READ, MAP_PRIVATE, m.fd, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    m.data = static_cast<const uint8_t*>(p);
    return m;
}

void unmap_file(Mapping& m) {
    if (m.data) ::munmap(const_cast<uint8_t*>(m.data), static_cast<size_t>(m.size));
    if (m.fd >= 0) ::close(m.fd);
    m = Mapping{};
}

std::vector<int64_t> decode_offsets(const Mapping& m) {
    const uint32_t n = rd_u32(m.data + 0x234);
    const uint8_t* p = m.data + rd_u64(m.data + 0x248);
    std::vector<int64_t> out;
    out.reserve(n);
    advise_huge_pages(out.data(), static_cast<int64_t>(n) * 8);
    out.resize(n);
    for (uint32_t i = 0; i < n; ++i, p += 5)
        out[i] = static_cast<int64_t>(rd_u32(p)) + (static_cast<int64_t>(p[4] & 1) << 32);
    return out;
}

// Open, map, decode the offsets array into a fresh buffer (on huge pages, as the reader's), unmap.
uint64_t open_floor(const std::string& path) {
    py::gil_scoped_release nogil;
    Mapping m = map_file(path);
    const std::vector<int64_t> offsets = decode_offsets(m);
    unmap_file(m);
    return offsets.size();
}

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool contains_folded(const std::string& hay, const std::string& needle_lower) {
    if (needle_lower.empty()) return true;
    if (hay.size() < needle_lower.size()) return false;
    const size_t last = hay.size() - needle_lower.size();
    for (size_t i = 0; i <= last; ++i) {
        if (fold(hay[i]) != needle_lower[0]) continue;
        size_t k = 1;
        while (k < needle_lower.size() && fold(hay[i + k]) == needle_lower[k]) ++k;
        if (k == needle_lower.size()) return true;
    }
    return false;
}

// ASCII needle searched case-insensitively directly on UTF-16LE units.
bool contains_utf16_folded(const uint8_t* units, int32_t count, const std::string& needle_lower) {
    const int32_t n = static_cast<int32_t>(needle_lower.size());
    for (int32_t i = 0; i + n <= count; ++i) {
        int32_t k = 0;
        while (k < n) {
            const uint16_t u = rd_u16(units + 2 * (i + k));
            if (u > 0x7F || fold(static_cast<char>(u)) != needle_lower[k]) break;
            ++k;
        }
        if (k == n) return true;
    }
    return false;
}

struct PathRef {
    const uint8_t* text = nullptr;
    int32_t count = 0;
    bool ascii = false;
};

// Where the path of a file-system or registry event lies (other classes: none).
PathRef locate_path(const uint8_t* buf, int64_t buf_len, int64_t off, int32_t p) {
    PathRef r;
    using namespace pml_event;
    const uint32_t cls = rd_u32(buf + off + kEventClassAt);
    const uint16_t op = rd_u16(buf + off + kOperationAt);
    const uint32_t dsz = rd_u32(buf + off + kDetailsSizeAt);
    const int64_t d = detail_offset(off, rd_u16(buf + off + kStackDepthAt), p);
    if (dsz == 0 || d < 0 || d + dsz > buf_len) return r;
    int64_t info_pos, text_pos;
    if (cls == kClassFileSystem) {
        info_pos = fs_path_info_at(p);
        text_pos = fs_path_at(p);
    } else if (cls == kClassRegistry) {
        info_pos = 0;
        text_pos = kRegistryKeyAt + registry_skip_bytes(op);
    } else {
        return r;
    }
    if (info_pos + 2 > dsz) return r;
    const uint16_t info = rd_u16(buf + d + info_pos);
    r.count = info & 0x7FFF;
    r.ascii = (info & 0x8000) != 0;
    const int64_t bytes = r.ascii ? r.count : 2 * r.count;
    if (text_pos + bytes > dsz) return PathRef{};
    r.text = buf + d + text_pos;
    return r;
}

void path_to_utf8(const PathRef& r, std::string& out) {
    out.clear();
    if (!r.text) return;
    if (r.ascii) {
        out.append(reinterpret_cast<const char*>(r.text), static_cast<size_t>(r.count));
    } else {
        append_utf16le_as_utf8(out, r.text, r.count);
    }
}

struct Regex {
    pcre2_code* code = nullptr;
    explicit Regex(const std::string& pattern) {
        int err = 0;
        PCRE2_SIZE at = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &err, &at, nullptr);
        if (!code) throw std::runtime_error("bad pattern");
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    }
    ~Regex() { pcre2_code_free(code); }
};

class LogView {
  public:
    explicit LogView(const std::string& path)
        : map_(map_file(path)), offsets_(decode_offsets(map_)) {
        pvoid_ = rd_u32(map_.data + 0x008) != 0 ? 8 : 4;
    }
    ~LogView() { unmap_file(map_); }

    // Reads the header fields a header-only filter needs and applies the same test.
    uint64_t header_scan(uint32_t event_class, uint16_t operation, py::bytes mask_bytes,
                         int threads) {
        const std::string mask = mask_bytes;
        return parallel(threads, [&](int64_t lo, int64_t hi) {
            uint64_t hits = 0;
            for (int64_t i = lo; i < hi; ++i) {
                prefetch(i + kPrefetchDistance, hi);
                const int64_t off = offsets_[i];
                if (!pml_event::header_fits(off, map_.size)) continue;
                const uint8_t* e = map_.data + off;
                const uint32_t proc = rd_u32(e + pml_event::kProcessIndexAt);
                if (rd_u32(e + pml_event::kEventClassAt) == event_class &&
                    rd_u16(e + pml_event::kOperationAt) == operation && proc < mask.size() &&
                    mask[proc])
                    ++hits;
            }
            return hits;
        });
    }

    uint64_t path_substring_scan(const std::string& needle, int threads) {
        const std::string lower = lowered(needle);
        return parallel(threads, [&](int64_t lo, int64_t hi) {
            std::string text;
            uint64_t hits = 0;
            for (int64_t i = lo; i < hi; ++i) {
                prefetch_detail(i, hi);
                if (!valid(i)) continue;
                path_to_utf8(locate_path(map_.data, map_.size, offsets_[i], pvoid_), text);
                hits += contains_folded(text, lower);
            }
            return hits;
        });
    }

    uint64_t path_utf16_scan(const std::string& needle, int threads) {
        const std::string lower = lowered(needle);
        return parallel(threads, [&](int64_t lo, int64_t hi) {
            uint64_t hits = 0;
            for (int64_t i = lo; i < hi; ++i) {
                prefetch_detail(i, hi);
                if (!valid(i)) continue;
                const PathRef r = locate_path(map_.data, map_.size, offsets_[i], pvoid_);
                if (!r.text) continue;
                if (r.ascii) {
                    hits += contains_folded(
                        std::string(reinterpret_cast<const char*>(r.text), r.count), lower);
                } else {
                    hits += contains_utf16_folded(r.text, r.count, lower);
                }
            }
            return hits;
        });
    }

    uint64_t path_regex_scan(const std::string& pattern, int threads) {
        Regex re(pattern);
        return parallel(threads, [&](int64_t lo, int64_t hi) {
            pcre2_match_data* md = pcre2_match_data_create_from_pattern(re.code, nullptr);
            std::string text;
            uint64_t hits = 0;
            for (int64_t i = lo; i < hi; ++i) {
                prefetch_detail(i, hi);
                if (!valid(i)) continue;
                path_to_utf8(locate_path(map_.data, map_.size, offsets_[i], pvoid_), text);
                hits += pcre2_match(re.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                    0, 0, md, nullptr) >= 0;
            }
            pcre2_match_data_free(md);
            return hits;
        });
    }

    // Builds every event's detail text once, matching nothing.
    uint64_t detail_build_scan(int threads) {
        return parallel(threads, [&](int64_t lo, int64_t hi) {
            uint64_t bytes = 0;
            std::string text;
            for (int64_t i = lo; i < hi; ++i) {
                prefetch_detail(i, hi);
                if (!valid(i)) continue;
                detail_json_into(text, map_.data, map_.size, offsets_[i], pvoid_, 0);
                bytes += text.size();
            }
            return bytes;
        });
    }

  private:
    // Requests the header of event i early: the scans wait on memory, not on arithmetic.
    void prefetch(int64_t i, int64_t hi) const {
        if (i >= hi || !valid(i)) return;
        __builtin_prefetch(map_.data + offsets_[i]);
        __builtin_prefetch(map_.data + offsets_[i] + pml_event::kHeaderSize - 1);
    }

    // Also requests the detail block of event i, whose header was requested earlier.
    void prefetch_detail(int64_t i, int64_t hi) const {
        prefetch(i + kPrefetchDistance, hi);
        const int64_t near = i + kPrefetchDistance / 2;
        if (near >= hi || !valid(near)) return;
        const int64_t d = pml_event::detail_offset(
            offsets_[near], rd_u16(map_.data + offsets_[near] + pml_event::kStackDepthAt), pvoid_);
        if (d + 128 > map_.size) return;
        __builtin_prefetch(map_.data + d);
        __builtin_prefetch(map_.data + d + 64);
        __builtin_prefetch(map_.data + d + 127);
    }

    bool valid(int64_t i) const { return pml_event::header_fits(offsets_[i], map_.size); }

    static std::string lowered(const std::string& s) {
        std::string out = s;
        for (char& c : out) c = fold(c);
        return out;
    }

    template <typename Fn>
    uint64_t parallel(int threads, Fn fn) {
        py::gil_scoped_release nogil;
        const int64_t n = static_cast<int64_t>(offsets_.size());
        threads = std::max(1, threads);
        if (threads == 1) return fn(0, n);
        std::vector<uint64_t> partial(threads, 0);
        std::vector<std::thread> pool;
        const int64_t chunk = n / threads;
        for (int t = 0; t < threads; ++t) {
            const int64_t lo = t * chunk;
            const int64_t hi = t == threads - 1 ? n : lo + chunk;
            pool.emplace_back([&, t, lo, hi] { partial[t] = fn(lo, hi); });
        }
        for (auto& th : pool) th.join();
        uint64_t total = 0;
        for (uint64_t v : partial) total += v;
        return total;
    }

    Mapping map_;
    std::vector<int64_t> offsets_;
    int32_t pvoid_ = 8;
};

// Rows copied out of Python once, so the timed part only builds Python objects.
struct ReadyValue {
    std::variant<std::string, int64_t, bool, std::vector<uint64_t>,
                 std::vector<std::pair<std::string, std::string>>>
        v;
};
using ReadyRow = std::vector<std::pair<std::string, ReadyValue>>;

class ReadyRows {
  public:
    explicit ReadyRows(const py::list& rows) {
        for (const py::handle row : rows) {
            ReadyRow out;
            for (const auto& kv : py::reinterpret_borrow<py::dict>(row)) {
                out.emplace_back(py::cast<std::string>(kv.first), to_ready(kv.second));
            }
            rows_.push_back(std::move(out));
        }
    }

    // The same list of dicts, built with the C API from native values.
    py::list build() const {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows_.size()));
        for (size_t r = 0; r < rows_.size(); ++r) {
            PyObject* d = PyDict_New();
            for (const auto& [key, value] : rows_[r]) {
                PyObject* k =
                    PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
                PyObject* v = to_python(value);
                PyDict_SetItem(d, k, v);
                Py_DECREF(k);
                Py_DECREF(v);
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(r), d);
        }
        return py::reinterpret_steal<py::list>(list);
    }

  private:
    static ReadyValue to_ready(const py::handle& h) {
        if (py::isinstance<py::bool_>(h)) return {py::cast<bool>(h)};
        if (py::isinstance<py::int_>(h)) return {py::cast<int64_t>(h)};
        if (py::isinstance<py::str>(h)) return {py::cast<std::string>(h)};
        if (py::isinstance<py::list>(h)) return {py::cast<std::vector<uint64_t>>(h)};
        std::vector<std::pair<std::string, std::string>> members;
        for (const auto& kv : py::reinterpret_borrow<py::dict>(h))
            members.emplace_back(py::cast<std::string>(kv.first),
                                 py::str(kv.second).cast<std::string>());
        return {members};
    }

    static PyObject* str(const std::string& s) {
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }

    static PyObject* to_python(const ReadyValue& value) {
        switch (value.v.index()) {
            case 0:
                return str(std::get<0>(value.v));
            case 1:
                return PyLong_FromLongLong(std::get<1>(value.v));
            case 2:
                return PyBool_FromLong(std::get<2>(value.v));
            case 3: {
                const auto& frames = std::get<3>(value.v);
                PyObject* l = PyList_New(static_cast<Py_ssize_t>(frames.size()));
                for (size_t i = 0; i < frames.size(); ++i)
                    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i),
                                    PyLong_FromUnsignedLongLong(frames[i]));
                return l;
            }
            default: {
                PyObject* d = PyDict_New();
                for (const auto& [k, v] : std::get<4>(value.v)) {
                    PyObject* ko = str(k);
                    PyObject* vo = str(v);
                    PyDict_SetItem(d, ko, vo);
                    Py_DECREF(ko);
                    Py_DECREF(vo);
                }
                return d;
            }
        }
    }

    std::vector<ReadyRow> rows_;
};

}  // namespace

PYBIND11_MODULE(_pml_bench, m) {
    m.doc() = "Floors for the Vantrel benchmarks.\n";
    m.def("open_floor", &open_floor, py::arg("path"));
    py::class_<LogView>(m, "LogView")
        .def(py::init<const std::string&>())
        .def("header_scan", &LogView::header_scan)
        .def("path_substring_scan", &LogView::path_substring_scan)
        .def("path_utf16_scan", &LogView::path_utf16_scan)
        .def("path_regex_scan", &LogView::path_regex_scan)
        .def("detail_build_scan", &LogView::detail_build_scan);
    py::class_<ReadyRows>(m, "ReadyRows")
        .def(py::init<const py::list&>())
        .def("build", &ReadyRows::build);
}
